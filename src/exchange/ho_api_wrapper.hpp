// The head-office API's calls as the jobs use them: each builds its request with the
// authentication block (client id and the fixed password, BranchId empty), calls on a client of
// its own, and raises EApiServiceNotAvail when the call fails, or an exception with the server's
// message for a result code of 300 and above (prefixed for 405, an error on the server's side).
// An answer without result block raises too.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "agent/transfer_monitor.hpp"
#include "bo/bo_map.hpp"
#include "bo/business_object.hpp"
#include "common/log_interface.hpp"
#include "exchange/contract/hoapi_contract.hpp"
#include "exchange/soap_envelope.hpp"
#include "tables/generated/catalogue_tables.hpp"
#include "tables/generated/sales_tables.hpp"
#include "tables/generated/store_tables.hpp"

namespace kestrune {

/// A call of the head-office API failed: no address, no connection, a Fault, a bad answer.
class EApiServiceNotAvail : public std::runtime_error {
 public:
  explicit EApiServiceNotAvail(const std::string& message,
                               soap::TCallFailure callFailure = soap::TCallFailure::Other,
                               std::string callDetail = "")
      : std::runtime_error(message), failure(callFailure), detail(std::move(callDetail)) {}
  /// The kind of the call's failure (the wrapper's text does not tell it).
  soap::TCallFailure failure;
  /// The call's own error (a Fault's text, the transport's), which some wrappers' texts leave
  /// out; empty when the call itself did not fail.
  std::string detail;
};

/// The branch's highest identifiers (OptCashId empty). log and monitor may be nullptr.
hoapi::TGetDeploymentBranchInformationOutput GetDeploymentBranchInformation(
    const std::string& clientId, const std::string& branchId, ILogInterface* log,
    bool returnMaxTaxCtrlID, bool getAllPOSGens, const std::string& shortKey,
    ITransferMonitor* monitor);

/// The rows changed after `pbatch` of the tables named in `tableNames` (comma-separated; parts
/// kept as they are, an empty last part dropped).
hoapi::TPRTablesUpdateOutput PRTablesUpdate(const std::string& clientId,
                                            const std::string& tableNames, int pbatch,
                                            ILogInterface* log, ITransferMonitor* monitor);

/// Sends generic records; the rows changed at the head office in all. The request's AuthInfo is
/// set here.
int ManageRecords(hoapi::TManageRecordsInput& request, const std::string& clientId,
                  ILogInterface* log, ITransferMonitor* monitor);

/// Sends one object as a generic record of `tableName`: its key fields always, other fields
/// unless excluded (names comma-separated, any case), unless deleteAtHO (then MRADelete), and
/// only when modified unless sendAllFields; `fieldNameMap` ("COL=NAME,...", any case) renames
/// columns. Nothing is sent (0) for no object, or an unmodified one without sendAllFields. Raises
/// EBOException "Write request at HO did not affect any record." when the head office changed no
/// row, unless it was to delete one (nothing there to delete is done); with writeLocallyAfter the
/// object is then written to the local database. A binary blob field has no kind in the generic
/// record and is not sent.
int ManageBORecordAtHO(TBusinessObject* bo, const std::string& tableName,
                       bool insertIfNoRecordFound, const std::string& excludedFields,
                       bool sendAllFields, const std::string& fieldNameMap, bool deleteAtHO,
                       const std::string& clientId, ILogInterface* log, bool writeLocallyAfter,
                       ITransferMonitor* monitor);

/// Queues a bin move's rows at the head office, one request per source bin (rows sorted by
/// SOURCEBINID, zero quantities left out; a bin whose rows are all 0 is still sent, empty, unless
/// it is the last). Nothing without a bin move or rows. Raises for an empty branch, a destination
/// case (DESTBINID other than empty and "NA") missing from PRBIN, or an empty BMTYPE. An answer
/// without result block counts as success. The agent-status row "Case Move <BINMOVEID>" of the
/// move's database holds the bins the head office took (DETAIL, one per line), each written as
/// soon as it is taken: a later call sends only the others. The row stays until the caller
/// forgets it (ForgetBinMoveProgress).
void QueueBinMove(const std::string& branchId, TBasePWBINMOVE* binMove, TBOMap* skuSerialRows,
                  const std::string& clientId, ILogInterface* log, ITransferMonitor* monitor);

/// Deletes the move's "Case Move <BINMOVEID>" row, in the thread's transaction of the move's
/// alias: the caller does it in the write that marks the move sent, so that no cut between the
/// two sends a bin twice.
void ForgetBinMoveProgress(TBasePWBINMOVE& binMove);

/// Reports an executed agent request (its EXECUTIONSTATUS, EXECUTEDDATETIME, set first to the
/// GMT time now when empty); the answer's message. No request: std::logic_error.
std::string PostAgentRequestStatus(TBasePWAGENTREQUEST* request, const std::string& clientId,
                                   bool isSuccess, ILogInterface* log, ITransferMonitor* monitor);

/// Sends a customer resource with its standings (in their map's order); the result code.
int WriteCustRess(TBasePRCUSTRESS& custRess, const std::string& clientId, ILogInterface* log,
                  ITransferMonitor* monitor);

/// Downloads the station's agent requests from `requestDateTime` on: each is written into its
/// PWAGENTREQUEST row (made when missing) and added to mapToFill; one whose REQUESTDATETIME
/// cannot be read is logged as refused (to `log`, else as an error line of `monitor`) and
/// skipped. A missing branch, station, time or map is a std::logic_error.
void FetchAgentRequest(const std::string& branchId, const std::string& stationId, TBOMap* mapToFill,
                       const std::string& clientId, TDateTime requestDateTime, ILogInterface* log,
                       ITransferMonitor* monitor);

}  // namespace kestrune
