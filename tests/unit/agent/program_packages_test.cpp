// Program packages and the install jobs end to end: packages on the FTP peer, fakeprog standing in
// for the POS and a sibling program, the station's clock injected and the jobs' waits on it.
#include "agent/program_packages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "agent/agent_status.hpp"
#include "agent/disk_space.hpp"
#include "agent/fetched_package.hpp"
#include "agent/install_jobs.hpp"
#include "agent_station.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "support/fb_test_database.hpp"
#include "support/immutable_file.hpp"
#include "support/zip_builder.hpp"
#include "tables/table_decl.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

class TRecordedMessages final : public IAutoCloseMessage {
 public:
  void ShowAutoCloseMessage(const std::string&, const std::string& text, int seconds) override {
    Shown.push_back(std::to_string(seconds) + "|" + text);
    if (OnShow) OnShow();
  }
  std::vector<std::string> Shown;
  /// What happens on the station while a message is shown.
  std::function<void()> OnShow;
};

/// Records the status rows and hands them on to the real writer when there is one.
class TRecordedStatus final : public IAgentStatusWriter {
 public:
  void PostAgentStatusInPW(TJobThread& thread, const std::string& id, TDateTime at,
                           const std::string& code, const std::string& summary,
                           const std::string& detail) override {
    {
      std::lock_guard g(FLock);
      FRows.push_back(id + "|" + code + "|" + summary);
    }
    if (summary == FailOn) throw std::runtime_error("status row not written");
    if (Next) Next->PostAgentStatusInPW(thread, id, at, code, summary, detail);
  }
  std::vector<std::string> rows(const std::string& id) {
    std::lock_guard g(FLock);
    std::vector<std::string> out;
    for (const auto& r : FRows)
      if (r.rfind(id + "|", 0) == 0) out.push_back(r.substr(id.size() + 1));
    return out;
  }
  IAgentStatusWriter* Next = nullptr;
  /// A summary whose row fails to be written.
  std::string FailOn;

 private:
  std::mutex FLock;
  std::vector<std::string> FRows;
};

/// Runs one piece of package work as a job; with `stopAt`, the run is asked to stop as it logs
/// its first line beginning so.
class TCallThread final : public TJobThread {
 public:
  explicit TCallThread(std::function<void(TJobThread&)> work, std::string stopAt = {})
      : FWork(std::move(work)), FStopAt(std::move(stopAt)) {}
  TLogNode Log(const std::string& msg, TLogNode parentNode, TLogType logType) override {
    if (!FStopAt.empty() && msg.rfind(FStopAt, 0) == 0) RequestCancel();
    return TJobThread::Log(msg, parentNode, logType);
  }

 protected:
  void Execute() override { FWork(*this); }

 private:
  std::function<void(TJobThread&)> FWork;
  std::string FStopAt;
};

/// Runs one piece of package work as a job, counting the signs of life it gives after each line.
class TAliveCountingThread final : public TJobThread {
 public:
  explicit TAliveCountingThread(std::function<void(TJobThread&)> work) : FWork(std::move(work)) {}
  TLogNode Log(const std::string& msg, TLogNode parentNode, TLogType logType) override {
    {
      std::lock_guard g(FLock);
      FLastLine = msg;
    }
    return TJobThread::Log(msg, parentNode, logType);
  }
  void NotifyAlive() override {
    {
      std::lock_guard g(FLock);
      ++FAlive[FLastLine];
    }
    TJobThread::NotifyAlive();
  }
  /// The signs of life given after the line `line`, before the next.
  int AliveAfter(const std::string& line) {
    std::lock_guard g(FLock);
    return FAlive[line];
  }

 protected:
  void Execute() override { FWork(*this); }

 private:
  std::function<void(TJobThread&)> FWork;
  std::mutex FLock;
  std::string FLastLine;
  std::map<std::string, int> FAlive;
};

/// A job thread that calls `cut` as it logs the `nth` line beginning with `prefix`: the moment a
/// kill would end the run.
template <class TThread>
class TCutAt final : public TThread {
 public:
  template <class... TArgs>
  TCutAt(std::string prefix, int nth, std::function<void()> cut, TArgs&&... args)
      : TThread(std::forward<TArgs>(args)...),
        FPrefix(std::move(prefix)),
        FLeft(nth),
        FCut(std::move(cut)) {}
  TLogNode Log(const std::string& msg, TLogNode parentNode, TLogType logType) override {
    if (FLeft > 0 && msg.rfind(FPrefix, 0) == 0 && --FLeft == 0) FCut();
    return TThread::Log(msg, parentNode, logType);
  }

 private:
  std::string FPrefix;
  int FLeft;
  std::function<void()> FCut;
};

class Packages : public TAgentStation {
 protected:
  void SetUp() override {
    TAgentStation::SetUp();
    setenv("FAKEPROG_REPORT", Report().c_str(), 1);
    WriteFile(Exe(), "running agent");
    fs::create_directories(Station / "db");
  }
  void TearDown() override {
    TAgentStation::TearDown();
    Clock.reset();
  }
  std::filesystem::path Report() const { return Station / "report.txt"; }

  /// Starts the window at `hour` o'clock, the jobs' pauses moving the station's clock.
  void StartStation(int hour, const std::string& extraParams = "") {
    Clock.reset();  // the clock it replaces gives the real clock back as it goes
    Clock = std::make_unique<FakeClock>(TodayAt(hour));
    WriteFile(Ini(), "TEST_MODE=Y\nCOMPANY_NAME=Test\nQFCLID=C1\nCASH_ID=0101\n" + ServerParams() +
                         "PARAM_POS_FTP_FOLDER=/" + Tag + "\n" + extraParams);
    Form.reset();
    StartForm();
    Form->JobPause = [this](std::chrono::milliseconds d) {
      Clock->advance(d);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    Form->setAutoCloseMessage(&Messages);
    Form->setStatusWriter(&Status);
  }

  /// Installs fakeprog as the station's program `name` with its version file.
  void Install(const std::string& name, const std::string& version) {
    fs::copy_file(FAKEPROG_PATH, Station / name, fs::copy_options::overwrite_existing);
    WriteFile(VersionFilePath(Station / name), version + "\n");
  }
  pid_t Launch(const std::string& name, const std::vector<std::string>& args = {}) {
    const auto r = Processes->LaunchProgram(Station / name, args);
    EXPECT_TRUE(r.Started());
    EXPECT_TRUE(waitFor([&] { return countLines(name + " started") >= 1; }));
    return r.Pid;
  }
  int countLines(const std::string& line) const {
    int n = 0;
    std::istringstream in(ReadFile(Report()));
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
  static bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1500 && !condition(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return condition();
  }

  /// A program's package: the program (fakeprog), its version file and a data file.
  void ServePackage(const std::string& zip, const std::string& exe, const std::string& version) {
    WriteZip(Remote / zip, {{exe, ReadFile(FAKEPROG_PATH), kDeflate, 0100755},
                            {exe + ".version", version + "\n", kStored},
                            {exe + ".dat", "data of " + version, kBzip2}});
    fs::permissions(Remote / zip, fs::perms::all);
  }

  /// Runs `work` as a job to its end (asked to stop at the first line beginning with `stopAt`).
  TJob* RunWork(std::function<void(TJobThread&)> work, const std::string& stopAt = {}) {
    TJob* job = Form->SendStatsJob();
    job->setThreadFactory([work, stopAt] { return std::make_shared<TCallThread>(work, stopAt); });
    RunJob(job);
    return job;
  }
  /// Installs the POS package as the POS install job does.
  static void installPos(TJobThread& t, const std::string& version) {
    t.DownloadAndInstallProgram(kNoNode, "POS", kPosRow.windowClass, nullptr, kPosRow.zip, version,
                                (fs::path(t.Form().params().getExeFolder()) / "pos").string(),
                                "pos");
  }
  /// The station's files left by an installation: none of its kept copies.
  std::vector<std::string> keptCopies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Station))
      if (e.path().extension() == ".replaced") out.push_back(e.path().filename().string());
    return out;
  }

  /// A station off hours with the POS 1.0 running, nothing known of earlier packages, and the
  /// server offering `manifest` and the package `items`.
  void StartWithPosRunning(const std::string& manifest, const std::vector<TZipItem>& items) {
    Processes->KillAll();
    fs::remove(Report());
    fs::remove(Station / "pos.zip.fetched");
    Install("pos", "1.0");
    Serve("pos-manifest.txt", manifest);
    WriteZip(Remote / "pos.zip", items);
    fs::permissions(Remote / "pos.zip", fs::perms::all);
    StartStation(2);
    Launch("pos");
  }

  /// The server's size and time of a served file, as the staging folder's marker holds them.
  std::string ServerFileKey(const std::string& name) const {
    const auto modified = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(fs::last_write_time(Remote / name)).time_since_epoch());
    return std::to_string(fs::file_size(Remote / name)) + "\n" + std::to_string(modified.count()) +
           "\n";
  }
  /// The staging folder's folder of the package `zip`: its zip, marker and unpacked files.
  fs::path Staging(const std::string& zip = "pos.zip") const {
    return Station / kStagingFolderName / fs::path(zip).stem();
  }
  /// The POS package's folder of unpacked files.
  fs::path Unpacked() const { return Staging() / kUnpackFolderName; }
  /// The staging folder's marker of a finished unpack of the served `zip` of `version`.
  std::string FinishedUnpack(const std::string& zip, const std::string& version) const {
    return zip + "\n" + version + "\n" + ServerFileKey(zip) + kUnpackFolderName + "\n";
  }
  /// A served file uploaded again: a later modification time.
  void Touch(const std::string& name) {
    fs::last_write_time(Remote / name,
                        fs::last_write_time(Remote / name) + std::chrono::minutes(1));
  }

  /// Runs the job with its thread cut (see TCutAt) as a kill would cut it: the station's files as
  /// they were at that line are put back once the run has ended, and the programs that did not
  /// run then are ended.
  template <class TThread, class... TArgs>
  void RunKilledAt(TJob* job, const std::string& prefix, int nth, TArgs... args) {
    const fs::path kept = Station.string() + ".kill";
    bool posRan = false;
    const auto killed = [&] {
      posRan = Processes->IsProgramRunning(Station / "pos");
      fs::remove_all(kept);
      fs::create_directories(kept);
      for (const auto& e : fs::directory_iterator(Station))
        if (!keptApart(e.path())) fs::copy(e.path(), kept / e.path().filename(), kCopyAll);
    };
    job->setThreadFactory(
        [=] { return std::make_shared<TCutAt<TThread>>(prefix, nth, killed, args...); });
    RunJob(job);
    ASSERT_TRUE(fs::exists(kept)) << "never cut: " << AllLines(job);
    Form.reset();
    if (!posRan) Processes->KillAll();
    for (const auto& e : fs::directory_iterator(Station))
      if (!keptApart(e.path())) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(kept))
      fs::copy(e.path(), Station / e.path().filename(), kCopyAll);
    fs::remove_all(kept);
  }

  std::unique_ptr<FakeClock> Clock;
  TRecordedMessages Messages;
  TRecordedStatus Status;

 private:
  static constexpr auto kCopyAll = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  /// The test's own files, which a kill of the agent does not touch.
  bool keptApart(const fs::path& p) const {
    return p.filename() == "logs" || p == Bus() || p == Report();
  }
};

