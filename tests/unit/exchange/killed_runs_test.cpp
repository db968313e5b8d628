// Runs killed by the stall check while their work blocks, in a headless window on a whole station
// (Firebird, FTP, the fake head office): nothing starts beside a killed run, which stops at its
// next cancel point and hands nothing more to the window; the station's own rows of the reference
// database survive whichever run was cut.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "agent/install_jobs.hpp"
#include "agent/pr_job.hpp"
#include "db/fb_services.hpp"
#include "platform/fake_service_control.hpp"
#include "platform/guard_service.hpp"
#include "support/zip_builder.hpp"
#include "upload_station.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

/// A loopback port that takes connections and never answers, until closed.
class TSilentPort {
 public:
  TSilentPort() {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&addr), size) != 0 || listen(FSocket, 8) != 0 ||
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      ADD_FAILURE() << "no silent port";
    FPort = ntohs(addr.sin_port);
  }
  ~TSilentPort() { Close(); }
  int Port() const { return FPort; }
  /// Refuses the connections waiting on it.
  void Close() {
    if (FSocket >= 0) ::close(FSocket);
    FSocket = -1;
  }

 private:
  int FSocket = -1;
  int FPort = 0;
};

class KilledRuns : public TUploadStation {
 protected:
  void SetUp() override {
    TUploadStation::SetUp();
    Services.SetState("FbServer", TServiceState::Running);
    Services.SetState("FbGuardian", TServiceState::Running);
    Services.SetState(kGuardServiceName, TServiceState::Running);
    Services.OnControl([this](const std::string&, int code) { Guard.HandleControl(code); });
    // The station's reference database, with a transfer of its own; the refreshes take it away
    // from every user.
    Pr->Exec(ReferenceFactsStatements(1, "'" + hoursAgo(30) + "'"));
    Pr->Exec({"INSERT INTO PRSTOREDTRH (TRANSFERID) VALUES ('LOCAL')"});
    Pr->Detach();
    Run(ServerParams() + "POSPR_FTP_FOLDER=/" + Tag +
        "/posdb\nCOMPANY_NAME=Kestrune Test\nFB_SERVER_SVC=FbServer\nFB_GUARD_SVC=FbGuardian\n"
        "FB_ADMIN_PWD=" +
        Env("ISC_PASSWORD") + "\n");
    Pw->Exec(
        {"INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, OPTYPE) VALUES ('Z1', '0203', "
         "'2026-03-01', 'U')"});
    Form->setServiceControl(&Services);
    InstallUploadJob(*Form->POSDataToInterimJob());
    Form->POSPRJob()->setThreadFactory([this] {
      auto thread = std::make_shared<TPOSPRJobThread>();
      thread->ShutdownForceAfterSec = ShutdownForceAfterSec;
      return thread;
    });
  }

  /// A time of the program's clock, as a reference database writes it.
  std::string hoursAgo(double hours) const { return FormatIsoDateTime(Now() - hours / 24); }

  /// Offers a reference package generated at `generated` with no rows of the station's own.
  void publish(const std::string& generated) {
    std::string database;
    {
      TFbTestDatabase package("pkg");
      package.Exec(ScriptStatements("pr.sql"));
      package.Exec(ReferenceFactsStatements(2, "'" + generated + "'"));
      package.Detach();
      const std::string& text = package.ConnectionText();
      database = ReadFile(text.substr(text.find(':') + 1));
    }
    fs::create_directories(Remote / "posdb");
    WriteZip(Remote / "posdb/pr.zip", {{"pr.fdb", database}});
    fs::permissions(Remote / "posdb/pr.zip", fs::perms::all);
    Serve("posdb/pospr-manifest.txt",
          "GENERATED_DATE_TIME=" + generated + "\r\nCOMPANY_NAME=Kestrune Test\r\n");
  }

  /// The station's reference database: its generation time and its transfers.
  std::string reference() const {
    return Pr->Rows("SELECT CAST(GENERATEDDATETIME AS VARCHAR(24)) FROM PRDATABASEINFO")
               .front()
               .substr(0, 19) +
           " " + Pr->Rows("SELECT LIST(TRANSFERID) FROM PRSTOREDTRH").front();
  }

  /// Ticks and serves the window until `done`, keeping every job from falling due on the moved
  /// clock: the test runs only the jobs it queues.
  bool drive(const std::function<bool()>& done,
             std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& job : Form->Jobs()) job->ScheduleAt(Now() + 1.0);
      Form->timerSecTimer();
      Main.ProcessPending();
      startedBeside = startedBeside || (Form->JobRunning() && Form->hasLiveKilledRuns());
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  /// Runs `job` to its end.
  void runAlone(TJob* job) {
    Form->RequestJob(job, "User (manually)", 0);
    bool started = false;
    ASSERT_TRUE(drive([&] {
      started = started || Form->JobRunning() == job;
      return started && !Form->JobRunning();
    }));
  }

