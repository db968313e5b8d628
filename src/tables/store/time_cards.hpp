// The store's time cards: the card keeps the interim service's request the upload job fills and
// the list of the card's changed rows it sends.
#pragma once

#include <string>

#include "bo/bo_list.hpp"
#include "tables/generated/store_tables.hpp"
#include "tables/owned_slot.hpp"

namespace kestrune {

class TBoPWEMPLTIMECARD2 final : public TBasePWEMPLTIMECARD2 {
 public:
  TBoPWEMPLTIMECARD2(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWEMPLTIMECARD2(aPK, aBOAlias) {}

  /// The card's changed rows that the upload job sends; not owned.
  TBOList& BoWithOpTypeToSendList() { return FBoWithOpTypeToSendList; }
  /// The interim service's request for this card (a TManageTimeCardInput), made empty on first use.
  template <typename TManageTimeCardInput>
  TManageTimeCardInput* getManageTimeCardInput() {
    return FManageTimeCardInput.get<TManageTimeCardInput>();
  }

 private:
  // Members go in reverse: the request, then the send list.
  TBOList FBoWithOpTypeToSendList;
  TOwnedSlot FManageTimeCardInput;
};

}  // namespace kestrune