const std::string kPosNotice =
    "60|The Agent requests the POS to be closed as soon as possible. \r\nYou can conclude your "
    "current transaction and then close the program. \r\nThe program will be restarted "
    "automatically after completion of the operation.";

TEST_F(Packages, OffHoursTheRunningPosIsClosedUpdatedAndRelaunched) {
  ASSERT_FALSE(Env("ISC_PASSWORD").empty()) << "start tests/peers/firebird and source its env";
  RegisterTableClasses();
  const fs::path dbFolder = fs::path(Env("KESTRUNE_FB_SCRATCH")) / Tag;
  fs::create_directories(dbFolder);
  fs::permissions(dbFolder, fs::perms::all);
  auto pw = std::make_unique<TFbTestDatabase>("pw", dbFolder.string());
  {
    std::ifstream in(std::string(KESTRUNE_SQL_DIR) + "/pw.sql");
    for (std::string line; std::getline(in, line);)
      if (line.find("PWAGENTSTATUS") != std::string::npos)
        pw->Exec({line.substr(0, line.rfind(';'))});
  }
  TPwAgentStatusWriter writer;
  Status.Next = &writer;

  Install("pos", "1.0");
  Serve("pos-manifest.txt", "POS_VERSION=2.0\n");
  ServePackage("pos.zip", "pos", "2.0");
  StartStation(
      2, "FB_PORT=" + Env("KESTRUNE_FB_PORT") + "\nPOSPR_LOCAL_DB_FOLDER=" + dbFolder.string() +
             "\nAGENT_DB_USER=" + Env("ISC_USER") + "\nAGENT_DB_PWD=" + Env("ISC_PASSWORD") + "\n");
  const pid_t before = Launch("pos");

  TJob* job = Form->POSInstallJob();
  RunJob(job);
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_EQ(countLines("pos closing"), 1);
  EXPECT_TRUE(Logged(job, "Off Hours -> Closing the pos."));
  EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "2.0\n");
  EXPECT_EQ(ReadFile(Station / "pos.dat"), "data of 2.0");
  EXPECT_EQ(job->actualVersionStr, "2.0");
  EXPECT_TRUE(waitFor([&] { return countLines("pos started") == 2; })) << "relaunched";
  const pid_t after = Processes->FindProcessIdByExeName(Station / "pos");
  EXPECT_NE(after, 0);
  EXPECT_NE(after, before);
  EXPECT_EQ(Messages.Shown, std::vector<std::string>{kPosNotice});
  EXPECT_EQ(Status.rows(kPosCloseStatusId),
            (std::vector<std::string>{"ERR|POS close requested by agent for an update.",
                                      "1|POS has been closed as requested.",
                                      "|POS has been closed.", "|POS has been restarted."}));
  Form.reset();
  {
    auto db = pw->Connect();
    TIBTransaction& trx = db->AddTransaction();
    trx.StartTransaction();
    TIBSQL sql(*db, &trx);
    sql.SetSQL("select AGENTSTATUSID, STATUSCODE, SUMMARYLINE from PWAGENTSTATUS order by 1");
    std::vector<std::string> rows;
    for (sql.ExecQuery(); !sql.Eof(); sql.Next())
      rows.push_back(sql.Field(0).AsString() + "|" + sql.Field(1).AsString() + "|" +
                     sql.Field(2).AsString());
    EXPECT_EQ(rows, (std::vector<std::string>{"POS Close Requested||POS has been restarted.",
                                              "POS Install Job|1|POS Install Job completed "
                                              "successfully."}));
  }
  pw.reset();
  fs::remove_all(dbFolder);
}

TEST_F(Packages, OffHoursAPosThatIgnoresTheCloseIsKilled) {
  Install("pos", "1.0");
  Serve("pos-manifest.txt", "POS_VERSION=2.0\n");
  ServePackage("pos.zip", "pos", "2.0");
  StartStation(23);
  Clock->advance(std::chrono::minutes(30));
  Launch("pos", {"--ignore-close"});

  TJob* job = Form->POSInstallJob();
  RunJob(job);
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_TRUE(waitFor([&] { return countLines("pos close ignored") == 1; }));
  EXPECT_TRUE(Logged(job, "Waiting timeout expired."));
  EXPECT_TRUE(Logged(job, "Killing the pos process..."));
  EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "2.0\n");
  EXPECT_TRUE(waitFor([&] { return countLines("pos started") == 2; })) << "relaunched";
}

TEST_F(Packages, BusinessHoursAPosLeftOpenIsNotReplaced) {
  Install("pos", "1.0");
  Serve("pos-manifest.txt", "POS_VERSION=2.0\n");
  ServePackage("pos.zip", "pos", "2.0");
  StartStation(10);
  // Each one-second pause of the wait moves the station's clock a minute: the five minutes the
  // user is given pass in five looks at the processes.
  Form->JobPause = [this](std::chrono::milliseconds d) {
    Clock->advance(d * 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const pid_t before = Launch("pos");

  TJob* job = Form->POSInstallJob();
  RunJob(job);
  EXPECT_GT(job->LastErrorCount, 0);
  EXPECT_TRUE(Logged(job,
                     "Business Hours -> Showing a message on the station to ask to close the "
                     "POS program as soon as possible."))
      << AllLines(job);
  EXPECT_TRUE(Logged(job,
                     "Automatic closing of the pos is not allowed for this process at this "
                     "time of day."));
  EXPECT_TRUE(Logged(job, "Could not kill the pos during an update occuring in business hours."));
  EXPECT_TRUE(Logged(job, "General error in job \"POS Install Job\" : Could not close the POS."));
  EXPECT_EQ(Processes->FindProcessIdByExeName(Station / "pos"), before)
      << "never closed by the agent";
  EXPECT_EQ(countLines("pos closing"), 0);
  EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "1.0\n");
  EXPECT_FALSE(fs::exists(Station / "pos.dat")) << "nothing copied";
  EXPECT_EQ(Messages.Shown,
            (std::vector<std::string>{
                kPosNotice,
                "300|The Agent requests that the POS to be closed as soon as possible. "
                "\r\nYou can conclude your current transaction and then close the "
                "program. \r\n"}));

  // Nothing was closed: the next run asks the user again.
  RunJob(job);
  EXPECT_TRUE(Logged(job,
                     "Business Hours -> Showing a message on the station to ask to close the "
                     "POS program as soon as possible."))
      << AllLines(job);
  EXPECT_EQ(Processes->FindProcessIdByExeName(Station / "pos"), before);
}

TEST_F(Packages, SiblingNotRunningIsUpdatedWithoutAClose) {
  Install("Quivant", "3.0");
  Serve("quivant-manifest.txt", "QUIVANT_VERSION=3.1\n");
  ServePackage("quivant.zip", "Quivant", "3.1");
  StartStation(10);
  TJob* job = RunWork([](TJobThread& t) { t.CheckProgramVersion(kProgramRows[0]); });
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_TRUE(Logged(job, "Quivant is not running. OK."));
  EXPECT_FALSE(LoggedPart(job, "Making sure"));
  EXPECT_FALSE(LoggedPart(job, "Relaunching"));
  EXPECT_EQ(ReadFile(VersionFilePath(Station / "Quivant")), "3.1\n");
  EXPECT_EQ(ReadFile(Station / "Quivant.dat"), "data of 3.1");
  EXPECT_FALSE(Processes->IsProgramRunning(Station / "Quivant"));
  EXPECT_TRUE(Messages.Shown.empty());
}

// A package that can never be unpacked is refused like one that is not the manifest's: the next
// run does not fetch the same server file again.
TEST_F(Packages, RefusedPackageInstallsNothingAndLeavesNoStagedFile) {
  struct TCase {
    const char* name;
    TZipItem bad;
    bool corrupt;  // a byte of the last entry's data flipped
  };
  Install("pos", "1.0");
  Serve("pos-manifest.txt", "POS_VERSION=2.0\n");
  StartStation(2);
  for (const auto& c :
       {TCase{"zip slip", {"../evil", "x"}, false},
        TCase{"link", {"pos.link", "/etc/passwd", kStored, 0120777}, false},
        TCase{"unsupported method", {"pos.ppmd", "x", 98}, false},
        TCase{"CRC error", {"pos.bin", std::string(4000, 'c'), kStored}, true},
        TCase{"over the disk", {"pos.huge", "x", kDeflate, 0100644, uint64_t{1} << 50}, false},
        TCase{"a file and a folder of one name", {"pos.dat/part", "x"}, false},
        TCase{"a line break in a name", {"pos\n.dat", "x"}, false}}) {
    SCOPED_TRACE(c.name);
    WriteZip(Remote / "pos.zip",
             {{"pos.version", "2.0\n", kStored}, {"pos.dat", "data", kDeflate}, c.bad},
             c.bad.declaredSize != 0);
    if (c.corrupt) {
      std::fstream zip(Remote / "pos.zip", std::ios::in | std::ios::out | std::ios::binary);
      const std::string bytes = ReadFile(Remote / "pos.zip");
      zip.seekp(static_cast<std::streamoff>(bytes.find(c.bad.data) + 2000));
      zip.put('x');
    }
    fs::permissions(Remote / "pos.zip", fs::perms::all);
    Touch("pos.zip");
    TJob* job = Form->POSInstallJob();
    RunJob(job);
    EXPECT_GT(job->LastErrorCount, 0);
    EXPECT_TRUE(LoggedPart(job, "Error unzipping ")) << AllLines(job);
    EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "1.0\n");
    EXPECT_FALSE(fs::exists(Station / "pos.dat"));
    EXPECT_FALSE(fs::exists(Station / "evil"));
    EXPECT_TRUE(fs::is_empty(Staging()));

    RunJob(job);
    EXPECT_TRUE(LoggedPart(job, "The package pos.zip of version 2.0 was refused before"))
        << AllLines(job);
    EXPECT_FALSE(LoggedPart(job, "Downloading new version of"));
  }
}

