// The interim service's Manage operations as one call that hands the result code and message
// back: it sets the request's authentication block, prepares the request where its operation
// needs it, calls with the ten-minute time-outs and tests nothing (the caller counts 201 as
// success). Transport errors and Faults reach the caller as the ESoapError family, unchanged.
//
//   Manage(interim::kManageCashZ, request, who, address, monitor)
//
// The three Get operations fill maps with store-database objects looked up by key (made empty
// when not in the database), not written: the caller writes each with WriteBOWithClearOpType.
#pragma once

#include <stdexcept>
#include <string>

#include "agent/transfer_monitor.hpp"
#include "bo/bo_map.hpp"
#include "common/date_time.hpp"
#include "common/log_interface.hpp"
#include "exchange/contract/interim_contract.hpp"
#include "exchange/soap_client.hpp"

namespace kestrune {

/// The result block of one Manage call. An answer without result block gives code 0 and
/// "The answer has no result block." (so the rows keep their markers). The head office's message
/// is clipped (ClipText), as it goes into logs.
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

/// A Get call failed: no connection, a Fault, a bad answer, no result block.
class EServiceNotAvail : public std::runtime_error {
 public:
  explicit EServiceNotAvail(const std::string& message,
                            soap::TCallFailure callFailure = soap::TCallFailure::Other)
      : std::runtime_error(message), failure(callFailure) {}
  /// The kind of the call's failure (the wrapper's text does not tell it).
  soap::TCallFailure failure;
};

/// What a Get call hands back besides the objects.
struct TGetResult {
  int retcode = 0;
  /// The answer's outputDTgmt: where the next call starts.
  TDateTime outputDT;
  /// More rows wait at the head office.
  bool callAgain = false;
};

/// The station whose data a Get call asks for; the service's fixed password goes with it.
struct TGetIdentity {
  std::string clientId;
  std::string branchId;
  std::string cashId;
};

/// The messages of the users of `requests` (PWMSGREQUEST2 rows, each since its LASTDOWNLOADDT):
/// PWMSG rows into messagesToFill with their recipients, links and channels in their detail
/// maps, and the changed recipients (PWMSGTO) into updatedTosToFill. No requests: 0, nothing
/// asked. Raises EServiceNotAvail when the call fails (with a log the error's detail is logged,
/// not raised), std::runtime_error with the server's message for a code of 300 and above, and
/// the date reader's error for an unreadable outputDTgmt (nothing filled then).
TGetResult getMessages(TBOMap* requests, TBOMap* messagesToFill, TBOMap* updatedTosToFill,
                       const std::string& alias, const TGetIdentity& who, ILogInterface* log,
                       ITransferMonitor* monitor);
/// The branch's agenda time slots (PWSC_TIMESLOT) changed since fromDTgmt; raises as above.
TGetResult GetScTimeSlots(TBOMap* timeSlotsToFill, const std::string& branch, TDateTime fromDTgmt,
                          const std::string& alias, const TGetIdentity& who, ILogInterface* log,
                          ITransferMonitor* monitor);
/// The branch's agenda events (PWSC_EVENT) changed since fromDTgmt; raises as above.
TGetResult GetScEvents(TBOMap* eventsToFill, const std::string& branch, TDateTime fromDTgmt,
                       const std::string& alias, const TGetIdentity& who, ILogInterface* log,
                       ITransferMonitor* monitor);

}  // namespace kestrune
