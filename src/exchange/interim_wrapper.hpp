// The interim service's Manage operations as one call that hands the result code and message
// back: it sets the request's authentication block, prepares the request where its operation
// needs it, calls with the ten-minute time-outs and tests nothing (the caller counts 201 as
// success). Transport errors and Faults reach the caller as the ESoapError family, unchanged.
//
//   Manage(interim::kManageCashZ, request, who, address, monitor)
#pragma once

#include <string>

#include "agent/transfer_monitor.hpp"
#include "exchange/contract/interim_contract.hpp"
#include "exchange/soap_client.hpp"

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

/// Most requests go as they are.
inline void PrepareManageRequest(auto&) {}
/// Empties the header's lockcashid and lockdt.
void PrepareManageRequest(interim::TManageOrderInput& request);
/// Raises "Rental Detail not specified in TManageRentalDetailInput" without a rentaldetail
/// record; copies its rentaldetailid into the request's.
void PrepareManageRequest(interim::TManageRentalDetailInput& request);

/// The answer's result block, or code 0 and its text when there is none.
TManageResult ManageResultOf(const std::optional<interim::TRequestResult>& result);

/// One Manage call. `address`: the rewritten WS_INTERIM (empty: the default document); monitor
/// may be nullptr.
template <class Request, class Response>
TManageResult Manage(const soap::TOperation<Request, Response>& op, Request& request,
                     const TInterimIdentity& who, const std::string& address,
                     ITransferMonitor* monitor) {
  request.authInfo = interim::TAuthInfo{who.clientId, who.password, who.branchId, who.cashId};
  PrepareManageRequest(request);
  return ManageResultOf(CallInterim(op, request, monitor, address).value.requestResult);
}

}  // namespace kestrune