// Checked once unpacked, before the POS is asked to close: a package that is not the manifest's
// is refused and not fetched again until the manifest or the server's file changes. Versions are
// compared trimmed.
TEST_F(Packages, PackageIsCheckedBeforeThePosIsClosed) {
  struct TCase {
    const char* name;
    const char* manifest;
    std::vector<TZipItem> package;
    /// Why it is refused; nullptr: installed.
    const char* why;
  };
  const std::string prog = ReadFile(FAKEPROG_PATH);
  const TCase cases[] = {
      {"no executable",
       "POS_VERSION=2.0\n",
       {{"pos.version", "2.0\n", kStored}, {"pos.dat", "data of 2.0"}},
       "it holds no pos."},
      {"another version",
       "POS_VERSION=2.0\n",
       {{"pos", prog, kDeflate, 0100755}, {"pos.version", "3.0\n", kStored}},
       "its pos has the version 3.0, the manifest 2.0."},
      {"a name the installation keeps",
       "POS_VERSION=2.0\n",
       {{"pos", prog, kDeflate, 0100755},
        {"pos.version", "2.0\n", kStored},
        {"install-copy.pending", "copying\nadded Kestrune\n"}},
       "it holds install-copy.pending, a name the installation keeps for its own files."},
      {"a file named as a folder of the program's",
       "POS_VERSION=2.0\n",
       {{"pos", prog, kDeflate, 0100755},
        {"pos.version", "2.0\n", kStored},
        {"LastDownload", "not the staging folder"}},
       "it holds a file LastDownload, the name of a folder in the program's folder."},
      {"manifest value with blanks",
       "POS_VERSION=2.0 \r\n",
       {{"pos", prog, kDeflate, 0100755}, {"pos.version", "2.0\n", kStored}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool installs = c.why == nullptr;
    StartWithPosRunning(c.manifest, c.package);

    TJob* job = Form->POSInstallJob();
    RunJob(job);
    EXPECT_EQ(job->LastErrorCount == 0, installs) << AllLines(job);
    EXPECT_EQ(countLines("pos closing"), installs ? 1 : 0);
    EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), installs ? "2.0\n" : "1.0\n");
    EXPECT_EQ(Messages.Shown.empty(), !installs);
    if (!installs) {
      EXPECT_TRUE(LoggedPart(job, std::string("The package pos.zip cannot be installed: ") + c.why +
                                      " It is not downloaded again until the manifest or the "
                                      "server's file changes."))
          << AllLines(job);
      EXPECT_TRUE(fs::is_empty(Staging()));
    }
    EXPECT_TRUE(waitFor([&] { return Processes->IsProgramRunning(Station / "pos"); }));

    // The next run fetches nothing: the package is installed, or refused for this manifest.
    RunJob(job);
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_FALSE(LoggedPart(job, "Downloading new version of")) << AllLines(job);
    EXPECT_TRUE(installs ? Logged(job, "pos program is up to date!")
                         : LoggedPart(job,
                                      "The package pos.zip of version 2.0 was refused "
                                      "before"))
        << AllLines(job);
    EXPECT_EQ(countLines("pos closing"), installs ? 1 : 0);
    Messages.Shown.clear();
  }
}

// A copy that fails or is stopped half-way puts back every file it replaced and starts the POS
// it closed again; a run past the failed copy's back-off, or the run after the stopped one,
// installs the package whole.
TEST_F(Packages, CutCopyLeavesThePreviousProgramWholeAndRelaunched) {
  struct TCase {
    const char* name;
    // A folder comes where a file of the package goes while the POS is asked to close (one
    // there before refuses the package).
    bool blocked;
    const char* stopAt;
  };
  for (const auto& c : {TCase{"copy fails", true, ""}, TCase{"run stopped", false, "Copying "}}) {
    SCOPED_TRACE(c.name);
    Processes->KillAll();
    fs::remove(Report());
    Install("pos", "1.0");
    WriteFile(Station / "pos.dat", "data of 1.0");
    fs::remove(Station / "pos.lib");
    fs::remove_all(Station / "pos.cfg");
    if (c.blocked) Messages.OnShow = [&] { fs::create_directories(Station / "pos.cfg/in-use"); };
    WriteZip(Remote / "pos.zip", {{"pos", ReadFile(FAKEPROG_PATH), kDeflate, 0100755},
                                  {"pos.version", "2.0\n", kStored},
                                  {"pos.dat", "data of 2.0"},
                                  {"pos.cfg", "settings"},
                                  {"pos.lib", "library"}});
    fs::permissions(Remote / "pos.zip", fs::perms::all);
    StartStation(23);
    Clock->advance(std::chrono::minutes(30));
    Launch("pos");

    TJob* job = RunWork([](TJobThread& t) { installPos(t, "2.0"); }, c.stopAt);
    EXPECT_GT(job->LastErrorCount, 0);
    EXPECT_TRUE(LoggedPart(job, "The previous files were put back.")) << AllLines(job);
    EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "1.0\n");
    EXPECT_EQ(ReadFile(Station / "pos.dat"), "data of 1.0");
    EXPECT_FALSE(fs::exists(Station / "pos.lib"));
    EXPECT_EQ(fs::is_directory(Station / "pos.cfg"), c.blocked);
    EXPECT_TRUE(keptCopies().empty());
    EXPECT_TRUE(waitFor([&] { return countLines("pos started") == 2; })) << "relaunched";

    Messages.OnShow = {};
    fs::remove_all(Station / "pos.cfg");
    // A stopped run refuses nothing: the next one installs at once.
    if (c.blocked) Clock->advance(std::chrono::hours(6));
    job = RunWork([](TJobThread& t) { installPos(t, "2.0"); });
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "2.0\n");
    EXPECT_EQ(ReadFile(Station / "pos.cfg"), "settings");
    EXPECT_TRUE(keptCopies().empty());
  }
}

