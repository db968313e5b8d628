#include "exchange/interim_wrapper.hpp"

#include <stdexcept>

#include "exchange/soap_client.hpp"

namespace kestrune {

namespace {

// The one Manage call behind the thirteen wrappers.
template <class Request, class Response>
TManageResult manage(const soap::TOperation<Request, Response>& op, Request& request,
                     const TInterimIdentity& who, const std::string& address,
                     ITransferMonitor* monitor) {
  request.authInfo = interim::TAuthInfo{who.clientId, who.password, who.branchId, who.cashId};
  const soap::TAnswer<Response> answer = CallInterim(op, request, monitor, address);
  if (!answer.value.requestResult) return {0, "The answer has no result block."};
  return {static_cast<int>(answer.value.requestResult->resultCode),
          answer.value.requestResult->resultMessage};
}

}  // namespace

TManageResult ManageCashZ(interim::TManageCashZInput& request, const TInterimIdentity& who,
                          const std::string& address, ITransferMonitor* monitor) {
  return manage(interim::kManageCashZ, request, who, address, monitor);
}

TManageResult ManageOrder(interim::TManageOrderInput& request, const TInterimIdentity& who,
                          const std::string& address, ITransferMonitor* monitor) {
  if (request.orderHeader) {
    request.orderHeader->lockcashid.clear();
    request.orderHeader->lockdt.clear();
  }
  return manage(interim::kManageOrder, request, who, address, monitor);
}

TManageResult ManageCreditNote(interim::TManageCreditNoteInput& request,
                               const TInterimIdentity& who, const std::string& address,
                               ITransferMonitor* monitor) {
  return manage(interim::kManageCreditNote, request, who, address, monitor);
}

TManageResult ManageGiftCert(interim::TManageGiftCertInput& request, const TInterimIdentity& who,
                             const std::string& address, ITransferMonitor* monitor) {
  return manage(interim::kManageGiftCert, request, who, address, monitor);
}

TManageResult ManageCustomer(interim::TManageCustomerInput& request, const TInterimIdentity& who,
                             const std::string& address, ITransferMonitor* monitor) {
  return manage(interim::kManageCustomer, request, who, address, monitor);
}

TManageResult ManageEventCollector(interim::TManageEventCollectorInput& request,
                                   const TInterimIdentity& who, const std::string& address,
                                   ITransferMonitor* monitor) {
  return manage(interim::kManageEventCollector, request, who, address, monitor);
}

TManageResult ManageScTimeSlot(interim::TManageScTimeSlotInput& request,
                               const TInterimIdentity& who, const std::string& address,
                               ITransferMonitor* monitor) {
  return manage(interim::kManageScTimeSlot, request, who, address, monitor);
}

TManageResult ManageScEvent(interim::TManageScEventInput& request, const TInterimIdentity& who,
                            const std::string& address, ITransferMonitor* monitor) {
  return manage(interim::kManageScEvent, request, who, address, monitor);
}

TManageResult ManageTimeCard(interim::TManageTimeCardInput& request, const TInterimIdentity& who,
                             const std::string& address, ITransferMonitor* monitor) {
  return manage(interim::kManageTimeCard, request, who, address, monitor);
}

TManageResult ManagePicture(interim::TManagePictureInput& request, const TInterimIdentity& who,
                            const std::string& address, ITransferMonitor* monitor) {
  return manage(interim::kManagePicture, request, who, address, monitor);
}

TManageResult ManageQuickJob(interim::TManageQuickJobInput& request, const TInterimIdentity& who,
                             const std::string& address, ITransferMonitor* monitor) {
  return manage(interim::kManageQuickJob, request, who, address, monitor);
}

TManageResult ManageRentalDetail(interim::TManageRentalDetailInput& request,
                                 const TInterimIdentity& who, const std::string& address,
                                 ITransferMonitor* monitor) {
  request.authInfo = interim::TAuthInfo{who.clientId, who.password, who.branchId, who.cashId};
  if (!request.rentaldetail)
    throw std::runtime_error("Rental Detail not specified in TManageRentalDetailInput");
  request.rentaldetailid = request.rentaldetail->rentaldetailid;
  return manage(interim::kManageRentalDetail, request, who, address, monitor);
}

TManageResult ManageMsg(interim::TManageMessageInput& request, const TInterimIdentity& who,
                        const std::string& address, ITransferMonitor* monitor) {
  return manage(interim::kManageMsg, request, who, address, monitor);
}

}  // namespace kestrune
