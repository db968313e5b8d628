/*
 * Keeps the cache's three states in FLookedUp and FObject, read and changed under gBofSync. Store
 * drops any held object, holds the new one and registers as its listener. Reset unregisters and
 * goes back to "not looked up". A ctFree notice for the held object does the same, so a freed
 * object's pointer is not kept.
 */
#include "bo/bo_cache_ref.hpp"

namespace kestrune {

TBOCacheRefBase::~TBOCacheRefBase() { Reset(); }

bool TBOCacheRefBase::LookedUp() {
  TSyncReadGuard guard(gBofSync);
  return FLookedUp;
}

void TBOCacheRefBase::Reset() {
  TSyncWriteGuard guard(gBofSync);
  if (FObject != nullptr) FObject->UnregisterBOListener(this);
  FObject = nullptr;
  FLookedUp = false;
}

TBusinessObject* TBOCacheRefBase::Object() {
  TSyncReadGuard guard(gBofSync);
  return FObject;
}

void TBOCacheRefBase::Store(TBusinessObject* aBusinessObject) {
  TSyncWriteGuard guard(gBofSync);
  Reset();
  FObject = aBusinessObject;
  FLookedUp = true;
  if (FObject != nullptr) FObject->RegisterBOListener(this);
}

void TBOCacheRefBase::OnBORecordChange(TBusinessObject* aBusinessObject,
                                       TBOChangeType aBOChangeType, TBOField*) {
  // Change kinds other than ctFree return here, before any lock is taken.
  if (aBOChangeType != ctFree) return;
  TSyncWriteGuard guard(gBofSync);
  if (aBusinessObject == FObject) Reset();
}

}  // namespace kestrune
