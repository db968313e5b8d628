// A row's cache of an object it does not own (a master, a looked-up neighbour): not looked up
// yet, looked up and none, or the object. When the object is freed (a job dropped its table from
// the repository) the cache goes back to "not looked up", so the next use looks it up again
// instead of following a dangling pointer.
//
// Locking: reads and changes take gBofSync.
#pragma once

#include "bo/business_object.hpp"
#include "db/bof_sync.hpp"

namespace kestrune {

/// The untyped part of TBOCacheRef.
class TBOCacheRefBase : public IBOListener {
 public:
  TBOCacheRefBase() = default;
  /// Stops listening to the object it holds.
  ~TBOCacheRefBase() override;
  TBOCacheRefBase(const TBOCacheRefBase&) = delete;
  TBOCacheRefBase& operator=(const TBOCacheRefBase&) = delete;

  /// True once a lookup was stored (its answer may be none) and the object was not freed since.
  bool LookedUp();
  /// Back to "not looked up".
  void Reset();
  /// On ctFree of the held object, back to "not looked up".
  void OnBORecordChange(TBusinessObject* aBusinessObject, TBOChangeType aBOChangeType,
                        TBOField* sender) override;

 protected:
  /// The held object, or null (none, or not looked up).
  TBusinessObject* Object();
  /// Stores a lookup's answer (null: none) and listens to the object.
  void Store(TBusinessObject* aBusinessObject);

 private:
  bool FLookedUp = false;
  TBusinessObject* FObject = nullptr;
};

/// The cache of an object of table class T.
template <typename T>
class TBOCacheRef final : public TBOCacheRefBase {
 public:
  /// The held object, or null when none or not looked up.
  T* get() { return static_cast<T*>(Object()); }
  /// Stores a lookup's answer (null: none).
  void set(T* aBusinessObject) { Store(aBusinessObject); }
  /// The held object; when not looked up, stores lookup()'s answer first. The lookup runs under
  /// gBofSync, so two threads never look up twice.
  template <typename TLookup>
  T* getOrLookup(TLookup&& lookup) {
    TSyncWriteGuard guard(gBofSync);
    if (!LookedUp()) set(lookup());
    return get();
  }
};

}  // namespace kestrune
