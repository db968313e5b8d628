/*
 * Keeps an ordered list of business-object pointers without duplicates, reading under read guards
 * of the process-wide gBofSync and changing under its write guards. Each added object gets the
 * list registered as its listener, and a ctFree notice erases that object, so freed objects drop
 * out of the list. Clear, also run by the destructor, unregisters from every object.
 */
#include "bo/bo_list.hpp"

#include <algorithm>

#include "db/bof_sync.hpp"

namespace kestrune {

TBOList::~TBOList() { Clear(); }

std::size_t TBOList::count() {
  TSyncReadGuard guard(gBofSync);
  return FItems.size();
}

TBusinessObject* TBOList::getItem(std::size_t index) {
  TSyncReadGuard guard(gBofSync);
  return FItems.at(index);
}

int TBOList::indexOf(TBusinessObject* aBusinessObject) {
  TSyncReadGuard guard(gBofSync);
  const auto found = std::find(FItems.begin(), FItems.end(), aBusinessObject);
  return aBusinessObject == nullptr || found == FItems.end()
             ? -1
             : static_cast<int>(found - FItems.begin());
}

std::vector<TBusinessObject*> TBOList::Items() {
  TSyncReadGuard guard(gBofSync);
  return FItems;
}

bool TBOList::AddBO(TBusinessObject* aBusinessObject) {
  TSyncWriteGuard guard(gBofSync);
  // indexOf takes a read guard inside this write guard, so gBofSync must let one thread nest them.
  if (aBusinessObject == nullptr || indexOf(aBusinessObject) >= 0) return false;
  FItems.push_back(aBusinessObject);
  // Registering is what lets the object's ctFree notice reach OnBORecordChange.
  aBusinessObject->RegisterBOListener(this);
  return true;
}

void TBOList::RemoveBO(TBusinessObject* aBusinessObject) {
  TSyncWriteGuard guard(gBofSync);
  const auto found = std::find(FItems.begin(), FItems.end(), aBusinessObject);
  if (aBusinessObject == nullptr || found == FItems.end()) return;
  FItems.erase(found);
  aBusinessObject->UnregisterBOListener(this);
}

void TBOList::Clear() {
  TSyncWriteGuard guard(gBofSync);
  // Only unregisters and forgets the objects; none of them is freed here.
  for (TBusinessObject* bo : FItems) bo->UnregisterBOListener(this);
  FItems.clear();
}

void TBOList::OnBORecordChange(TBusinessObject* aBusinessObject, TBOChangeType aBOChangeType,
                               TBOField*) {
  if (aBOChangeType != ctFree) return;
  TSyncWriteGuard guard(gBofSync);
  std::erase(FItems, aBusinessObject);
}

}  // namespace kestrune
