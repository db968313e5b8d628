#include "agent/agent_status.hpp"

#include <filesystem>

#include "agent/job_thread.hpp"
#include "agent/station_databases.hpp"
#include "agent/thread_connection.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_database.hpp"
#include "db/local_database.hpp"
#include "tables/generated/store_tables.hpp"

namespace kestrune {

namespace {
constexpr const char* kStoreAlias = "BO_PW";
}  // namespace

void TPwAgentStatusWriter::PostAgentStatusInPW(TJobThread& thread, const std::string& agentStatusId,
                                               TDateTime aLastStatusDateTime,
                                               const std::string& StatusCode,
                                               const std::string& SummaryLine,
                                               const std::string& detailmsg) {
  if (agentStatusId.empty()) return;
  std::unique_ptr<TThreadBOConnection> own;
  TIBDatabase* connection = GetBOConnection(kStoreAlias, true, false);
  if (!connection) connection = GetBOConnection(kStoreAlias, false, false);
  if (!connection) {
    const std::string file = thread.getPwLocalFileNameExpected();
    if (!std::filesystem::exists(file)) {
      thread.Log(file + kPwMissingText);
      return;
    }
    auto db = CreateLocalConnection(thread.getParamValue("FB_PORT"), file);
    const std::string name = db->DatabaseName;
    try {
      own = std::make_unique<TThreadBOConnection>(kStoreAlias, std::move(db));
      connection = GetBOConnection(kStoreAlias, true);
    } catch (const std::exception& e) {
      thread.Log("Could not connect to " + name + ". " + e.what());
      throw;
    }
  }
  if (!connection->Connected()) {
    thread.Log("Could not log Agent Status in PW: " + SummaryLine + "\n" + detailmsg);
    return;
  }
  try {
    TBoPWAGENTSTATUS* status = TBoPWAGENTSTATUS::getInstance(agentStatusId, anfCreateEmptyIfNotInDB,
                                                             afNothing, kStoreAlias);
    status->LASTSTATUSDATETIME_Field().SetAsDateTime(aLastStatusDateTime);
    status->STATUSCODE_Field().SetAsString(StatusCode);
    status->SUMMARYLINE_Field().SetAsString(SummaryLine);
    status->DETAIL_Field().SetAsString(detailmsg);
    status->WriteToDB();
  } catch (const std::exception& e) {
    thread.Log("Could not log Agent Status in PW: (" + SummaryLine + " - \n" + detailmsg +
               ") Detail:" + e.what());
  }
}

}  // namespace kestrune
