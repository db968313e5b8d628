// The interim service's Manage operations as calls that hand the result code and message back:
// each sets the request's authentication block, calls with the ten-minute time-outs and tests
// nothing (the caller counts 201 as success). Transport errors and Faults reach the caller as
// the ESoapError family, unchanged.
#pragma once

#include <string>

#include "agent/transfer_monitor.hpp"
#include "exchange/contract/interim_contract.hpp"

namespace kestrune {

/// The result block of one Manage call. An answer without result block gives code 0 and
/// "The answer has no result block." (so the rows keep their markers).
struct TManageResult {
  int retcode = 0;
  std::string msg;
};

/// The station's identity in an authentication block, with the service's password.
struct TInterimIdentity {
  std::string clientId;
  std::string password;
  std::string branchId;
  std::string cashId;
};

/// `address`: the rewritten WS_INTERIM (empty: the default document). monitor may be nullptr.
TManageResult ManageCashZ(interim::TManageCashZInput& request, const TInterimIdentity& who,
                          const std::string& address, ITransferMonitor* monitor);
/// Empties the header's lockcashid and lockdt first.
TManageResult ManageOrder(interim::TManageOrderInput& request, const TInterimIdentity& who,
                          const std::string& address, ITransferMonitor* monitor);
TManageResult ManageCreditNote(interim::TManageCreditNoteInput& request,
                               const TInterimIdentity& who, const std::string& address,
                               ITransferMonitor* monitor);
TManageResult ManageGiftCert(interim::TManageGiftCertInput& request, const TInterimIdentity& who,
                             const std::string& address, ITransferMonitor* monitor);
TManageResult ManageCustomer(interim::TManageCustomerInput& request, const TInterimIdentity& who,
                             const std::string& address, ITransferMonitor* monitor);
TManageResult ManageEventCollector(interim::TManageEventCollectorInput& request,
                                   const TInterimIdentity& who, const std::string& address,
                                   ITransferMonitor* monitor);
TManageResult ManageScTimeSlot(interim::TManageScTimeSlotInput& request,
                               const TInterimIdentity& who, const std::string& address,
                               ITransferMonitor* monitor);
TManageResult ManageScEvent(interim::TManageScEventInput& request, const TInterimIdentity& who,
                            const std::string& address, ITransferMonitor* monitor);
TManageResult ManageTimeCard(interim::TManageTimeCardInput& request, const TInterimIdentity& who,
                             const std::string& address, ITransferMonitor* monitor);
TManageResult ManagePicture(interim::TManagePictureInput& request, const TInterimIdentity& who,
                            const std::string& address, ITransferMonitor* monitor);
TManageResult ManageQuickJob(interim::TManageQuickJobInput& request, const TInterimIdentity& who,
                             const std::string& address, ITransferMonitor* monitor);
/// Raises "Rental Detail not specified in TManageRentalDetailInput" without a rentaldetail
/// record; copies its rentaldetailid into the request's.
TManageResult ManageRentalDetail(interim::TManageRentalDetailInput& request,
                                 const TInterimIdentity& who, const std::string& address,
                                 ITransferMonitor* monitor);
TManageResult ManageMsg(interim::TManageMessageInput& request, const TInterimIdentity& who,
                        const std::string& address, ITransferMonitor* monitor);

}  // namespace kestrune