  TFakeServiceControl Services;
  TGuardService Guard{Services, "FbGuardian", "FbServer"};
  int ShutdownForceAfterSec = 0;
  /// Set once a job ran while a killed run was alive.
  bool startedBeside = false;
};

TEST_F(KilledRuns, NothingStartsBesideAKilledRunAndTheStationsRowsSurvive) {
  struct TCase {
    const char* name;
    TJob* (TfrmMainForm::*stalled)() const;
    TJob* (TfrmMainForm::*next)() const;
    /// Makes the stalled run's work block; true once it does.
    std::function<void()> hold;
    std::function<bool()> held;
    std::function<void()> release;
    /// Once the next run has ended.
    std::function<void()> check;
  };
  const std::string first = hoursAgo(2), second = hoursAgo(1);
  std::unique_ptr<TIBDatabase> holder;
  TSilentPort silent;
  const TCase cases[] = {
      {"an upload held by the head office, then a refresh that carries the station's rows",
       &TfrmMainForm::POSDataToInterimJob, &TfrmMainForm::POSPRJob,
       [&] {
         Office->script("ManageCashZ", json::array({json{{"hold", "z1"}}}));
         publish(first);
       },
       [&] { return !Office->callsOf("ManageCashZ").empty(); }, [&] { Office->release("z1"); },
       [&] {
         EXPECT_EQ(PwRows("SELECT TRIM(OPTYPE) FROM PWCASHZ"), std::vector<std::string>{"U"});
         EXPECT_EQ(reference(), first + " LOCAL");
       }},
      {"a refresh held by the old database's users, then an upload that frees every object",
       &TfrmMainForm::POSPRJob, &TfrmMainForm::POSDataToInterimJob,
       [&] {
         publish(second);
         // The shutdown waits for this user, then forces it out.
         ShutdownForceAfterSec = 3;
         holder = Pr->Connect();
       },
       [&] { return LoggedPart(Form->POSPRJob(), "Shut down of database: "); }, [] {},
       [&] {
         holder.reset();
         // The killed refresh replaced nothing and put the old database back online.
         EXPECT_EQ(reference(), first + " LOCAL");
         EXPECT_FALSE(fs::exists(DbFolder / "pr.fdb.new"));
         EXPECT_FALSE(fs::exists(DbFolder / "pospr-replacement.pending"));
         EXPECT_TRUE(PwRows("SELECT OPTYPE FROM PWCASHZ WHERE OPTYPE <> ''").empty());
         ShutdownForceAfterSec = 0;
         runAlone(Form->POSPRJob());
         EXPECT_EQ(reference(), second + " LOCAL");
       }},
      {"an install whose database server never answers, then the POS install",
       &TfrmMainForm::InstallJob, &TfrmMainForm::POSInstallJob,
       [&] { Form->params().setValue("FB_PORT", std::to_string(silent.Port())); },
       [&] { return LoggedPart(Form->InstallJob(), "/" + std::to_string(silent.Port()) + ":"); },
       [&] {
         silent.Close();
         Form->params().setValue("FB_PORT", Env("KESTRUNE_FB_PORT"));
       },
       [&] {
         // The killed run found no database: it asked for nothing.
         EXPECT_EQ(Form->FBSetupJob()->LastJobLogNode, kNoNode);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TJob* stalled = (Form.get()->*c.stalled)();
    TJob* next = (Form.get()->*c.next)();
    startedBeside = false;
    c.hold();
    Form->RequestJob(stalled, "User (manually)", 0);
    ASSERT_TRUE(drive(c.held)) << AllLines(stalled);
    // Its work blocks past its stall limit until the tick kills it (a transfer that waits still
    // shows some life now and then).
    Form->RequestJob(next, "User (manually)", 0);
    ASSERT_TRUE(drive([&] {
      if (!stalled->JobThread) return true;
      Clock.advance(std::chrono::seconds(stalled->getLastJobLogTimeOutSec() + 1));
      return false;
    }));
    c.release();
    bool ran = false;
    ASSERT_TRUE(drive([&] {
      ran = ran || Form->JobRunning() == next;
      return ran && !Form->JobRunning() && !Form->hasLiveKilledRuns();
    })) << AllLines(next);
    EXPECT_FALSE(startedBeside);
    // Whatever the killed run asked for was dropped.
    EXPECT_TRUE(Form->JobQueue().empty());
    c.check();
  }
}

}  // namespace
}  // namespace kestrune::test
