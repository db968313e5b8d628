// Credit notes and gift certificates: each header keeps the head-office request the upload job
// fills and the list of its changed rows it sends.
#pragma once

#include <string>

#include "bo/bo_list.hpp"
#include "tables/generated/sales_tables.hpp"
#include "tables/owned_slot.hpp"

namespace kestrune {

class TBoPWCREDITNOTE final : public TBasePWCREDITNOTE {
 public:
  TBoPWCREDITNOTE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWCREDITNOTE(aPK, aBOAlias) {}
  /// The head-office request (a TManageCreditNoteInput), made empty on first use; the credit
  /// note frees it.
  template <typename TManageCreditNoteInput>
  TManageCreditNoteInput* getManageCreditNoteInput() {
    return FManageCreditNoteInput.get<TManageCreditNoteInput>();
  }
  /// The credit note's changed rows the upload job sends with the request; not owned.
  TBOList& BoWithOpTypeToSendList() { return FBoWithOpTypeToSendList; }

 private:
  // Members go in reverse: the request, then the send list.
  TBOList FBoWithOpTypeToSendList;
  TOwnedSlot FManageCreditNoteInput;
};

class TBoPWGIFTCERT final : public TBasePWGIFTCERT {
 public:
  TBoPWGIFTCERT(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWGIFTCERT(aPK, aBOAlias) {}
  /// The head-office request (a TManageGiftCertInput), made empty on first use; the gift
  /// certificate frees it.
  template <typename TManageGiftCertInput>
  TManageGiftCertInput* getManageGiftCertInput() {
    return FManageGiftCertInput.get<TManageGiftCertInput>();
  }
  /// The gift certificate's changed rows the upload job sends with the request; not owned.
  TBOList& BoWithOpTypeToSendList() { return FBoWithOpTypeToSendList; }

 private:
  // Members go in reverse: the request, then the send list.
  TBOList FBoWithOpTypeToSendList;
  TOwnedSlot FManageGiftCertInput;
};

}  // namespace kestrune
