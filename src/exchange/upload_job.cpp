#include "exchange/upload_job.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "agent/agent_params.hpp"
#include "agent/main_form.hpp"
#include "agent/station_databases.hpp"
#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "bo/class_registry.hpp"
#include "common/format_settings.hpp"
#include "common/system_utils.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_database.hpp"
#include "db/local_database.hpp"
#include "exchange/interim_wrapper_core.hpp"
#include "exchange/soap_client.hpp"
#include "exchange/stats_jobs.hpp"
#include "exchange/upload_central_groups.hpp"
#include "exchange/upload_groups.hpp"
#include "exchange/upload_orders_group.hpp"
#include "exchange/upload_request_groups.hpp"
#include "tables/store/param_factory.hpp"
#include "tables/store/station_log.hpp"

namespace kestrune {

TDateTime gLastRunningLogTime;

namespace {

int frequencyOf(const std::string& frequency) {
  try {
    return StrToInt(frequency);
  } catch (const std::exception&) {
    return 30;
  }
}

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

/// The station-log service did not answer (0) or failed on its side (405): the row goes again.
bool keepsStationLogRow(int code) { return code == 0 || code == 405; }

/// The run's connections, unregistered, closed and freed on every way out.
class TRunConnections {
 public:
  ~TRunConnections() { Close(); }
  void Open(const std::string& fbPort, const std::string& folder) {
    FPw = CreateLocalConnection(fbPort, folder + "pw.fdb");
    FPw->Open();
    FPr = CreateLocalConnection(fbPort, folder + "pr.fdb");
    FPr->Open();
    RegisterBOConnection("BO_PW", *FPw);
    FPwRegistered = true;
    RegisterBOConnection("BO_PR", *FPr);
    FPrRegistered = true;
  }
  bool registered() const { return FPwRegistered && FPrRegistered; }
  void Close() {
    if (FPwRegistered) UnregisterBOConnection("BO_PW", *FPw);
    if (FPrRegistered) UnregisterBOConnection("BO_PR", *FPr);
    FPwRegistered = FPrRegistered = false;
    FPr.reset();
    FPw.reset();
  }

 private:
  std::unique_ptr<TIBDatabase> FPw, FPr;
  bool FPwRegistered = false, FPrRegistered = false;
};

class TUploadRunner {
 public:
  TUploadRunner(TJobThread& thread, TUploadRun& run, const std::string& fullCashId)
      : FThread(thread), FRun(run), FFullCashId(fullCashId) {}

  /// Sends the marked station-log rows; a row keeps TOSEND when the service did not take it. A
  /// row's failure is its own, unless the service is not reached, or a call without an answer
  /// about its row (a time-out, an answer that is not SOAP, a dropped connection) comes once the
  /// run's failed calls are past their budget (TWaitCount): the rows left then wait for the next
  /// run. A row the head office refused (a Fault, a result code) is its own past the budget too,
  /// until the run's failed calls pass twice the budget.
  void SendStationLog() {
    const TLogNode node = FThread.Log("Sending PWStationLog -> WriteToQfCorpLogSync...");
    FRun.groupNode = node;
    const TBOClassInfo* cls = FindBOClassByName("TBOPWSTATIONLOG");
    TBOMap rows(false, true);
    rows.LoadBySQL("BO_PW",
                   "select * from pwstationlog where (keyDateGmt + 30 > 'today') and  tosend='Y'",
                   {}, *cls, true, true, true, false, true);
    TWaitCount waits(FRun, "", "", "station-log rows",
                     TWaitCount::TPastBudget::EndsWithoutAnAnswer);
    for (std::size_t i = 0; i < rows.count(); ++i) {
      TBusinessObject* row = rows.getItem(i);
      const std::string key = inQuotes(PKValuesCSV(row->pk()));
      ++FRun.processed;
      bool rest = true;
      try {
        TStationLogEvent event;
        event.moduleName = row->getStrValue("MODULENAME");
        event.message = row->getStrValue("MSGTYPE");
        event.detail = row->getStrValue("DETAIL");
        event.version = row->getStrValue("VERSION");
        event.clientId = FRun.who.clientId;
        event.branchId = FFullCashId.substr(0, 2);
        event.cashId = FFullCashId;
        event.level = TextToQfCorpLogLevel(row->getStrValue("LOGLEVEL"));
        event.resultCode = static_cast<std::int32_t>(StrToFloat(
            row->getStrValue("RESULTCODE").empty() ? "0" : row->getStrValue("RESULTCODE")));
        soap::TCallFailure failure = soap::TCallFailure::Other;
        waits.trying("", "");
        const int code = waits.call(
            THOService::Interim, [&] { return WriteToQfCorpLogSync(event, &FThread, &failure); });
        if (code == 0 || code >= 300) {
          FThread.Log("Error sending log entry " + key + ".\r\nRes Code: " + std::to_string(code),
                      node);
          if (failure == soap::TCallFailure::NotReached) {
            waits.notReached(node);
            rest = false;
          } else if (const TAfterFailure after = waits.after(failure, node);
                     after != TAfterFailure::NextItem) {
            if (after == TAfterFailure::EndRun) FThread.Log(EUploadRunEnded().what(), node);
            rest = false;
          }
        } else {
          waits.succeeded();
        }
        if (!keepsStationLogRow(code)) {
          row->FieldByName("TOSEND").Clear();
          row->WriteToDB(boukUpdate);
        }
      } catch (const std::exception& e) {
        ++FRun.inError;
        FThread.Log("Error sending log entry " + key + ".\r\nDetail: " + e.what(), node,
                    TLogType::ltError);
      }
      FThread.UpdateLogNodeStatus(node, "",
                                  std::to_string(FRun.processed) + " processed, " +
                                      std::to_string(FRun.inError) + " in error",
                                  -1);
      if (!rest) break;
    }
    gBORepository.RemoveFromMemoryAllBOForTable("PWSTATIONLOG");
    FThread.Log("PWStationLog processing completed.");
  }

