// The upload run's last two groups. The download requests (PWDOWNLOADREQUEST) bring the
// branch's agenda rows down on the central station and the station's agent requests down from
// the head-office API, each from its pivot date-time on. The agent requests that are due
// (PWAGENTREQUEST) are then carried out: a request's work on the store database and its
// execution time and status are committed together, so a killed run never carries it out twice;
// the work done elsewhere (a statement on the reference database, a file sent by FTP) comes
// before that commit and is done again after a kill between the two. The status goes to the head
// office after the commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/db_value.hpp"
#include "exchange/upload_groups.hpp"
#include "tables/generated/store_tables.hpp"

namespace kestrune {

/// Runs one statement on "BO_PW", its values bound to the "?" markers in order, under the
/// lock-conflict retry, and adds the rows it affected to `count`. Inside a transaction of the
/// calling thread it neither commits nor rolls back.
void ExecCountingRows(const std::string& sql, const TParams& params, std::int64_t& count);

/// A report that did not go: the kind of its call's failure and its text, the head office's own
/// where it answered.
struct TReportFailure {
  soap::TCallFailure kind;
  std::string text;
};

/// Reports an executed agent request (its status and execution time) to the head office; a
/// failure is logged at the job's top level. The failure, if the report did not go: the caller
/// counts it in `waits`, the group's calls (TWaitCount).
std::optional<TReportFailure> PostAgentRequestExecutionStatus(TUploadRun& run,
                                                              TBasePWAGENTREQUEST& request,
                                                              bool isSuccess, TWaitCount& waits);

/// Serves the station's download requests: agenda time slots and events on the central station
/// only (they wait while the central store database's path is not known), and the station's own
/// agent-request row, made one day back on its first run and served whenever its pivot is 15
/// minutes old. A request loses REQUESTED only once served; one whose call failed keeps it and
/// is not served again in this run. A service not reached ends the group's calls to it (the
/// agenda requests call the interim service, the own row the head-office API), and failed calls
/// end the group or the run as TWaitCount rules; the requests left wait for the next run. A
/// fetched row
/// that cannot be stored is logged and left behind; one changed here and not sent yet keeps its
/// own values. At most 51 passes.
void RunDownloadRequestGroup(TUploadRun& run);

/// Carries out the agent requests that are due and meant for this station (its cash, its branch
/// or every station) and reports each to the head office; a type this station does not know is
/// reported as a failure naming it. A report that did not go (PostAgentRequestExecutionStatus)
/// waits, its request named in the file "agent-request-report.pending" beside the agent, written
/// before the request is carried out: the next runs send it first, and carry out no other
/// request before it has gone. Each failure with the head office reached (a Fault, a refused
/// result code, no SOAP answer, a time-out) is counted in the file with the time of the first
/// and the failing time, each gap since the previous failure counted up to an hour; once it
/// failed three times and the failing time that ended in the head office's decision (a Fault, a
/// refused code) reaches a day, or all of it a week, the report is logged as an error and given
/// up, and the requests go on. A head office not reached counts nothing. A file whose content is
/// none the agent wrote, or that the system can never read, is logged as an error, set aside
/// under a ".bad" name, and the requests go on; one that cannot be set aside is logged, and the
/// requests wait. An error of the system that passes (no file handle or memory left) raises.
/// Nothing is carried out, nor a waiting report sent, in a run in which the head-office API was
/// not reached; any other failure, the station's own fetch's too, leaves the requests already
/// fetched and the waiting report to go. A request whose work is on the store database
/// alone is never carried out twice; a PR_STATEMENT commits on the reference database and an
/// EXTRACT_MISSING_CARD sends its file by FTP before the request's row commits, so a kill between
/// the two carries them out again at the next run.
void RunAgentRequestGroup(TUploadRun& run);

}  // namespace kestrune
