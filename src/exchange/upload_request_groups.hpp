// The upload run's last two groups. The download requests (PWDOWNLOADREQUEST) bring the
// branch's agenda rows down on the central station and the station's agent requests down from
// the head-office API, each from its pivot date-time on. The agent requests that are due
// (PWAGENTREQUEST) are then carried out once each: the request's own work and its execution
// time and status are committed together, so a run killed at any point never carries a request
// out twice; the status goes to the head office after the commit.
#pragma once

#include <cstdint>
#include <string>

#include "db/db_value.hpp"
#include "exchange/upload_groups.hpp"
#include "tables/generated/store_tables.hpp"

namespace kestrune {

/// Runs one statement on "BO_PW", its values bound to the "?" markers in order, under the
/// lock-conflict retry, and adds the rows it affected to `count`. Inside a transaction of the
/// calling thread it neither commits nor rolls back.
void ExecCountingRows(const std::string& sql, const TParams& params, std::int64_t& count);

/// Reports an executed agent request (its status and execution time) to the head office; a
/// failure is logged at the job's top level and counted in `waits`, the group's calls (TWaitCount;
/// raises EUploadRunEnded when the run ends). Whether the report failed: it goes again at the
/// next run, and the group ends.
bool PostAgentRequestExecutionStatus(TUploadRun& run, TBasePWAGENTREQUEST& request, bool isSuccess,
                                     TWaitCount& waits);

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
/// reported as a failure naming it. A report that fails (PostAgentRequestExecutionStatus) ends
/// the group and waits, its request named in the file "agent-request-report.pending" beside the
/// agent, written before the request is carried out: the next runs send it first, until it goes,
/// and carry out no other request before. So does a run in which a call to the head-office API
/// got no answer. No request is carried out twice, also across a restart or a cut.
void RunAgentRequestGroup(TUploadRun& run);

}  // namespace kestrune