// The staging folder is trusted only once an unpack has finished: an unpack cut off by the end
// of the process left the program and some of its files, and the package is fetched again; so is
// one an earlier version left in the staging folder beside the packages' own folders (unpacked
// beside its zip, or into a folder of files for all packages), whose files and folders all go, a
// folder it unpacked at the marker's name included.
TEST_F(Packages, OnlyAFinishedUnpackIsInstalledFromTheStagingFolder) {
  enum TLayout { kOwnFolder, kBesideTheZip, kSharedFolder };
  struct TCase {
    const char* name;
    bool finished;
    TLayout layout;
    bool markerFolder;
  };
  for (const auto& c :
       {TCase{"cut off", false, kOwnFolder, false}, TCase{"finished", true, kOwnFolder, false},
        TCase{"an earlier version's layout", true, kBesideTheZip, false},
        TCase{"an earlier version's folder at the marker's name", true, kBesideTheZip, true},
        TCase{"one staging folder for all packages", true, kSharedFolder, false}}) {
    SCOPED_TRACE(c.name);
    Install("pos", "1.0");
    fs::remove(Station / "pos.dat");
    const fs::path root = Station / kStagingFolderName;
    const fs::path unpacked = c.layout == kOwnFolder      ? Unpacked()
                              : c.layout == kBesideTheZip ? root
                                                          : root / kUnpackFolderName;
    fs::remove_all(root);
    fs::create_directories(unpacked);
    fs::copy_file(FAKEPROG_PATH, unpacked / "pos");
    WriteFile(unpacked / "pos.version", "2.0\n");
    if (c.finished) {
      WriteFile(unpacked / "pos.dat",
                c.layout != kOwnFolder ? "data of an earlier package" : "data of 2.0");
      fs::create_directories(unpacked / "old");
      WriteFile(unpacked / "old/notes.txt", "of an earlier package");
      if (c.layout == kOwnFolder) {
        Serve("pos.zip", "not fetched");
        WriteFile(Staging() / ".unpacked", FinishedUnpack("pos.zip", "2.0"));
      } else {
        ServePackage("pos.zip", "pos", "2.0");
        if (c.markerFolder)
          fs::create_directories(root / ".unpacked/y");
        else if (c.layout == kBesideTheZip)
          WriteFile(root / ".unpacked", "pos.zip\n2.0\n" + ServerFileKey("pos.zip"));
        else
          WriteFile(root / ".unpacked", FinishedUnpack("pos.zip", "2.0"));
      }
    } else {
      ServePackage("pos.zip", "pos", "2.0");
    }
    StartStation(2);
    TJob* job = RunWork([](TJobThread& t) { installPos(t, "2.0"); });
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_EQ(LoggedPart(job, "Downloading new version of"), !c.finished || c.layout != kOwnFolder);
    EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "2.0\n");
    EXPECT_EQ(ReadFile(Station / "pos.dat"), "data of 2.0");
    EXPECT_FALSE(fs::exists(Station / ".unpacked"));
    EXPECT_FALSE(fs::exists(Station / "old")) << "folders are not copied";
    if (c.markerFolder) {
      EXPECT_TRUE(Logged(job, "Deleting previous folder: .unpacked...")) << AllLines(job);
    }
    if (c.layout != kOwnFolder) {
      EXPECT_TRUE(Logged(job, c.layout == kBesideTheZip ? "Deleting previous folder: old..."
                                                        : "Deleting previous folder: files..."))
          << AllLines(job);
      for (const char* gone : {"pos", "pos.version", "pos.dat", "old", ".unpacked", "files"})
        EXPECT_FALSE(fs::exists(root / gone)) << gone;
    }
  }
}

// A failure of the station that passes while the package is unpacked (a stop request between two
// entries, a write the system refuses past a file size limit) removes what was unpacked and keeps
// the zip, recorded as the server's file: the POS is never asked to close, a sibling's package
// staged meanwhile takes nothing of it, and the next run installs it without fetching it again.
TEST_F(Packages, AFailureOfTheStationAtTheUnpackKeepsTheDownload) {
  struct TCase {
    const char* name;
    const char* stopAt;
    bool diskFull;
    const char* why;
  };
  // A write past the program (and the download) is refused, within the large file.
  const rlim_t fileSizeLimit = fs::file_size(FAKEPROG_PATH) + (1 << 20);
  const std::string big(fileSizeLimit + (1 << 20), 'b');
  for (const auto& c :
       {TCase{"a stop between entries", "Extracting ", false, "Unpacking stopped"},
        TCase{"a file size limit", "", true, "Entry \"pos.big\": cannot write the file"}}) {
    SCOPED_TRACE(c.name);
    Processes->KillAll();
    fs::remove(Report());
    fs::remove_all(Station / kStagingFolderName);
    for (const char* left : {"pos.zip.fetched", "pos.big", "Sorvane.zip.fetched"})
      fs::remove(Station / left);
    Install("pos", "1.0");
    WriteZip(Remote / "pos.zip", {{"pos", ReadFile(FAKEPROG_PATH), kDeflate, 0100755},
                                  {"pos.version", "2.0\n", kStored},
                                  {"pos.big", big, kDeflate}});
    fs::permissions(Remote / "pos.zip", fs::perms::all);
    Touch("pos.zip");
    StartStation(2);
    Launch("pos");
    TJob* job = nullptr;
    {
      std::optional<TFileSizeLimit> limit;
      if (c.diskFull) limit.emplace(fileSizeLimit);
      job = RunWork([](TJobThread& t) { installPos(t, "2.0"); }, c.stopAt);
    }
    EXPECT_GT(job->LastErrorCount, 0);
    EXPECT_TRUE(LoggedPart(job, c.why)) << AllLines(job);
    EXPECT_FALSE(LoggedPart(job, "was refused"));
    EXPECT_EQ(countLines("pos closing"), 0);
    EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "1.0\n");
    std::vector<std::string> staged;
    for (const auto& e : fs::directory_iterator(Staging()))
      staged.push_back(e.path().filename().string());
    EXPECT_EQ(staged, std::vector<std::string>{"pos.zip"});

    // Another program's package, installed meanwhile.
    Install("Sorvane", "1.0");
    ServePackage("Sorvane.zip", "Sorvane", "2.0");
    job = RunWork([](TJobThread& t) {
      t.DownloadAndInstallProgram(
          kNoNode, "Sorvane", "T_SorvaneMain", nullptr, "Sorvane.zip", "2.0",
          (fs::path(t.Form().params().getExeFolder()) / "Sorvane").string(), "Sorvane");
    });
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_EQ(ReadFile(VersionFilePath(Station / "Sorvane")), "2.0\n");
    EXPECT_TRUE(fs::exists(Staging() / "pos.zip"));

    job = RunWork([](TJobThread& t) { installPos(t, "2.0"); });
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_TRUE(LoggedPart(job, "The pos.zip kept here is the server's file")) << AllLines(job);
    EXPECT_FALSE(LoggedPart(job, "Downloading new version of"));
    EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "2.0\n");
    EXPECT_TRUE(ReadFile(Station / "pos.big") == big);
    EXPECT_FALSE(fs::exists(Staging())) << "installed: nothing kept";
  }
}

// A download kept after a failure of the station, or what a kill right after an install left, goes
// once nothing of it is to be installed: its version came another way, or its program is not on
// this computer.
TEST_F(Packages, AKeptDownloadGoesOnceNothingOfItIsToBeInstalled) {
  struct TCase {
    const char* name;
    const TProgramRow& row;
    const char* installed;  // "": not installed here
  };
  for (const auto& c : {TCase{"the program up to date", kPosRow, "2.0"},
                        TCase{"the program not installed here", kPosRow, ""},
                        TCase{"the file package up to date", kProgramRows[4], "2"}}) {
    SCOPED_TRACE(c.name);
    if (c.row.exe.empty())
      WriteFile(Station / c.row.manifest, c.row.versionKey + "=" + c.installed + "\n");
    else if (*c.installed)
      Install(c.row.exe, c.installed);
    else
      fs::remove(Station / c.row.exe);
    Serve(c.row.manifest, c.row.versionKey + "=" + (*c.installed ? c.installed : "2.0") + "\n");
    const fs::path staging = Staging(c.row.zip);
    fs::create_directories(staging / kUnpackFolderName);
    WriteFile(staging / c.row.zip, "kept");
    WriteFile(staging / kUnpackFolderName / "left", "unpacked");
    StartStation(10);
    TJob* job = RunWork([&c](TJobThread& t) { t.CheckProgramVersion(c.row); });
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_FALSE(fs::exists(staging)) << AllLines(job);
    EXPECT_FALSE(LoggedPart(job, "Downloading new version of"));
  }
}

// A program's manifest the check cannot replace (a folder at its name) asks for the agent's restart
// once: the agent the restart started logs the error without asking again.
TEST_F(Packages, AManifestThatCannotBeReplacedAsksForOneRestart) {
  Install("Sorvane", "1.0");
  Serve("sorvane-manifest.txt", "SORVANE_VERSION=1.0\n");
  fs::create_directories(Station / "sorvane-manifest.txt" / "in-use");
  for (int run = 0; run < 2; ++run) {
    StartStation(10);
    TJob* job = RunWork([](TJobThread& t) { t.CheckProgramVersion(kProgramRows[1]); });
    EXPECT_EQ(Logged(job, "Probable self-hook. Requesting Agent restart..."), run == 0)
        << AllLines(job);
    EXPECT_EQ(Form->quitRequested(), run == 0);
    EXPECT_EQ(LoggedPart(job, "still cannot be replaced after the restart asked for it."), run == 1)
        << AllLines(job);
  }
}

// Writing the status row after the POS was closed fails: the POS is started again all the same.
TEST_F(Packages, PosClosedByTheRunIsRelaunchedWhenAStatusRowFails) {
  Install("pos", "1.0");
  ServePackage("pos.zip", "pos", "2.0");
  StartStation(2);
  Status.FailOn = "POS has been closed.";
  Launch("pos");
  TJob* job = RunWork([](TJobThread& t) { installPos(t, "2.0"); });
  EXPECT_GT(job->LastErrorCount, 0);
  EXPECT_EQ(countLines("pos closing"), 1);
  EXPECT_TRUE(waitFor([&] { return countLines("pos started") == 2; })) << AllLines(job);
  EXPECT_TRUE(Processes->IsProgramRunning(Station / "pos"));
}

