// A whole store station for the built agent run as a process: the upload station's databases and
// head office; a reference database whose branch names this station its central one; the
// reference package on the FTP folder, up to date; a push server; the agent's copy on a PATH
// whose service manager answers that every service runs (systemd does not run here). The agent
// starts as on a station (no test mode), so its first runs come by themselves.
#pragma once

#include <stdlib.h>

#include <string>

#include "common/system_utils.hpp"
#include "peers/pns/test_pns_server.hpp"
#include "support/agent_process.hpp"
#include "support/zip_builder.hpp"
#include "unit/exchange/upload_station.hpp"

namespace kestrune::test {

/// The generation time of the station's reference database.
inline constexpr const char* kLocalGeneration = "2026-01-05 08:00:00";

class TStoreStation : public TUploadStation {
 protected:
  void SetUp() override {
    TUploadStation::SetUp();
    const std::string path = Env("PATH");
    setenv("PATH", (std::string(KESTRUNE_E2E_DIR) + "/bin:" + path).c_str(), 1);
    Pr->Exec(ReferenceFactsStatements(1, "'" + std::string(kLocalGeneration) + "'"));
    Pr->Exec(CentralStationStatements());
    // The package the station holds is the one the server offers.
    WriteFile(DbFolder / "pr.zip", "package of " + std::string(kLocalGeneration));
    Serve("posdb/pospr-manifest.txt", Manifest(kLocalGeneration));
    Agent = std::make_unique<TAgentProcess>(KESTRUNE_PATH, Station,
                                            "Kst" + std::to_string(getpid() % 1000000), Bus());
  }
  void TearDown() override {
    Agent.reset();
    TUploadStation::TearDown();
  }

  /// The branch's central cash is this station's, on this server and folder.
  std::vector<std::string> CentralStationStatements() const {
    return {
        "INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES "
        "('BR_CENTRAL_CASHID', 'BRA', '02', '0203')",
        "INSERT INTO PRCASHUNITS (CASHID, BRANCHID, COMPUTERNAME, DBFOLDER, FBPORT) VALUES "
        "('0203', '02', '" +
            GetWorkstationName() + "', '" + DbFolder.string() + "', " + Env("KESTRUNE_FB_PORT") +
            ")"};
  }
  static std::string Manifest(const std::string& generated) {
    return "GENERATED_DATE_TIME=" + generated + "\r\nCOMPANY_NAME=Kestrune Test\r\n";
  }

  /// Offers a newer reference package on the FTP folder: a reference database generated at
  /// `generated` with that last batch number, naming this station central, and `extra` entries.
  void PublishReference(const std::string& generated, int lastPBatch,
                        std::vector<TZipItem> extra = {}) {
    std::string database;
    {
      TFbTestDatabase newer("pkg");
      newer.Exec(ScriptStatements("pr.sql"));
      newer.Exec(ReferenceFactsStatements(lastPBatch, "'" + generated + "'"));
      newer.Exec(CentralStationStatements());
      newer.Detach();
      const std::string& text = newer.ConnectionText();
      database = ReadFile(text.substr(text.find(':') + 1));
    }
    extra.insert(extra.begin(), {"pr.fdb", database});
    WriteZip(Remote / "posdb/pr.zip", extra);
    std::filesystem::permissions(Remote / "posdb/pr.zip", std::filesystem::perms::all);
    Serve("posdb/pospr-manifest.txt", Manifest(generated));
  }

  /// A head-office message to the store.
  static TWebSocketMSG StoreMessage(const std::string& id, const std::string& subject,
                                    const std::string& body) {
    TWebSocketMSG message;
    message.MsgId = id;
    message.Subject = subject;
    message.MsgBody = body;
    message.Deleted = "N";
    message.PriorityLevel = "H";
    message.SenderName = "Head Office";
    message.SenderVUserType = "HO";
    message.SenderVUserid = "1";
    auto& to = message.MsgTo.emplace_back();
    to.VUserType = "STORE";
    to.VUserId = "0203";
    to.Status = 4;
    return message;
  }

  /// The station's parameters: `extra` lines first (the first value of a name holds).
  std::string StoreParams(const std::string& extra = "") const {
    return extra + "TEST_MODE=N\nCOMPANY_NAME=Kestrune Test\n" + ServerParams() +
           "POSPR_FTP_FOLDER=/" + Tag + "/posdb\nKESTRUNE_FTP_FOLDER=/" + Tag +
           "/kestrune\nPARAM_POS_FTP_FOLDER=/" + Tag + "/pos\nFB_ADMIN_PWD=" + Env("ISC_PASSWORD") +
           "\nPNS_SERVER=127.0.0.1\nPNS_PORT=" + std::to_string(Push.Port()) +
           "\nPNS_KEY=" + PushKey() + "\n" + Params();
  }
  /// Writes the parameter file and starts the agent.
  void StartAgent(const std::string& extra = "") {
    WriteFile(Agent->Ini(), StoreParams(extra));
    ASSERT_TRUE(Agent->Start()) << "the agent did not come up";
  }

  /// The last status row of a job ("1", "ERR"), "<none>" before its first end.
  std::string JobStatus(const std::string& key) const {
    return PwValue("SELECT STATUSCODE FROM PWAGENTSTATUS WHERE AGENTSTATUSID = '" + key + "'");
  }

  static std::string PushKey() { return std::string(512, 'K'); }

  TTestPnsServer Push{PushKey()};
  std::unique_ptr<TAgentProcess> Agent;
};

}  // namespace kestrune::test