 private:
  TJobThread& FThread;
  TUploadRun& FRun;
  const std::string FFullCashId;
};

}  // namespace

int UploadNextRunDelay(const std::string& frequency, bool demoMode) {
  return std::max(frequencyOf(frequency), demoMode ? 2 : 30);
}

int UploadErrorRunDelay(const std::string& frequency) {
  return 4 * std::max(30, frequencyOf(frequency));
}

void TPosDataToInterimJobThread::Execute() {
  gOpTypeBypass = true;
  TJob& job = Job();
  RequestJob(job, 300);
  int nextRunDelay = 0;
  TRunConnections connections;
  TUploadRun run{*this, *FMemory, {}, {}};
  std::string fullCashId;
  bool closingStep = false;
  bool closed = false;
  // Runs once, whichever way the run ends; the connections go even when the station log fails.
  auto closing = [&] {
    if (closed) return;
    closed = true;
    // Asked first, so that a failing station log cannot lose it.
    if (run.statsRowsWritten) RequestJob(*Form().SendStatsJob(), 1);
    try {
      if (closingStep && connections.registered())
        TUploadRunner(*this, run, fullCashId).SendStationLog();
    } catch (...) {
      connections.Close();
      throw;
    }
    connections.Close();
  };
  try {
    ValidateRequiredParam("POSPR_LOCAL_DB_FOLDER");
    ValidateRequiredParam("WS_INTERIM");
    ValidateRequiredParam("POS_TO_INTERIM_SEND_FREQUENCY");
    run.address = RewriteInterimUrl(getParamValue("WS_INTERIM"));
    fullCashId = getParamValue("CASH_ID");
    const bool fourChars = fullCashId.size() == 4;
    run.who = {getParamValue("QFCLID"), gHOServicePwd, fourChars ? fullCashId.substr(0, 2) : "",
               fourChars ? fullCashId : ""};
    std::string folder = getParamValue("POSPR_LOCAL_DB_FOLDER");
    if (folder.back() != '/') folder += '/';
    const std::string fbPort = getParamValue("FB_PORT");
    const std::string prefix = GetLocalConnectionString(fbPort, folder);
    auto pwMissing = [&] {
      if (std::filesystem::exists(folder + "pw.fdb")) return false;
      Log(folder + "pw.fdb" + kPwMissingText);
      nextRunDelay = 300;
      return true;
    };
    if (!pwMissing()) {
      connections.Open(fbPort, folder);
      Log("Database connected with success (" + prefix + ")");
      Log("Preparing parameters environment...");
      TPRParamContext context;
      context.boAlias = "BO_PR";
      context.cashid = fullCashId;
      context.branchid = run.who.branchId;
      gPRParamFactory.setContext(context);
      closingStep = true;
      gPRParamFactory.Load("PR_SHARE_NAME");
      const std::string share = gPRParamFactory.getParamValue("PR_SHARE_NAME", "");
      Publish([&] { Form().PrShareNameParamValue = share; });
      if (StatsTableEmpty()) {
        const TLogNode node =
            Log("No stats records found. Building stats table for the first time...");
        try {
          RebuildLocalStats(*this, node, run.who.branchId);
        } catch (const std::exception& e) {
          Log(std::string("Error rebuilding stats for the first time: ") + e.what(), node,
              TLogType::ltError);
        }
      }

      if (gLastRunningLogTime.Value == 0 || Now() - gLastRunningLogTime > 1.0) {
        gLastRunningLogTime = Now();
        WriteStationLog("BO_PW", "Kestrune running", "", clInfo, run.who.clientId,
                        fullCashId.substr(0, 2), fullCashId, 201, "kestrune.exe",
                        Form().FileVersion, true);
      }

      for (const TUploadGroup* group :
           {&CashZGroup(), &CustomerGroup(), &CreditNoteGroup(), &GiftCertGroup()})
        RunUploadGroup(*group, run);
      bool custRess = false;
      Form().mainThread().invokeSync([&] { custRess = Form().custRessEnabled; });
      if (custRess) RunRowGroup(CustRessGroup(), run);
      RunUploadGroup(OrdersGroup(), run);
      for (const TUploadGroup* group :
           {&EventCollectorGroup(), &TimeCardGroup(), &PictureGroup(), &QuickJobGroup()})
        RunUploadGroup(*group, run);
      RunRowGroup(CaseMoveGroup(), run);
      RunRowGroup(LayawayGroup(), run);
      RunUploadGroup(RentalDetailGroup(), run);

      std::string centralPWPath;
      Form().mainThread().invokeSync([&] { centralPWPath = Form().centralPWPath; });
      bool ended = false;
      run.centralPathKnown = !centralPWPath.empty();
      if (!run.centralPathKnown) {
        Log("Interim <-> CentralPW  (msg, agenda) - central PW path not determined.");
      } else {
        ValidateRequiredParam("POSPR_LOCAL_DB_FOLDER");
        ended = pwMissing();
        run.centralStation = !ended && IsCentralStoreDatabase(prefix + "pw.fdb", centralPWPath,
                                                              GetWorkstationName());
        if (run.centralStation)
          RunCentralGroups(run, Form().params().useInterimToExchangeMessages());
      }
      if (!ended) {
        RunDownloadRequestGroup(run);
        RunAgentRequestGroup(run);
        gBORepository.RemoveAllBOFromMemory();
        const std::string totals = std::to_string(run.processed) + " processed, " +
                                   std::to_string(run.inError) + " in error, " +
                                   std::to_string(run.suspended) + " suspended";
        UpdateLogNodeStatus(kNoNode, "", totals, -1);
        const bool ok = job.LastErrorCount == 0;
        PostAgentStatusInPW("KS_STAT_POLL", Now(), ok ? "1" : "ERR",
                            ok ? "Data transmission cycle completed."
                               : "Data transmission cycle completed with errors.",
                            totals);
      }
      closing();
      if (!ended)
        nextRunDelay = UploadNextRunDelay(getParamValue("POS_TO_INTERIM_SEND_FREQUENCY"),
                                          getParamValue("DEMO_MODE") == "Y");
    }
  } catch (const EUploadCancelled&) {
    closing();
    // Asked like a normal end: a delay of 0 would queue the job again at once.
    nextRunDelay = UploadNextRunDelay(getParamValue("POS_TO_INTERIM_SEND_FREQUENCY"),
                                      getParamValue("DEMO_MODE") == "Y");
  } catch (const std::exception& e) {
    try {
      closing();
    } catch (const std::exception& closeError) {
      Log(std::string("Error in the closing step: ") + closeError.what(), kNoNode,
          TLogType::ltError);
    }
    Log("General error in job " + inQuotes(job.JobName) + " : \r\n" + e.what(), kNoNode,
        TLogType::ltError);
    nextRunDelay = UploadErrorRunDelay(getParamValue("POS_TO_INTERIM_SEND_FREQUENCY"));
  }
  RequestJob(job, nextRunDelay);
}

void InstallUploadJob(TJob& job) {
  auto memory = std::make_shared<TUploadMemory>();
  job.setThreadFactory([memory] { return std::make_shared<TPosDataToInterimJobThread>(memory); });
}

}  // namespace kestrune