TEST_F(Packages, FailedFilePackagePutsItsManifestBack) {
  WriteFile(Station / "download-manifest.txt", "DOWNLOAD_VERSION=1\n");
  Serve("download-manifest.txt", "DOWNLOAD_VERSION=2\n");
  Serve("download.zip", "not a zip");
  StartStation(10);
  TJob* job = RunWork([](TJobThread& t) { t.CheckProgramVersion(kProgramRows[4]); });
  EXPECT_GT(job->LastErrorCount, 0);
  EXPECT_TRUE(Logged(job, "Could not download download.zip. Reverting original manifest..."))
      << AllLines(job);
  EXPECT_EQ(ReadFile(Station / "download-manifest.txt"), "DOWNLOAD_VERSION=1\n");
  EXPECT_TRUE(fs::is_empty(Staging("download.zip")));
}

/// The install job with the reference database's answers and Firebird's folder given.
class TDecidingInstallThread : public TInstallJobThread {
 public:
  TDecidingInstallThread(bool readable, std::string fbFolder)
      : FReadable(readable), FFolder(std::move(fbFolder)) {}

 protected:
  bool CanReadPRDatabase() override { return FReadable; }
  std::string InstalledFirebirdFolder() const override { return FFolder; }

 private:
  bool FReadable;
  std::string FFolder;
};

TEST_F(Packages, InstallJobDecisions) {
  struct TCase {
    const char* name;
    bool prExists, readable;
    const char* fbFolder;
    const char* posVersion;  // "" : no POS installed
    bool manifestServed;
    std::vector<std::string> queued;
    int nextRunSec;
    bool errors;
    bool manifestOversized = false;  // past a manifest's bound
  };
  const char* fb25 = "/usr/lib/x86_64-linux-gnu/firebird/3.0/";
  const TCase cases[] = {
      {"no pr.fdb", false, true, fb25, "1.0", true, {"POSPR Database"}, 300, false},
      {"pr unreadable",
       true,
       false,
       fb25,
       "1.0",
       true,
       {"Firebird Setup Job", "POSPR Database"},
       300,
       false},
      {"pos missing", true, true, fb25, "", true, {"POS Install Job"}, 60, false},
      {"pos outdated", true, true, fb25, "1.0", true, {"POS Install Job"}, 300, false},
      {"pos current", true, true, fb25, "2.0", true, {}, 900, false},
      {"firebird not 2.5",
       true,
       true,
       "/usr/lib/x86_64-linux-gnu/firebird/2.1/",
       "2.0",
       true,
       {"Firebird Setup Job"},
       900,
       false},
      {"pos manifest missing", true, true, fb25, "1.0", false, {}, 10800, true},
      {"pos manifest past its bound", true, true, fb25, "1.0", true, {}, 10800, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Station / "db/pr.fdb");
    fs::remove(Station / "pos");
    fs::remove(Remote / "pos-manifest.txt");
    if (c.prExists) WriteFile(Station / "db/pr.fdb", "");
    if (*c.posVersion) Install("pos", c.posVersion);
    if (c.manifestServed)
      Serve("pos-manifest.txt",
            "POS_VERSION=2.0\n" + std::string(c.manifestOversized ? 8 << 20 : 0, '#'));
    StartStation(10);
    TJob* job = Form->InstallJob();
    job->setThreadFactory(
        [&c] { return std::make_shared<TDecidingInstallThread>(c.readable, c.fbFolder); });
    const TDateTime before = Now();
    RunJob(job);
    const TDateTime after = Now();
    EXPECT_EQ(job->LastErrorCount > 0, c.errors) << AllLines(job);
    EXPECT_EQ(LoggedPart(job, "pos-manifest.txt holds more than the 65536 bytes"),
              c.manifestOversized);
    std::vector<std::string> queued;
    for (const TJob* q : Form->JobQueue()) queued.push_back(q->JobName);
    EXPECT_EQ(queued, c.queued);
    // The next run is asked for at the run's end, somewhere between the two readings of the clock.
    EXPECT_GE((job->NextRunDateTime - before) * kSecsPerDay, c.nextRunSec - 0.01);
    EXPECT_LE((job->NextRunDateTime - after) * kSecsPerDay, c.nextRunSec + 0.01);
  }
}

// A copy that fails the same way at every run closes the POS once: the next runs wait for a new
// file on the server or the end of the back-off.
TEST_F(Packages, ACopyThatFailsTheSameWayClosesThePosOnce) {
  struct TCase {
    const char* name;
    bool newFile;
  };
  for (const auto& c :
       {TCase{"a new file on the server", true}, TCase{"the back-off passed", false}}) {
    SCOPED_TRACE(c.name);
    Processes->KillAll();
    fs::remove(Report());
    Install("pos", "1.0");
    Serve("pos-manifest.txt", "POS_VERSION=2.0\n");
    fs::remove_all(Station / "pos.cfg");
    // A folder comes where a file of the package goes while the POS is asked to close.
    Messages.OnShow = [&] { fs::create_directories(Station / "pos.cfg/in-use"); };
    WriteZip(Remote / "pos.zip", {{"pos", ReadFile(FAKEPROG_PATH), kDeflate, 0100755},
                                  {"pos.version", "2.0\n", kStored},
                                  {"pos.cfg", "settings"}});
    fs::permissions(Remote / "pos.zip", fs::perms::all);
    Touch("pos.zip");
    StartStation(23);
    Clock->advance(std::chrono::minutes(30));
    Launch("pos");
    TJob* job = Form->POSInstallJob();
    for (int run = 0; run < 2; ++run) {
      RunJob(job);
      EXPECT_GT(job->LastErrorCount, 0) << AllLines(job);
      EXPECT_EQ(countLines("pos closing"), 1) << AllLines(job);
      EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "1.0\n");
      // The POS the run started again reports its start before the next run may close it.
      EXPECT_TRUE(waitFor([&] { return countLines("pos started") == 2; })) << AllLines(job);
    }
    EXPECT_TRUE(LoggedPart(job, "Nothing is closed for it again before the server's file changes"))
        << AllLines(job);
    EXPECT_FALSE(LoggedPart(job, "Copying "));

    Messages.OnShow = {};
    fs::remove_all(Station / "pos.cfg");
    if (c.newFile)
      Touch("pos.zip");
    else
      Clock->advance(std::chrono::hours(6));
    RunJob(job);
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_EQ(countLines("pos closing"), 2);
    EXPECT_EQ(ReadFile(Station / "pos.cfg"), "settings");
    EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "2.0\n");
  }
}

// The copy needs the staged files' size again beside the originals: a package that fits the
// unpacking but not the copy closes nothing.
TEST_F(Packages, ACopyThatCannotFitTheDiskClosesNothing) {
  Install("pos", "1.0");
  Serve("pos-manifest.txt", "POS_VERSION=2.0\n");
  ServePackage("pos.zip", "pos", "2.0");
  const fs::path staging = Unpacked();
  fs::create_directories(staging);
  fs::copy_file(FAKEPROG_PATH, staging / "pos");
  WriteFile(staging / "pos.version", "2.0\n");
  std::error_code ec;
  WriteFile(staging / "pos.huge", "");
  fs::resize_file(staging / "pos.huge", fs::space(staging).capacity, ec);
  if (ec) GTEST_SKIP() << "no sparse file of the disk's size here: " << ec.message();
  WriteFile(Staging() / ".unpacked", FinishedUnpack("pos.zip", "2.0"));
  StartStation(2);
  Launch("pos");

  // A space check that let the copy go would fail on this limit, not fill the disk.
  const TFileSizeLimit limit(64 << 20);
  TJob* job = Form->POSInstallJob();
  RunJob(job);
  EXPECT_GT(job->LastErrorCount, 0);
  EXPECT_TRUE(LoggedPart(job, "must stay free. Nothing is closed.")) << AllLines(job);
  EXPECT_FALSE(LoggedPart(job, "Downloading new version of"));
  EXPECT_EQ(countLines("pos closing"), 0);
  EXPECT_TRUE(Messages.Shown.empty());
  EXPECT_FALSE(fs::exists(Station / "pos.huge"));
  EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "1.0\n");
}

// The copy keeps each original beside the package until it is whole: under a second name, or
// copied whole where its file system gives it none, which the space check counts before any close.
TEST_F(Packages, TheCopyCountsOriginalsThatCannotTakeASecondName) {
  struct TCase {
    const char* name;
    bool secondName;
  };
  for (const auto& c : {TCase{"a second name", true}, TCase{"copied whole", false}}) {
    SCOPED_TRACE(c.name);
    Processes->KillAll();
    fs::remove(Report());
    Install("pos", "1.0");
    Serve("pos-manifest.txt", "POS_VERSION=2.0\n");
    ServePackage("pos.zip", "pos", "2.0");
    Touch("pos.zip");
    // An original as large as the whole disk: only a second name of it fits.
    const fs::path original = Station / "pos.dat";
    fs::remove(original);
    WriteFile(original, "");
    std::error_code ec;
    fs::resize_file(original, fs::space(Station).capacity, ec);
    if (ec) GTEST_SKIP() << "no sparse file of the disk's size here: " << ec.message();
    // Immutable, it takes no second name.
    std::optional<TImmutableFile> immutable;
    if (!c.secondName) {
      immutable.emplace(original);
      if (!immutable->set()) GTEST_SKIP() << "files cannot be made immutable here";
    }
    StartStation(2);
    Launch("pos");

    // A space check that let the original be copied whole would fail on this limit, not fill
    // the disk.
    const TFileSizeLimit limit(64 << 20);
    TJob* job = Form->POSInstallJob();
    RunJob(job);
    if (c.secondName) {
      EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
      EXPECT_EQ(ReadFile(original), "data of 2.0");
      EXPECT_EQ(countLines("pos closing"), 1);
    } else {
      EXPECT_TRUE(LoggedPart(job, "must stay free. Nothing is closed.")) << AllLines(job);
      EXPECT_EQ(countLines("pos closing"), 0);
      EXPECT_TRUE(Messages.Shown.empty());
      EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "1.0\n");
    }
    Messages.Shown.clear();
  }
}

