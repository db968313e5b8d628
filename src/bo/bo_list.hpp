// An ordered list of business objects that it does not own, each object once. Unlike a TBOMap,
// which keys its entries by BOKey, it holds objects of several tables side by side even when
// their key texts are equal. It listens to its objects, so an object that is freed leaves it.
//
// Locking: every operation takes gBofSync.
#pragma once

#include <cstddef>
#include <vector>

#include "bo/business_object.hpp"

namespace kestrune {

class TBOList final : public IBOListener {
 public:
  TBOList() = default;
  /// Stops listening to the objects it still holds.
  ~TBOList() override;
  TBOList(const TBOList&) = delete;
  TBOList& operator=(const TBOList&) = delete;

  std::size_t count();
  /// The object at a position of the adding order.
  TBusinessObject* getItem(std::size_t index);
  /// Position of the object, or -1 (also for null).
  int indexOf(TBusinessObject* aBusinessObject);
  /// A copy of the objects in adding order, to walk while the list may change.
  std::vector<TBusinessObject*> Items();
  /// Appends the object and listens to it; false, changing nothing, for null or an object held.
  bool AddBO(TBusinessObject* aBusinessObject);
  /// Removes the object if held.
  void RemoveBO(TBusinessObject* aBusinessObject);
  /// Empties the list.
  void Clear();

  /// On ctFree of one of its objects, drops it.
  void OnBORecordChange(TBusinessObject* aBusinessObject, TBOChangeType aBOChangeType,
                        TBOField* sender) override;

 private:
  std::vector<TBusinessObject*> FItems;
};

}  // namespace kestrune