// The copy's space check counts the disk's blocks and inodes, not the bytes: a thousand one-byte
// files take a block each and one more for their records, and an inode each beside those kept free.
TEST_F(Packages, TheCopyCountsWholeBlocksAndInodes) {
  const fs::path staged = Unpacked();
  fs::create_directories(staged);
  std::vector<fs::path> files;
  for (int i = 0; i < 1000; ++i) {
    files.push_back(staged / ("f" + std::to_string(i)));
    WriteFile(files.back(), "x");
  }
  struct TCase {
    const char* name;
    fsblkcnt_t freeBlocks;
    fsfilcnt_t freeInodes;  // of 100,000
    const char* why;        // nullptr: fits
  };
  constexpr fsblkcnt_t kKept = kKeepFreeBytes / 4096;
  for (const auto& c : {
           TCase{"blocks and inodes enough", kKept + 2000, kKeepFreeInodes + 1000, nullptr},
           TCase{"the bytes but not the blocks", kKept + 1999, kKeepFreeInodes + 1000,
                 "must stay free. Nothing is closed."},
           TCase{"an inode short", kKept + 2000, kKeepFreeInodes + 999,
                 "free inodes, of which 1024 must stay free. Nothing is closed."},
       }) {
    SCOPED_TRACE(c.name);
    struct statvfs disk {};
    disk.f_bsize = disk.f_frsize = 4096;
    disk.f_blocks = disk.f_bfree = disk.f_bavail = c.freeBlocks;
    disk.f_files = 100000;
    disk.f_ffree = disk.f_favail = c.freeInodes;
    const std::string fault = CopySpaceFault(disk, files, Station);
    if (!c.why)
      EXPECT_EQ(fault, "");
    else
      EXPECT_NE(fault.find(c.why), std::string::npos) << fault;
  }
}

// A package larger than the disk can take beside the space kept free is not downloaded at all:
// the station's fault, which refuses nothing; the next run looks again.
TEST_F(Packages, APackageThatCannotFitTheDiskIsNotDownloaded) {
  Install("pos", "1.0");
  Serve("pos-manifest.txt", "POS_VERSION=2.0\n");
  WriteFile(Remote / "pos.zip", "");
  const auto size = fs::space(Station).capacity;
  std::error_code ec;
  fs::resize_file(Remote / "pos.zip", size, ec);
  if (ec) GTEST_SKIP() << "no sparse file of the disk's size here: " << ec.message();
  fs::permissions(Remote / "pos.zip", fs::perms::all);
  StartStation(2);
  Launch("pos");

  const TFileSizeLimit limit(64 << 20);
  TJob* job = Form->POSInstallJob();
  for (int run = 0; run < 2; ++run) {
    RunJob(job);
    EXPECT_GT(job->LastErrorCount, 0);
    EXPECT_TRUE(LoggedPart(job, "Downloading pos.zip needs " + std::to_string(size) + " bytes; " +
                                    Staging().string() + " has "))
        << AllLines(job);
    EXPECT_TRUE(LoggedPart(job, "must stay free. Nothing is downloaded until the disk has room."));
    EXPECT_FALSE(LoggedPart(job, "Downloading new version of"));
    EXPECT_FALSE(LoggedPart(job, "was refused before"));
    EXPECT_TRUE(fs::is_empty(Staging()));
    EXPECT_EQ(countLines("pos closing"), 0);
  }
  ServePackage("pos.zip", "pos", "2.0");
  RunJob(job);
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "2.0\n");
}

// The file package is known by its server file too: a download.zip replaced under the version
// already installed (its manifest was published first) is installed again, once.
TEST_F(Packages, AFilePackageChangedUnderTheSameVersionIsInstalledAgain) {
  Serve("download-manifest.txt", "DOWNLOAD_VERSION=2\r\n");
  WriteZip(Remote / "download.zip", {{"readme.txt", "v1"}});
  fs::permissions(Remote / "download.zip", fs::perms::all);
  StartStation(10);
  const auto check = [this] {
    return RunWork([](TJobThread& t) { t.CheckProgramVersion(kProgramRows[4]); });
  };
  TJob* job = check();
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_EQ(ReadFile(Station / "readme.txt"), "v1");
  job = check();
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_FALSE(LoggedPart(job, "Downloading new version of")) << AllLines(job);

  WriteZip(Remote / "download.zip", {{"readme.txt", "v2, the package of the manifest"}});
  Touch("download.zip");
  job = check();
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_TRUE(LoggedPart(job, "is not the file installed under this version")) << AllLines(job);
  EXPECT_EQ(ReadFile(Station / "readme.txt"), "v2, the package of the manifest");
  EXPECT_EQ(ReadFile(Station / "download-manifest.txt"), "DOWNLOAD_VERSION=2\r\n");
  job = check();
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_FALSE(LoggedPart(job, "Downloading new version of")) << AllLines(job);

  // A file that cannot be used, put under the same version: refused once, the files installed
  // stay, and the next runs fetch nothing.
  WriteZip(Remote / "download.zip",
           {{"readme.txt", "v3"}, {"link", "/etc/passwd", kStored, 0120777}});
  Touch("download.zip");
  job = check();
  EXPECT_GT(job->LastErrorCount, 0);
  EXPECT_TRUE(LoggedPart(job,
                         "It is not downloaded again until the manifest or the server's file "
                         "changes."))
      << AllLines(job);
  job = check();
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_TRUE(LoggedPart(job, "was refused before")) << AllLines(job);
  EXPECT_FALSE(LoggedPart(job, "Downloading new version of"));
  EXPECT_EQ(ReadFile(Station / "readme.txt"), "v2, the package of the manifest");

  // A manifest left on the server without its package: nothing to compare, nothing to do.
  fs::remove(Remote / "download.zip");
  job = check();
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_TRUE(Logged(job, "The server has no download.zip. Nothing to download then."))
      << AllLines(job);
}

// A large file shows life all along its unpacking and its copy, so the stall check never takes
// a long write for a hung run.
TEST_F(Packages, ALargeFileShowsLifeWhileUnpackedAndCopied) {
  constexpr std::size_t kBig = 3 << 20;
  Install("pos", "1.0");
  WriteZip(Remote / "pos.zip", {{"pos", ReadFile(FAKEPROG_PATH), kDeflate, 0100755},
                                {"pos.version", "2.0\n", kStored},
                                {"pos.big", std::string(kBig, 'b'), kDeflate}});
  fs::permissions(Remote / "pos.zip", fs::perms::all);
  StartStation(2);
  std::shared_ptr<TAliveCountingThread> thread;
  TJob* job = Form->SendStatsJob();
  job->setThreadFactory([&] {
    thread = std::make_shared<TAliveCountingThread>([](TJobThread& t) { installPos(t, "2.0"); });
    return thread;
  });
  RunJob(job);
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_EQ(ReadFile(Station / "pos.big").size(), kBig);
  EXPECT_GE(thread->AliveAfter("Extracting pos.big..."), static_cast<int>(kBig >> 16));
  EXPECT_GE(thread->AliveAfter("Copying " + (Unpacked() / "pos.big").string() + " --> " +
                               (Station / "pos.big").string() + "..."),
            static_cast<int>(kBig >> 20));
}

// Entries named as the staging folder's own files (the zip, the marker of a finished unpack, the
// file package's server manifest) take nothing of theirs: the package is unpacked into a folder of
// its own. A file of the zip's name, which the copy takes too, and the unpacking's temporary names
// refuse the package.
TEST_F(Packages, EntriesNamedAsTheStagingFoldersOwnFilesTakeNothingOfTheirs) {
  struct TCase {
    const char* name;
    std::vector<TZipItem> extra;
    const char* refusal;  // nullptr: installed
  };
  const TCase cases[] = {
      {"a folder of the zip's name", {{"pos.zip/x", "x"}}, nullptr},
      {"a folder of the marker's name",
       {{".unpacked/", "", kStored, 040755}, {".unpacked/y", "y"}},
       nullptr},
      {"a file of the marker's name", {{".unpacked", "pos.zip\n"}}, nullptr},
      {"a file of the zip's name",
       {{"pos.zip", "not the package"}},
       "it holds pos.zip, a name the installation keeps for its own files."},
      {"the unpacking's temporary name beside its file",
       {{"pos.dat.unzip-part", "kept"}},
       "names ending in \".unzip-part\" are refused"},
  };
  Serve("pos-manifest.txt", "POS_VERSION=2.0\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install("pos", "1.0");
    for (const char* left : {"pos.zip", "pos.zip.fetched", "pos.dat", ".unpacked"})
      fs::remove_all(Station / left);
    std::vector<TZipItem> items = {{"pos", ReadFile(FAKEPROG_PATH), kDeflate, 0100755},
                                   {"pos.version", "2.0\n", kStored},
                                   {"pos.dat", "data of 2.0"}};
    items.insert(items.end(), c.extra.begin(), c.extra.end());
    WriteZip(Remote / "pos.zip", items);
    fs::permissions(Remote / "pos.zip", fs::perms::all);
    Touch("pos.zip");
    StartStation(2);
    TJob* job = Form->POSInstallJob();
    RunJob(job);
    if (c.refusal) {
      EXPECT_GT(job->LastErrorCount, 0);
      EXPECT_TRUE(LoggedPart(job, c.refusal)) << AllLines(job);
      EXPECT_TRUE(LoggedPart(job, "It is not downloaded again until the manifest"));
      EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "1.0\n");
      EXPECT_FALSE(fs::exists(Station / "pos.dat"));
      EXPECT_TRUE(fs::is_empty(Staging()));
    } else {
      EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
      EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "2.0\n");
      EXPECT_EQ(ReadFile(Station / "pos.dat"), "data of 2.0");
      EXPECT_TRUE(ReadFile(Station / "pos.zip") == ReadFile(Remote / "pos.zip")) << "its copy";
      EXPECT_FALSE(fs::exists(Staging())) << "installed: nothing kept";
    }
  }

  // The file package's server manifest comes down into the staging folder beside a package that
  // holds a file of its folder's name, and beside one an earlier version left there.
  const fs::path serverManifest = Station / kStagingFolderName / "server-manifest";
  WriteFile(serverManifest, "left by an earlier version");
  StartStation(10);
  const auto check = [this](const std::string& version, const std::string& readme) {
    SCOPED_TRACE(version);
    Serve("download-manifest.txt", "DOWNLOAD_VERSION=" + version + "\r\n");
    WriteZip(Remote / "download.zip",
             {{"readme.txt", readme}, {"server-manifest", "a file of the package"}});
    fs::permissions(Remote / "download.zip", fs::perms::all);
    Touch("download.zip");
    TJob* job = RunWork([](TJobThread& t) { t.CheckProgramVersion(kProgramRows[4]); });
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_EQ(ReadFile(Station / "readme.txt"), readme);
    EXPECT_EQ(ReadFile(Station / "server-manifest"), "a file of the package");
    EXPECT_EQ(ReadFile(Station / "download-manifest.txt"), "DOWNLOAD_VERSION=" + version + "\r\n");
  };
  check("2", "v2");
  check("3", "v3");
}

// The record that a run closed the POS is written before anything of the close is shown; when it
// cannot be, nothing is closed and nobody is asked to close it: the station's fault, which refuses
// nothing, and the run after installs the package staged meanwhile.
TEST_F(Packages, ACloseThatCannotBeRecordedIsNotMade) {
  Install("pos", "1.0");
  Serve("pos-manifest.txt", "POS_VERSION=2.0\n");
  ServePackage("pos.zip", "pos", "2.0");
  // A folder at the record's name: no file takes its place.
  fs::create_directories(Station / "pos.zip.fetched" / "x");
  StartStation(2);
  Launch("pos");
  TJob* job = Form->POSInstallJob();
  for (int run = 0; run < 2; ++run) {
    RunJob(job);
    EXPECT_GT(job->LastErrorCount, 0);
    EXPECT_TRUE(LoggedPart(job, "The record of pos.zip cannot be written before the POS is closed"))
        << AllLines(job);
    EXPECT_TRUE(LoggedPart(job, "Nothing is closed."));
    EXPECT_EQ(countLines("pos closing"), 0);
    EXPECT_TRUE(Messages.Shown.empty());
    EXPECT_TRUE(Status.rows(kPosCloseStatusId).empty());
    EXPECT_TRUE(Processes->IsProgramRunning(Station / "pos"));
    EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "1.0\n");
    EXPECT_FALSE(fs::exists(Station / "install-relaunch.pending"));
  }
  EXPECT_FALSE(LoggedPart(job, "Downloading new version of")) << "the staged package waits";

  fs::remove_all(Station / "pos.zip.fetched");
  RunJob(job);
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "2.0\n");
  EXPECT_EQ(countLines("pos closing"), 1);
  EXPECT_TRUE(waitFor([&] { return Processes->IsProgramRunning(Station / "pos"); }));
}

// A refused package is fetched again once the server's file changes under the same manifest: a
// manifest published before its package (the previous, whole package still there), and a package
// that could not be unpacked, zipped again under the same version.
TEST_F(Packages, ARefusedPackageIsFetchedAgainOnceTheServersFileChanges) {
  struct TCase {
    const char* name;
    std::vector<TZipItem> first;
  };
  const std::string prog = ReadFile(FAKEPROG_PATH);
  const TCase cases[] = {
      {"manifest before its package",
       {{"pos", prog, kDeflate, 0100755}, {"pos.version", "1.5\n", kStored}}},
      {"zipped again under one version",
       {{"pos", prog, kDeflate, 0100755},
        {"pos.version", "2.0\n", kStored},
        {"pos.link", "/etc/passwd", kStored, 0120777}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartWithPosRunning("POS_VERSION=2.0\n", c.first);
    TJob* job = Form->POSInstallJob();
    RunJob(job);
    EXPECT_GT(job->LastErrorCount, 0);
    RunJob(job);
    EXPECT_TRUE(LoggedPart(job, "was refused before")) << AllLines(job);
    EXPECT_FALSE(LoggedPart(job, "Downloading new version of"));
    EXPECT_EQ(countLines("pos closing"), 0);

    ServePackage("pos.zip", "pos", "2.0");
    Touch("pos.zip");
    RunJob(job);
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "2.0\n");
    EXPECT_EQ(countLines("pos closing"), 1);
  }
}

// The file package cut by a kill at each step (download, unpack, copy, before its manifest is
// written): the manifest beside the program still names the old version, and the next run
// installs the package whole.
TEST_F(Packages, AFilePackageCutAtAnyStepIsInstalledByTheNextRun) {
  struct TCase {
    const char* name;
    const char* line;
    int nth;
  };
  const std::string manifest = "DOWNLOAD_VERSION=2\r\nNOTE=second\r\n";
  const char* fb25 = "/usr/lib/x86_64-linux-gnu/firebird/3.0/";
  Serve("download-manifest.txt", manifest);
  WriteZip(Remote / "download.zip", {{"readme.txt", "v2"}, {"extra.txt", "new in 2"}});
  fs::permissions(Remote / "download.zip", fs::perms::all);
  Serve("pos-manifest.txt", "POS_VERSION=1.0\n");
  Install("pos", "1.0");
  WriteFile(Station / "db/pr.fdb", "");
  const auto install = [&] {
    Form->InstallJob()->setThreadFactory(
        [&] { return std::make_shared<TDecidingInstallThread>(true, fb25); });
    RunJob(Form->InstallJob());
  };
  for (const auto& c :
       {TCase{"download", "Downloading new version of", 1}, TCase{"unpack", "Extracting ", 2},
        TCase{"copy", "Copying ", 2}, TCase{"manifest", "Writing the local manifest", 1}}) {
    SCOPED_TRACE(c.name);
    WriteFile(Station / "download-manifest.txt", "DOWNLOAD_VERSION=1\r\n");
    WriteFile(Station / "readme.txt", "v1");
    fs::remove(Station / "extra.txt");
    StartStation(10);
    RunKilledAt<TDecidingInstallThread>(Form->InstallJob(), c.line, c.nth, true, std::string(fb25));
    EXPECT_EQ(ReadFile(Station / "download-manifest.txt"), "DOWNLOAD_VERSION=1\r\n");

    StartStation(10);
    install();
    const TJob* job = Form->InstallJob();
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_EQ(ReadFile(Station / "readme.txt"), "v2");
    EXPECT_EQ(ReadFile(Station / "extra.txt"), "new in 2");
    EXPECT_EQ(ReadFile(Station / "download-manifest.txt"), manifest);
    EXPECT_TRUE(keptCopies().empty());
    EXPECT_FALSE(fs::exists(Station / "install-copy.pending"));
    install();
    EXPECT_TRUE(Logged(Form->InstallJob(), "Actual VERSION: 2")) << AllLines(Form->InstallJob());
    EXPECT_FALSE(LoggedPart(Form->InstallJob(), "Downloading new version of"));
  }
}

// A run killed once the file package's manifest came down, and a POS package staged beside it
// installed next: the server's manifest is not copied over the record of what is installed.
TEST_F(Packages, AFileManifestFetchedByAKilledRunIsNotInstalledWithAStagedPackage) {
  const char* fb25 = "/usr/lib/x86_64-linux-gnu/firebird/3.0/";
  Serve("download-manifest.txt", "DOWNLOAD_VERSION=2\r\n");
  Serve("pos-manifest.txt", "POS_VERSION=1.0\n");
  Install("pos", "1.0");
  WriteFile(Station / "db/pr.fdb", "");
  WriteFile(Station / "download-manifest.txt", "DOWNLOAD_VERSION=1\r\n");
  StartStation(2);
  // The second download of the run is the file package's manifest, the POS's the first.
  RunKilledAt<TDecidingInstallThread>(Form->InstallJob(), "GET command successful.", 2, true,
                                      std::string(fb25));

  Serve("pos-manifest.txt", "POS_VERSION=2.0\n");
  ServePackage("pos.zip", "pos", "2.0");
  fs::create_directories(Unpacked());
  fs::copy_file(FAKEPROG_PATH, Unpacked() / "pos");
  WriteFile(Unpacked() / "pos.version", "2.0\n");
  WriteFile(Staging() / ".unpacked", FinishedUnpack("pos.zip", "2.0"));
  StartStation(2);
  TJob* job = Form->POSInstallJob();
  RunJob(job);
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_FALSE(LoggedPart(job, "Downloading new version of")) << "installed from the staging";
  EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "2.0\n");
  EXPECT_EQ(ReadFile(Station / "download-manifest.txt"), "DOWNLOAD_VERSION=1\r\n");
}

// The POS install killed once the POS is closed, and one killed in the middle of the copy: each
// next start puts back what the copy replaced and starts the POS again, and, the run having closed
// the POS in vain, closes nothing again for the same server file; a new file installs whole.
TEST_F(Packages, AnInstallKilledAfterTheCloseAndMidCopyLeavesThePosWholeAndRunning) {
  Install("pos", "1.0");
  WriteFile(Station / "pos.dat", "data of 1.0");
  Serve("pos-manifest.txt", "POS_VERSION=2.0\n");
  ServePackage("pos.zip", "pos", "2.0");
  StartStation(2);
  Launch("pos");
  RunKilledAt<TPOSInstallJobThread>(Form->POSInstallJob(), "Process closed.", 1);
  EXPECT_EQ(ReadFile(Station / "install-relaunch.pending"), "pos\n");
  EXPECT_FALSE(Processes->IsProgramRunning(Station / "pos"));

  // The POS starts again on its previous files, whole.
  const auto wholeOld = [this] {
    EXPECT_EQ(ReadFile(Station / "pos.dat"), "data of 1.0");
    EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "1.0\n");
    EXPECT_FALSE(fs::exists(Station / "pos.zip"));
    EXPECT_TRUE(keptCopies().empty());
  };
  const auto closedInVain = [&](const char* cut) {
    SCOPED_TRACE(cut);
    const int starts = countLines("pos started");
    StartStation(2);
    TJob* job = Form->POSInstallJob();
    job->setThreadFactory([&] {
      return std::make_shared<TCutAt<TPOSInstallJobThread>>("Relaunching POS", 1, wholeOld);
    });
    RunJob(job);
    EXPECT_TRUE(Logged(job, "POS Relaunched successfully.")) << AllLines(job);
    // Its start reported before the next run may close it.
    EXPECT_TRUE(waitFor([&] { return countLines("pos started") > starts; }))
        << AllLines(job) << ReadFile(Report());
    EXPECT_TRUE(
        LoggedPart(job, "the run that closed the POS ended before its files were in place"));
    EXPECT_TRUE(LoggedPart(job, "Nothing is closed for it again before the server's file changes"));
    EXPECT_EQ(countLines("pos closing"), 1) << "the POS is not closed again for the same file";
    wholeOld();
    for (const char* left : {"install-copy.pending", "install-relaunch.pending"})
      EXPECT_FALSE(fs::exists(Station / left)) << left;
    return job;
  };
  closedInVain("killed after the close");

  Touch("pos.zip");
  fs::remove(Report());
  StartStation(2);
  const std::string copyExe = "Copying " + (Unpacked() / "pos").string() + " --> ";
  RunKilledAt<TPOSInstallJobThread>(Form->POSInstallJob(), copyExe, 1);
  EXPECT_EQ(ReadFile(Station / "pos.dat"), "data of 2.0") << "cut mid-copy";
  EXPECT_TRUE(fs::exists(Station / "install-copy.pending"));
  EXPECT_FALSE(Processes->IsProgramRunning(Station / "pos"));
  const TJob* job = closedInVain("killed mid-copy");
  EXPECT_TRUE(LoggedPart(job, "A copy of a package was cut before its end.")) << AllLines(job);

  Touch("pos.zip");
  StartStation(2);
  RunJob(Form->POSInstallJob());
  job = Form->POSInstallJob();
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_TRUE(waitFor([&] { return Processes->IsProgramRunning(Station / "pos"); }));
  EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "2.0\n");
  EXPECT_EQ(ReadFile(Station / "pos.dat"), "data of 2.0");
  EXPECT_TRUE(keptCopies().empty());
  for (const char* left : {"install-copy.pending", "install-relaunch.pending"})
    EXPECT_FALSE(fs::exists(Station / left)) << left;
}

// A disk that lacks the room to unpack a package, or to copy it, holds nothing of it: its staging
// folder goes, zip included, and the same server file is downloaded again only after a wait that
// doubles from 5 minutes, said as an error once for the file; a new file on the server ends the
// wait. Nothing is closed.
TEST_F(Packages, ADiskThatCannotTakeAPackageHoldsNothingOfIt) {
  struct TCase {
    const char* name;
    bool atTheCopy;
    const char* why;
  };
  for (const auto& c : {TCase{"at the unpack", false, " bytes to unpack: they take "},
                        TCase{"at the copy", true, "Copying the package needs "}}) {
    SCOPED_TRACE(c.name);
    Processes->KillAll();
    fs::remove(Report());
    fs::remove(Station / "pos.zip.fetched");
    Install("pos", "1.0");
    Serve("pos-manifest.txt", "POS_VERSION=2.0\n");
    const fs::path original = Station / "pos.dat";
    fs::remove(original);
    std::optional<TImmutableFile> immutable;
    std::error_code ec;
    if (c.atTheCopy) {
      ServePackage("pos.zip", "pos", "2.0");
      // An original as large as the disk that takes no second name: the copy needs it whole.
      WriteFile(original, "");
      fs::resize_file(original, fs::space(Station).capacity, ec);
      if (ec) GTEST_SKIP() << "no sparse file of the disk's size here: " << ec.message();
      immutable.emplace(original);
      if (!immutable->set()) GTEST_SKIP() << "files cannot be made immutable here";
    } else {
      // An entry that declares more than the disk has free, by half of what the disk holds
      // besides: tests running beside this one free space meanwhile.
      const fs::space_info disk = fs::space(Station);
      WriteZip(Remote / "pos.zip",
               {{"pos", ReadFile(FAKEPROG_PATH), kDeflate, 0100755},
                {"pos.version", "2.0\n", kStored},
                {"pos.huge", "x", kDeflate, 0100644,
                 disk.available + (disk.capacity - disk.available) / 2}},
               true);
      fs::permissions(Remote / "pos.zip", fs::perms::all);
    }
    Touch("pos.zip");
    StartStation(2);
    Launch("pos");
    // A space check that let the package go would fail on this limit, not fill the disk.
    const TFileSizeLimit limit(64 << 20);
    const TFetchRecordFile record(Station / "pos.zip.fetched");
    TJob* job = Form->POSInstallJob();

    RunJob(job);
    EXPECT_EQ(job->LastErrorCount, 1) << AllLines(job);
    EXPECT_TRUE(LoggedPart(job, c.why)) << AllLines(job);
    EXPECT_TRUE(LoggedPart(job, "Its download was removed. It is downloaded again after "));
    EXPECT_FALSE(fs::exists(Staging())) << AllLines(job);
    ASSERT_TRUE(record.Read());
    EXPECT_EQ(record.Read()->outcome, TFetchOutcome::NoRoom);
    EXPECT_EQ(record.Read()->wait, 300);

    // Within the wait: nothing fetched, and no error.
    Clock->advance(std::chrono::minutes(4));
    RunJob(job);
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_TRUE(LoggedPart(job, "The disk could not take the package pos.zip of version 2.0 at "))
        << AllLines(job);
    EXPECT_FALSE(LoggedPart(job, "Downloading new version of"));

    // Past it: fetched again, the same shortage said without an error, the wait doubled.
    Clock->advance(std::chrono::minutes(2));
    RunJob(job);
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_TRUE(LoggedPart(job, "Downloading new version of"));
    EXPECT_TRUE(LoggedPart(job, c.why)) << AllLines(job);
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_EQ(record.Read()->wait, 600);
    EXPECT_EQ(countLines("pos closing"), 0);
    EXPECT_TRUE(Messages.Shown.empty());

    // The disk has room, and a new file on the server ends the wait: installed.
    immutable.reset();
    fs::remove(original);
    if (!c.atTheCopy) ServePackage("pos.zip", "pos", "2.0");
    Touch("pos.zip");
    RunJob(job);
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "2.0\n");
    EXPECT_FALSE(fs::exists(Staging()));
    Messages.Shown.clear();
  }
}

// A package refused for a file named as a folder of the program folder is refused only while that
// folder is there: once it is gone, the same server file is fetched and installed.
TEST_F(Packages, ARefusalForAFolderOfTheProgramsHoldsOnlyWhileItIsThere) {
  Install("pos", "1.0");
  Serve("pos-manifest.txt", "POS_VERSION=2.0\n");
  ServePackage("pos.zip", "pos", "2.0");
  fs::create_directories(Station / "pos.dat");
  StartStation(2);
  TJob* job = Form->POSInstallJob();
  RunJob(job);
  EXPECT_TRUE(LoggedPart(job,
                         "it holds a file pos.dat, the name of a folder in the program's "
                         "folder."))
      << AllLines(job);
  RunJob(job);
  EXPECT_TRUE(LoggedPart(job, "The package pos.zip of version 2.0 was refused before"))
      << AllLines(job);
  EXPECT_FALSE(LoggedPart(job, "Downloading new version of"));

  fs::remove(Station / "pos.dat");
  RunJob(job);
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_TRUE(LoggedPart(job, "was refused because pos.dat was a folder in the program's folder."))
      << AllLines(job);
  EXPECT_EQ(ReadFile(VersionFilePath(Station / "pos")), "2.0\n");
  EXPECT_EQ(ReadFile(Station / "pos.dat"), "data of 2.0");
}

}  // namespace
}  // namespace kestrune::test
