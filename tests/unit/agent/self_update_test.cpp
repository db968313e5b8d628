// The agent's self-update and parameter-file download jobs in a main window, against the FTP peer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "agent/kestrune_ini_job.hpp"
#include "agent/kestrune_job.hpp"
#include "agent/manifest.hpp"
#include "agent_station.hpp"
#include "common/text_utils.hpp"
#include "platform/guardian.hpp"
#include "support/elf_image.hpp"
#include "support/fake_clock.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

bool isExecutable(const fs::path& p) { return access(p.c_str(), X_OK) == 0; }

/// Asks its own run to stop as soon as `partial` holds some bytes: a transfer cut off half-way.
template <class TThread>
class TCutOffThread final : public TThread {
 public:
  explicit TCutOffThread(fs::path partial) : FPartial(std::move(partial)) {}
  void NotifyAlive() override {
    std::error_code ec;
    if (fs::file_size(FPartial, ec) > 0 && !ec) this->RequestCancel();
    TThread::NotifyAlive();
  }

 private:
  fs::path FPartial;
};

class SelfUpdate : public TAgentStation {
 protected:
  void SetUp() override {
    TAgentStation::SetUp();
    WriteFile(Exe(), "running agent");
    WriteFile(VersionFilePath(Exe()), "1.2.3.4\n");
    WriteFile(Ini(), "TEST_MODE=Y\nCOMPANY_NAME=Test\nQFCLID=C1\nCASH_ID=0101\n" + ServerParams() +
                         "KESTRUNE_FTP_FOLDER=/" + Tag + "\n");
    StartForm();
  }
  /// Serves the manifest and the agent's executable; gives what was served as the executable.
  std::string serveAgent(const std::string& offered, const std::string& executable) {
    Serve(kKestruneManifest, "KESTRUNE_VERSION=" + offered + "\r\n");
    const std::string agent = executable + std::string(70000, 'n');
    Serve(kKestruneServerExe, agent);
    return agent;
  }
};

TEST_F(SelfUpdate, DownloadsWhenTheVersionDiffersEitherWay) {
  struct TCase {
    const char* offered;
    bool downloads;
  };
  for (const TCase c : {TCase{"1.2.3.5", true}, TCase{"1.2.3.3", true}, TCase{"1.2.3.4", false},
                        TCase{"1.2.3.4.9", false}, TCase{"1.2.3", true}}) {
    SCOPED_TRACE(c.offered);
    WriteFile(NewExecutablePath(Exe()), "previous download");
    const std::string served = serveAgent(c.offered, MakeElfImage({c.offered}));
    TJob* job = Form->KestruneJob();
    RunJob(job);
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_EQ(ReadFile(Exe()), "running agent");
    EXPECT_FALSE(fs::exists(fs::path(Exe()).replace_extension(".dow")));
    if (c.downloads) {
      EXPECT_EQ(ReadFile(NewExecutablePath(Exe())), served);
      EXPECT_TRUE(isExecutable(NewExecutablePath(Exe())));
      EXPECT_TRUE(Logged(job, "Manifest indicate a different version (" + std::string(c.offered) +
                                  ") is available to replace actual version (1.2.3.4)"));
      EXPECT_TRUE(Logged(job,
                         "New version of Kestrune downloaded successfully. The Kestrune "
                         "Guardian will do the rest (quit, replace, restart)."));
    } else {
      EXPECT_EQ(ReadFile(NewExecutablePath(Exe())), "previous download");
      EXPECT_TRUE(Logged(job, "Verification Completed. No need to download the agent."));
    }
  }
}

// A downloaded agent the guardian could not use is refused, and so is the version the guardian put
// back; neither is downloaded again until the server's manifest or file changes.
TEST_F(SelfUpdate, UnusableAgentIsRefusedUntilTheManifestOrTheFileChanges) {
  struct TCase {
    const char* name;
    std::string served;
    bool failedBefore;
    const char* error;
  };
  const TCase cases[] = {
      {"another version", MakeElfImage({"9.9"}), false,
       "carries the version \"9.9\", the manifest \"2.0\""},
      {"no executable", "#!/bin/sh\n", false, "it is no executable of this machine."},
      {"another machine", MakeElfImage({"2.0", EM_AARCH64}), false,
       "it is no executable of this machine."},
      {"put back by the guardian", MakeElfImage({"2.0"}), true,
       "Kestrune 2.0 was put back by the guardian"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Station / kKestruneFetchRecord);
    if (c.failedBefore) WriteFile(FailedExecutablePath(Exe()), MakeElfImage({"2.0"}));
    serveAgent("2.0", c.served);
    TJob* job = Form->KestruneJob();
    RunJob(job);
    EXPECT_GT(job->LastErrorCount, 0);
    EXPECT_TRUE(LoggedPart(job, c.error)) << AllLines(job);
    EXPECT_TRUE(LoggedPart(
        job, "It is not downloaded again until the manifest or the server's file changes."));
    EXPECT_FALSE(fs::exists(NewExecutablePath(Exe())));
    EXPECT_FALSE(fs::exists(fs::path(Exe()).replace_extension(".dow")));
    EXPECT_FALSE(fs::exists(FailedExecutablePath(Exe())));

    RunJob(job);
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_TRUE(LoggedPart(job, "The Kestrune of this manifest and server file was refused before"))
        << AllLines(job);
    EXPECT_FALSE(LoggedPart(job, "Downloading \"Kestrune\""));

    // The same manifest over a file uploaded again (the same bytes for the agent put back).
    std::string good = serveAgent("2.0", MakeElfImage({"2.0"}));
    fs::last_write_time(Remote / kKestruneServerExe,
                        fs::file_time_type::clock::now() + std::chrono::minutes(1));
    RunJob(job);
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_EQ(ReadFile(NewExecutablePath(Exe())), good);
    fs::remove(NewExecutablePath(Exe()));

    good = serveAgent("2.1", MakeElfImage({"2.1"}));
    RunJob(job);
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_EQ(ReadFile(NewExecutablePath(Exe())), good);
    fs::remove(NewExecutablePath(Exe()));
  }
}

// An agent cut short at the size the server gives is the server's file as it stands (an upload
// cut off): refused until the server's file or the manifest changes, when the completed upload is
// fetched.
TEST_F(SelfUpdate, AnAgentCutShortOnTheServerIsRefusedUntilItsUploadCompletes) {
  const std::string whole = MakeElfImage({"2.0"});
  Serve(kKestruneManifest, "KESTRUNE_VERSION=2.0\r\n");
  Serve(kKestruneServerExe, whole.substr(0, whole.size() / 2));
  TJob* job = Form->KestruneJob();
  for (int run = 0; run < 2; ++run) {
    RunJob(job);
    EXPECT_EQ(job->LastErrorCount > 0, run == 0) << AllLines(job);
    EXPECT_TRUE(LoggedPart(job, run == 0 ? "is cut short. The server holds it so. It is not "
                                           "downloaded again until the manifest or the server's "
                                           "file changes."
                                         : "was refused before"))
        << AllLines(job);
    EXPECT_EQ(LoggedPart(job, "Downloading \"Kestrune\""), run == 0);
    EXPECT_FALSE(fs::exists(NewExecutablePath(Exe())));
    EXPECT_FALSE(fs::exists(fs::path(Exe()).replace_extension(".dow")));
  }

  Serve(kKestruneServerExe, whole);
  RunJob(job);
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_EQ(ReadFile(NewExecutablePath(Exe())), whole);
}

// A file the check cannot replace (a folder at the name of the download or of the manifest) asks
// for the agent's restart once: the agent the restart started meets it again and logs the error,
// without asking again, until the file has been replaced; a later failure asks once again.
TEST_F(SelfUpdate, AFileThatCannotBeReplacedAsksForOneRestart) {
  serveAgent("2.0", MakeElfImage({"2.0"}));
  for (const fs::path& blocked :
       {fs::path(Exe()).replace_extension(".dow"), Station / kKestruneManifest}) {
    SCOPED_TRACE(blocked.filename().string());
    for (int time = 0; time < 2; ++time) {
      fs::remove_all(NewExecutablePath(Exe()));
      fs::remove_all(blocked);
      fs::create_directories(blocked / "in-use");
      for (int run = 0; run < 2; ++run) {
        // The agent the restart started.
        if (Form->quitRequested()) StartForm();
        TJob* job = Form->KestruneJob();
        RunJob(job);
        EXPECT_GT(job->LastErrorCount, 0);
        EXPECT_EQ(Logged(job, "Probable self-hook. Requesting Kestrune restart..."), run == 0)
            << AllLines(job);
        EXPECT_EQ(Form->quitRequested(), run == 0);
        EXPECT_EQ(LoggedPart(job, "still cannot be replaced after the restart asked for it."),
                  run == 1)
            << AllLines(job);
      }
      fs::remove_all(blocked);
      StartForm();
      TJob* job = Form->KestruneJob();
      RunJob(job);
      EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
      EXPECT_TRUE(fs::exists(NewExecutablePath(Exe())));
      EXPECT_FALSE(fs::exists(Station / "self-hook-restart.pending"));
    }
  }
}

// An agent larger than the disk can take beside the space kept free is not downloaded: the
// station's fault, which refuses nothing; the next check looks again.
TEST_F(SelfUpdate, AnAgentThatCannotFitTheDiskIsNotDownloaded) {
  Serve(kKestruneManifest, "KESTRUNE_VERSION=2.0\r\n");
  WriteFile(Remote / kKestruneServerExe, "");
  const auto size = fs::space(Station).capacity;
  std::error_code ec;
  fs::resize_file(Remote / kKestruneServerExe, size, ec);
  if (ec) GTEST_SKIP() << "no sparse file of the disk's size here: " << ec.message();
  fs::permissions(Remote / kKestruneServerExe, fs::perms::all);
  const TFileSizeLimit limit(64 << 20);
  TJob* job = Form->KestruneJob();
  for (int run = 0; run < 2; ++run) {
    RunJob(job);
    EXPECT_GT(job->LastErrorCount, 0);
    EXPECT_TRUE(LoggedPart(job, "Downloading Kestrune needs " + std::to_string(size) + " bytes; " +
                                    Station.string() + " has "))
        << AllLines(job);
    EXPECT_TRUE(LoggedPart(job, "must stay free. Nothing is downloaded until the disk has room."));
    EXPECT_FALSE(LoggedPart(job, "Downloading \"Kestrune\""));
    EXPECT_FALSE(LoggedPart(job, "was refused before"));
    EXPECT_FALSE(fs::exists(fs::path(Exe()).replace_extension(".dow")));
    EXPECT_FALSE(fs::exists(NewExecutablePath(Exe())));
  }
  const std::string agent = serveAgent("2.0", MakeElfImage({"2.0"}));
  RunJob(job);
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_EQ(ReadFile(NewExecutablePath(Exe())), agent);
}

TEST_F(SelfUpdate, CutOffDownloadLeavesTheAgentItsNewFileAndParameters) {
  Serve(kKestruneServerExe, std::string(24 << 20, 'b'));
  Serve(kKestruneManifest, "KESTRUNE_VERSION=2.0\n");
  WriteFile(NewExecutablePath(Exe()), "previous download");
  const std::string params = ReadFile(Ini());
  TJob* job = Form->KestruneJob();
  const fs::path dow = fs::path(Exe()).replace_extension(".dow");
  job->setThreadFactory([dow] { return std::make_shared<TCutOffThread<TKestruneJobThread>>(dow); });
  RunJob(job);
  EXPECT_GT(job->LastErrorCount, 0);
  EXPECT_TRUE(LoggedPart(job, "General error in job \"Kestrune Version Check\" : \n"))
      << AllLines(job);
  EXPECT_EQ(ReadFile(Exe()), "running agent");
  EXPECT_EQ(ReadFile(NewExecutablePath(Exe())), "previous download");
  EXPECT_FALSE(fs::exists(dow));
  EXPECT_EQ(ReadFile(Ini()), params);
}

TEST_F(SelfUpdate, MissingManifestVersionFailsWithoutDownload) {
  Serve(kKestruneManifest, "OTHER=1\n");
  TJob* job = Form->KestruneJob();
  RunJob(job);
  EXPECT_GT(job->LastErrorCount, 0);
  EXPECT_TRUE(LoggedPart(job, "holds no KESTRUNE_VERSION.")) << AllLines(job);
  EXPECT_FALSE(fs::exists(NewExecutablePath(Exe())));
}

class IniDownload : public TAgentStation {
 protected:
  void SetUp() override {
    TAgentStation::SetUp();
    WriteFile(Exe(), "running agent");
    // The parameter-file server folder is "/<QFCLID>": the test's own folder on the peer.
    Params = "TEST_MODE=Y\nQFCLID=" + Tag + "\nINI_FTP_HOST=" + Env("KESTRUNE_FTP_HOST") +
             "\nINI_FTP_PORT=" + Env("KESTRUNE_FTP_PYFTPD_PORT") +
             "\nINI_FTP_USER=" + Env("KESTRUNE_FTP_USER") +
             "\nINI_FTP_PWD=" + Env("KESTRUNE_FTP_PASSWORD") + "\n";
  }
  std::string Params;
};

TEST_F(IniDownload, RestartsOnlyWhenTheServersFileChanged) {
  struct TCase {
    const char* name;
    std::string server;
    bool restarts;
  };
  WriteFile(Ini(), "CASH_ID=0101\n" + Params);
  StartForm();
  // The start-up wrote the station's file back with its defaults: it never equals the server's.
  const std::string shared = "CASH_ID=9999\n" + Params;
  std::string otherCashId = shared;
  otherCashId.replace(0, 12, "CASH_ID=0999");
  // In order: nothing fetched before, the same file again, another cash id only, a new line.
  for (const auto& c : {TCase{"first fetch", shared, true}, TCase{"same file", shared, false},
                        TCase{"cash id only", otherCashId, false},
                        TCase{"new line", otherCashId + "NEW_KEY=1\n", true}}) {
    SCOPED_TRACE(c.name);
    // The agent a restart started.
    if (Form->quitRequested()) StartForm();
    const std::string local = ReadFile(Ini());
    fs::remove(NewExecutablePath(Exe()));
    Serve(kKestruneIniName, c.server);
    TJob* job = Form->KestruneIniJob();
    RunJob(job);
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_EQ(ReadFile(Ini()), c.restarts ? c.server : local);
    EXPECT_EQ(ReadFile(Station / kIniFetchFolder / kKestruneIniName), c.server);
    EXPECT_EQ(fs::exists(NewExecutablePath(Exe())), c.restarts);
    EXPECT_EQ(Logged(job, "New parameters detected! Requesting Kestrune restart..."), c.restarts);
    EXPECT_EQ(Logged(job, "Waiting Kestrune Guard to restart the agent."), c.restarts);
    EXPECT_EQ(Form->quitRequested(), c.restarts);
    if (c.restarts) {
      EXPECT_EQ(ReadFile(NewExecutablePath(Exe())), "running agent");
    }
  }
}

TEST_F(IniDownload, FileHoldingTheHeadOfficeAddressIsNotFetched) {
  WriteFile(Ini(), Params + "WS_HO=http://ho.local/api\n");
  Serve(kKestruneIniName, Params + "WS_HO=http://ho.example/api\n");
  StartForm();
  const std::string before = ReadFile(Ini());
  TJob* job = Form->KestruneIniJob();
  RunJob(job);
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_TRUE(
      Logged(job, "Kestrune.ini already exists and contains WS_HO setting. Preserving it."));
  EXPECT_FALSE(Logged(job, "Download of Kestrune.ini"));
  EXPECT_EQ(ReadFile(Ini()), before);
  EXPECT_FALSE(fs::exists(NewExecutablePath(Exe())));
}

TEST_F(IniDownload, NoServerConfiguredIsAClearError) {
  WriteFile(Ini(), "TEST_MODE=Y\nQFCLID=" + Tag + "\n");
  StartForm();
  const std::string before = ReadFile(Ini());
  TJob* job = Form->KestruneIniJob();
  RunJob(job);
  EXPECT_GT(job->LastErrorCount, 0);
  EXPECT_TRUE(LoggedPart(job, "No parameter-file server is configured (INI_FTP_HOST is empty)"))
      << AllLines(job);
  EXPECT_EQ(ReadFile(Ini()), before);
  EXPECT_FALSE(fs::exists(NewExecutablePath(Exe())));
}

// A download cut off, or one past a parameter file's bound (a manifest's), changes nothing.
TEST_F(IniDownload, CutOffOrOversizedDownloadKeepsTheParameterFile) {
  struct TCase {
    const char* name;
    std::size_t padding;
    bool cutOff;
  };
  WriteFile(Ini(), Params);
  StartForm();
  const std::string before = ReadFile(Ini());
  // The cut-off case last: it keeps its cutting thread.
  for (const TCase& c :
       {TCase{"past its bound", 24 << 20, false}, TCase{"cut off", 60 << 10, true}}) {
    SCOPED_TRACE(c.name);
    Serve(kKestruneIniName, Params + std::string(c.padding, '#'));
    TJob* job = Form->KestruneIniJob();
    const fs::path part = Station / kIniFetchFolder / kIniIncomingFolder / "Kestrune.ini.part";
    if (c.cutOff) {
      job->setThreadFactory(
          [part] { return std::make_shared<TCutOffThread<TKestruneIniJobThread>>(part); });
    }
    RunJob(job);
    EXPECT_GT(job->LastErrorCount, 0);
    EXPECT_EQ(LoggedPart(job, "Kestrune.ini holds more than the 65536 bytes such a file may"),
              !c.cutOff)
        << AllLines(job);
    EXPECT_EQ(ReadFile(Ini()), before);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(Station / kIniFetchFolder / kIniIncomingFolder / kKestruneIniName));
    EXPECT_FALSE(fs::exists(NewExecutablePath(Exe())));
  }
}

// The server's file need not carry the parameter-file server's keys: the station keeps its own,
// so its next start can fetch again; one that names the station's own server (host and port) but
// no account keeps the station's account. One that names another server is installed with that
// server's keys as they are (a key left to its default included): one server's host never goes
// with another's port or account, in the installed file or in the identity the next start keeps.
TEST_F(IniDownload, TheInstalledFileHoldsOneServersKeys) {
  struct TCase {
    const char* name;
    std::string serverKeys;
    const char* newKey;
    bool stationsKeys;  // else exactly the server's
  };
  const TCase cases[] = {
      {"keys missing", "", "1", true},
      {"keys empty", "INI_FTP_HOST=\nINI_FTP_PORT=\nINI_FTP_USER=\nINI_FTP_PWD=\n", "2", true},
      {"a port without a host", "INI_FTP_PORT=2121\n", "3", true},
      {"another server on its defaults", "INI_FTP_HOST=new.example\n", "4", false},
      {"the station's server without an account",
       "INI_FTP_HOST=" + Env("KESTRUNE_FTP_HOST") +
           "\nINI_FTP_PORT=" + Env("KESTRUNE_FTP_PYFTPD_PORT") + "\nINI_FTP_USER=\n",
       "5", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Ini(), Params);
    fs::remove_all(Station / kIniFetchFolder);
    fs::remove(NewExecutablePath(Exe()));
    const std::string server =
        "QFCLID=" + Tag + "\n" + c.serverKeys + "TEST_MODE=Y\nNEW_KEY=" + c.newKey + "\n";
    Serve(kKestruneIniName, server);
    StartForm();
    RunJob(Form->KestruneIniJob());
    EXPECT_EQ(Form->KestruneIniJob()->LastErrorCount, 0) << AllLines(Form->KestruneIniJob());
    ASSERT_TRUE(fs::exists(NewExecutablePath(Exe())));
    const auto installed = ReadFileLines(Ini());
    EXPECT_EQ(NameValue(installed, "NEW_KEY"), c.newKey);
    EXPECT_EQ(ReadFile(Station / kIniFetchFolder / kKestruneIniName), server);
    if (!c.stationsKeys) {
      // The agent the restart starts keeps the new server's set, its defaults included.
      StartForm();
      const auto identity = ReadFileLines(Station / "Kestrune.identity");
      for (const auto& lines : {installed, identity}) {
        EXPECT_EQ(NameValue(lines, "INI_FTP_HOST"), "new.example");
        for (const char* key : {"INI_FTP_PORT", "INI_FTP_USER", "INI_FTP_PWD"})
          EXPECT_EQ(IndexOfName(lines, key), -1) << key;
      }
      continue;
    }
    EXPECT_EQ(NameValue(installed, "INI_FTP_HOST"), Env("KESTRUNE_FTP_HOST"));
    EXPECT_EQ(NameValue(installed, "INI_FTP_PORT"), Env("KESTRUNE_FTP_PYFTPD_PORT"));
    EXPECT_EQ(NameValue(installed, "INI_FTP_USER"), Env("KESTRUNE_FTP_USER"));
    EXPECT_EQ(NameValue(installed, "INI_FTP_PWD"), Env("KESTRUNE_FTP_PASSWORD"));

    // The restarted agent keeps the station's account, reaches the server again and finds nothing
    // new.
    fs::remove(NewExecutablePath(Exe()));
    StartForm();
    const auto identity = ReadFileLines(Station / "Kestrune.identity");
    EXPECT_EQ(NameValue(identity, "INI_FTP_USER"), Env("KESTRUNE_FTP_USER"));
    EXPECT_EQ(NameValue(identity, "INI_FTP_PWD"), Env("KESTRUNE_FTP_PASSWORD"));
    RunJob(Form->KestruneIniJob());
    EXPECT_EQ(Form->KestruneIniJob()->LastErrorCount, 0) << AllLines(Form->KestruneIniJob());
    EXPECT_TRUE(Logged(Form->KestruneIniJob(), "GET command successful."));
    EXPECT_FALSE(fs::exists(NewExecutablePath(Exe())));
  }
}

// The keys a station's file holds from a server's file that names no server: the station's set
// whole, a key it leaves to its default present in no line, however often the server's file
// gives it. One that names the station's own server (the same host, the same port, none being 21)
// takes the station's values for the keys it leaves empty, its account (user and password) only
// whole and only when it gives neither; one that names another server, another port of the same
// host included, stays as it is.
TEST(IniServerKeys, AFileKeepsItsKeysAsTheyAreOnlyWhenItNamesAnotherServer) {
  struct TCase {
    const char* name;
    const char* fetched;
    const char* own;
    const char* installed;
  };
  const TCase cases[] = {
      {"a file naming a server stays as it is",
       "A=1\nINI_FTP_HOST=new\nINI_FTP_PORT=1\nINI_FTP_PORT=2", "INI_FTP_HOST=old\nINI_FTP_PORT=21",
       "A=1\nINI_FTP_HOST=new\nINI_FTP_PORT=1\nINI_FTP_PORT=2"},
      {"the station's keys in place of the server's", "INI_FTP_PORT=2121\nA=1\nINI_FTP_USER=u",
       "INI_FTP_HOST=old\nINI_FTP_PORT=21\nINI_FTP_USER=me\nINI_FTP_PWD=p",
       "INI_FTP_PORT=21\nA=1\nINI_FTP_USER=me\nINI_FTP_HOST=old\nINI_FTP_PWD=p"},
      {"a port the station leaves to its default", "A=1\nINI_FTP_PORT=2121",
       "INI_FTP_HOST=old\nINI_FTP_PORT=", "A=1\nINI_FTP_HOST=old"},
      {"a key given twice", "INI_FTP_HOST=\nINI_FTP_PORT=2121\nA=1\nini_ftp_port=2122",
       "INI_FTP_HOST=old", "INI_FTP_HOST=old\nA=1"},
      {"a key given twice the station has", "INI_FTP_PORT=2121\nA=1\nINI_FTP_PORT=2122",
       "INI_FTP_HOST=old\nINI_FTP_PORT=21", "INI_FTP_PORT=21\nA=1\nINI_FTP_HOST=old"},
      {"the station's server without an account", "A=1\nINI_FTP_HOST=h\nINI_FTP_PORT=2121",
       "INI_FTP_HOST=h\nINI_FTP_PORT=2121\nINI_FTP_USER=me\nINI_FTP_PWD=p",
       "A=1\nINI_FTP_HOST=h\nINI_FTP_PORT=2121\nINI_FTP_USER=me\nINI_FTP_PWD=p"},
      {"the station's server in capitals, its account left empty",
       "INI_FTP_HOST=H\nINI_FTP_USER=\nA=1", "INI_FTP_HOST=h\nINI_FTP_USER=me\nINI_FTP_PWD=p",
       "INI_FTP_HOST=H\nINI_FTP_USER=me\nA=1\nINI_FTP_PWD=p"},
      {"the station's server with a user of its own", "INI_FTP_HOST=h\nINI_FTP_USER=other",
       "INI_FTP_HOST=h\nINI_FTP_USER=me\nINI_FTP_PWD=p", "INI_FTP_HOST=h\nINI_FTP_USER=other"},
      {"the station's server with a password for the default user",
       "INI_FTP_HOST=h\nINI_FTP_USER=\nINI_FTP_PWD=new",
       "INI_FTP_HOST=h\nINI_FTP_USER=me\nINI_FTP_PWD=p",
       "INI_FTP_HOST=h\nINI_FTP_USER=\nINI_FTP_PWD=new"},
      {"the station's server with an account of its own",
       "INI_FTP_HOST=h\nINI_FTP_USER=other\nINI_FTP_PWD=q",
       "INI_FTP_HOST=h\nINI_FTP_USER=me\nINI_FTP_PWD=p",
       "INI_FTP_HOST=h\nINI_FTP_USER=other\nINI_FTP_PWD=q"},
      {"the station's server, the station with a user only", "INI_FTP_HOST=h",
       "INI_FTP_HOST=h\nINI_FTP_USER=me", "INI_FTP_HOST=h\nINI_FTP_USER=me"},
      {"the station's server with the default port written out", "INI_FTP_HOST=h\nINI_FTP_PORT=21",
       "INI_FTP_HOST=h\nINI_FTP_USER=me", "INI_FTP_HOST=h\nINI_FTP_PORT=21\nINI_FTP_USER=me"},
      {"another port of the station's host", "INI_FTP_HOST=h\nINI_FTP_PORT=2121",
       "INI_FTP_HOST=h\nINI_FTP_USER=me", "INI_FTP_HOST=h\nINI_FTP_PORT=2121"},
      {"another host", "INI_FTP_HOST=new\nINI_FTP_PORT=2121",
       "INI_FTP_HOST=h\nINI_FTP_PORT=2121\nINI_FTP_USER=me", "INI_FTP_HOST=new\nINI_FTP_PORT=2121"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithOneServersKeys(TextLines(c.fetched), TextLines(c.own)), TextLines(c.installed));
  }
}

// A station whose usable file lacks the head office's address takes the server's file that holds
// it, also when that is the file fetched last (the station's file lost the line since): once
// installed, it is preserved. A server's file whose address is empty changes nothing.
TEST_F(IniDownload, AStationFileWithoutTheHeadOfficeAddressTakesTheServersFileThatHoldsIt) {
  struct TCase {
    const char* name;
    const char* address;
    bool installs;
  };
  for (const TCase& c : {TCase{"an address", "WS_HO=http://ho.example/api\n", true},
                         TCase{"an empty address", "WS_HO=\n", false}}) {
    SCOPED_TRACE(c.name);
    const std::string server = Params + c.address + "NEW_KEY=1\n";
    Serve(kKestruneIniName, server);
    fs::create_directories(Station / kIniFetchFolder);
    WriteFile(Station / kIniFetchFolder / kKestruneIniName, server);
    WriteFile(Ini(), Params + "NEW_KEY=1\n");
    fs::remove(NewExecutablePath(Exe()));
    StartForm();
    const std::string before = ReadFile(Ini());
    TJob* job = Form->KestruneIniJob();
    RunJob(job);
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_TRUE(Logged(job, "GET command successful.")) << AllLines(job);
    EXPECT_EQ(Logged(job, "New parameters detected! Requesting Kestrune restart..."), c.installs);
    EXPECT_EQ(Form->quitRequested(), c.installs);
    EXPECT_EQ(ReadFile(Ini()), c.installs ? server : before);
    EXPECT_EQ(ReadFile(Station / kIniFetchFolder / kKestruneIniName), server);
    if (!c.installs) continue;
    // The agent the restart starts runs on the head office's address and keeps the file.
    StartForm();
    EXPECT_EQ(Form->params().hoApiUrl(), "http://ho.example/api");
    RunJob(Form->KestruneIniJob());
    EXPECT_TRUE(Logged(Form->KestruneIniJob(),
                       "Kestrune.ini already exists and contains WS_HO setting. Preserving it."));
    EXPECT_FALSE(Form->quitRequested());
  }
}

// The head office clears WS_HO (a publication with an empty value, which asks for a restart) while
// the server's file, the one fetched last, still gives it: the agent the restart starts puts it
// back once, not at every restart the clearing asks for, which would cost a download and two
// restarts a cycle for good. A changed server's file is installed and may repair once again.
TEST_F(IniDownload, AnAddressTheHeadOfficeClearedIsPutBackOnceForEachServersFile) {
  struct TStep {
    const char* name;
    const char* serverKey;  // a line the server's file gains
    bool installs;
  };
  const std::string server = Params + "WS_HO=http://ho.example/api\n";
  Serve(kKestruneIniName, server);
  fs::create_directories(Station / kIniFetchFolder);
  WriteFile(Station / kIniFetchFolder / kKestruneIniName, server);
  WriteFile(Ini(), server);
  const auto restart = [&] {
    fs::remove(NewExecutablePath(Exe()));
    StartForm();
  };
  restart();
  for (const TStep& step : {TStep{"cleared: put back", "", true},
                            TStep{"cleared again: left so", "", false},
                            TStep{"a later run", "", false},
                            TStep{"a changed server's file", "NEW_KEY=1\n", true},
                            TStep{"cleared after it: put back", "", true},
                            TStep{"cleared again after it", "", false}}) {
    SCOPED_TRACE(step.name);
    if (Form->quitRequested()) restart();
    if (step.serverKey[0] != '\0') {
      Serve(kKestruneIniName, server + step.serverKey);
    } else if (!Form->params().ApplyAndWriteParams({"WS_HO="}).changes.empty()) {
      // The pull applied the publication: the line is gone, and the agent restarts.
      ASSERT_EQ(ReadFile(Ini()).find("WS_HO"), std::string::npos);
      restart();
    }
    TJob* job = Form->KestruneIniJob();
    RunJob(job);
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_TRUE(Logged(job, "GET command successful.")) << AllLines(job);
    EXPECT_EQ(Logged(job, "New parameters detected! Requesting Kestrune restart..."),
              step.installs);
    EXPECT_EQ(fs::exists(NewExecutablePath(Exe())), step.installs);
    EXPECT_EQ(ReadFile(Ini()).find("WS_HO=http://ho.example/api\n") != std::string::npos,
              step.installs);
    EXPECT_FALSE(fs::exists(Station / kIniFetchFolder / kIniIncomingFolder / kKestruneIniName));
  }
}

// A parameter file the start found unusable (a cut write left only NULs) is the one the download
// repairs: the agent runs on the kept copy's parameter-file server, and the server's file is
// installed even when it is the one fetched last.
TEST_F(IniDownload, AnUnusableParameterFileIsRepairedFromTheServer) {
  fs::create_directories(Station / kIniFetchFolder);
  WriteFile(Station / kIniFetchFolder / kKestruneIniName, Params);
  Serve(kKestruneIniName, Params);
  WriteFile(Ini(), std::string(64, '\0'));
  WriteFile(Station / "Kestrune.identity", "QFCLID=" + Tag + "\nCASH_ID=0101\n");
  StartForm();
  // The start kept the file as it found it, for someone to look at.
  ASSERT_EQ(ReadFile(Ini()), std::string(64, '\0'));
  TJob* job = Form->KestruneIniJob();
  // Without TEST_MODE the start scheduled the other jobs: they have no part in this test.
  for (const auto& other : Form->Jobs())
    if (other.get() != job) other->ScheduleAt(Now() + 1.0);
  RunJob(job);
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_EQ(ReadFile(Ini()), Params);
  EXPECT_TRUE(Logged(job, "New parameters detected! Requesting Kestrune restart..."));
  EXPECT_TRUE(Form->quitRequested());
}

// A station whose server's file lacks the parameter-file server's keys (INI_FTP_*) installs it
// with its own, and its parameter file is then overwritten with a line that holds no parameter,
// or lost. The identity file kept the station's keys: the next start reaches the server, installs
// the server's file with them and tries again within minutes, never a day later; the agent the
// restart starts runs on the whole file (FTP_HOST included) again.
TEST_F(IniDownload, AFileBrokenOrLostAfterAServerFileWithoutTheServerKeysIsRepaired) {
  const std::string server =
      "QFCLID=" + Tag + "\nTEST_MODE=Y\nWS_HO=http://ho.example/api\n" + ServerParams();
  Serve(kKestruneIniName, server);
  WriteFile(Ini(), "CASH_ID=0101\n" + Params);
  StartForm();
  RunJob(Form->KestruneIniJob());
  ASSERT_TRUE(Form->quitRequested()) << AllLines(Form->KestruneIniJob());
  StartForm();  // the agent the restart started
  ASSERT_EQ(Form->params().getValue("FTP_HOST"), Env("KESTRUNE_FTP_HOST"));
  struct TCase {
    const char* name;
    std::optional<std::string> ini;  // none: the file is lost
  };
  for (const TCase& c :
       {TCase{"a line without a parameter", "not a parameter\n"}, TCase{"lost", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    if (c.ini)
      WriteFile(Ini(), *c.ini);
    else
      fs::remove(Ini());
    fs::remove(NewExecutablePath(Exe()));
    StartForm();
    TJob* job = Form->KestruneIniJob();
    // Without the file's TEST_MODE the start scheduled the other jobs: they have no part here.
    for (const auto& other : Form->Jobs())
      if (other.get() != job) other->ScheduleAt(Now() + 1.0);
    RunJob(job);
    EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
    EXPECT_TRUE(Logged(job, "New parameters detected! Requesting Kestrune restart..."));
    EXPECT_GT(job->SecondsToNextRun(), 0.0);
    EXPECT_LE(job->SecondsToNextRun(), 300.0);
    const auto installed = ReadFileLines(Ini());
    EXPECT_EQ(NameValue(installed, "WS_HO"), "http://ho.example/api");
    EXPECT_EQ(NameValue(installed, "INI_FTP_HOST"), Env("KESTRUNE_FTP_HOST"));
    EXPECT_EQ(NameValue(installed, "INI_FTP_PORT"), Env("KESTRUNE_FTP_PYFTPD_PORT"));
    EXPECT_EQ(NameValue(installed, "INI_FTP_USER"), Env("KESTRUNE_FTP_USER"));
    EXPECT_EQ(NameValue(installed, "INI_FTP_PWD"), Env("KESTRUNE_FTP_PASSWORD"));
    StartForm();
    // The restarted agent runs on the whole installed file.
    EXPECT_EQ(Form->params().getValue("FTP_HOST"), Env("KESTRUNE_FTP_HOST"));
  }
}

// Only a server not reached (or a transfer that failed) is tried again within 5 minutes: the
// station runs on its defaults meanwhile (a router still booting after a power cut). A run that
// brings nothing new, or meets a cause a retry cannot change (the server has no such file, refuses
// the login, or holds a file past its bound), waits twice as long as the one before, up to the
// daily run, and writes nothing the run before wrote: the kept copy stays as it is. A file that
// holds the head office's address is looked at again a day later.
TEST_F(IniDownload, OnlyAServerNotReachedIsTriedAgainWithinMinutes) {
  struct TCase {
    const char* name;
    bool fails;
    bool tries;
    int firstWait;
    bool backsOff;                   // the wait doubles at each run in a row
    std::optional<std::string> ini;  // none: a folder stands at its name
    std::string identity = "";       // the identity file's text
    std::string served = "";         // the server's file, when not the usual one
    std::string said = "";           // a part of the run's log that tells the cause
  };
  const std::string server = Params + "NEW_KEY=1\n";
  const std::string serverKeys = Params.substr(Params.find("INI_FTP_HOST="));
  const std::string clientId = "TEST_MODE=Y\nQFCLID=" + Tag + "\n";
  const TCase cases[] = {
      {"server not reachable", true, true, 300, false,
       clientId + "INI_FTP_HOST=127.0.0.1\nINI_FTP_PORT=1\n"},
      {"nothing new on the server", false, true, 300, true, Params},
      {"no server configured", true, false, 300, true, clientId},
      {"no client id", true, false, 300, true, "TEST_MODE=Y\n" + serverKeys},
      {"no file on the server", true, true, 300, true,
       "TEST_MODE=Y\nQFCLID=" + Tag + "none\n" + serverKeys},
      {"a login refused", true, true, 300, true,
       clientId + serverKeys.substr(0, serverKeys.find("INI_FTP_PWD=")) + "INI_FTP_PWD=wrong\n", "",
       "", "(server reply 530)"},
      {"a file past its bound on the server", true, true, 300, true, Params, "",
       server + std::string(kMaxParameterFileBytes, '#'), "holds more than the 65536 bytes"},
      {"a folder at the file's name", true, true, 300, true, std::nullopt,
       "QFCLID=" + Tag + "\n" + serverKeys},
      {"the head office's address held", false, false, 86400, false,
       Params + "WS_HO=http://ho.local/api\n"},
  };
  const fs::path kept = Station / kIniFetchFolder / kKestruneIniName;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(kKestruneIniName, c.served.empty() ? server : c.served);
    fs::remove_all(Ini());
    if (c.ini) {
      WriteFile(Ini(), *c.ini);
    } else {
      fs::create_directories(Ini());
      WriteFile(Ini() / "in the way", "");
    }
    WriteFile(Station / "Kestrune.identity", c.identity);
    fs::create_directories(kept.parent_path());
    WriteFile(kept, server);
    struct stat keptBefore {};
    ASSERT_EQ(stat(kept.c_str(), &keptBefore), 0);
    StartForm();
    TJob* job = Form->KestruneIniJob();
    for (const auto& other : Form->Jobs())
      if (other.get() != job) other->ScheduleAt(Now() + 1.0);
    for (int run = 0; run < 3; ++run) {
      const int wait = c.backsOff ? c.firstWait << run : c.firstWait;
      RunJob(job);
      EXPECT_EQ(job->LastErrorCount > 0, c.fails) << AllLines(job);
      EXPECT_EQ(Logged(job, "Download of Kestrune.ini"), c.tries) << AllLines(job);
      EXPECT_TRUE(c.said.empty() || LoggedPart(job, c.said)) << AllLines(job);
      EXPECT_FALSE(Logged(job, "New parameters detected! Requesting Kestrune restart..."));
      EXPECT_LE(job->SecondsToNextRun(), wait) << AllLines(job);
      EXPECT_GT(job->SecondsToNextRun(), wait - 100);
    }
    struct stat keptAfter {};
    ASSERT_EQ(stat(kept.c_str(), &keptAfter), 0);
    EXPECT_EQ(keptAfter.st_ino, keptBefore.st_ino) << "the kept copy was written again";
    EXPECT_FALSE(Form->quitRequested());
  }
}

// A run that installed the server's file leaves it to the agent's restart. While that is pending
// (no guardian stays up), the next runs judge the file as it is now and install nothing again; a
// guardian that cannot be started is said once, not at every run; a file changed on the server is
// still taken at the next try.
TEST_F(IniDownload, WhileItsRestartIsPendingAnInstalledFileIsNotInstalledAgain) {
  // The steady clock stands still: however long the runs take, the restart stays within the time
  // the agent gives a guardian, after which it would start itself again. Each tick tries that
  // restart (a look through the machine's processes and a program start), which on a loaded
  // machine takes long: the window ticks once a second, as its timer does.
  const FakeClock clock(std::chrono::system_clock::now());
  Serve(kKestruneIniName, Params + "NEW_KEY=1\n");
  WriteFile(Ini(), std::string(64, '\0'));
  WriteFile(Station / "Kestrune.identity", Params);
  Processes->GuardianGone();
  StartForm();
  // The start kept the file as it found it, for someone to look at.
  ASSERT_EQ(ReadFile(Ini()), std::string(64, '\0'));
  TJob* job = Form->KestruneIniJob();
  // Without TEST_MODE the start scheduled the other jobs: they have no part in this test.
  for (const auto& other : Form->Jobs())
    if (other.get() != job) other->ScheduleAt(Now() + 1.0);
  const std::string guardianFailed =
      "Could not start the Kestrune Guardian. Win32 error code: 2. Kestrune.ini is checked all the "
      "same.";
  struct TRun {
    const char* name;
    bool serverChanged;
    bool installs;
    bool guardianSaid;
  };
  for (const TRun& run :
       {TRun{"the repair", false, true, true}, TRun{"again", false, false, false},
        TRun{"once more", false, false, false}, TRun{"a changed file", true, true, false}}) {
    SCOPED_TRACE(run.name);
    if (run.serverChanged) Serve(kKestruneIniName, Params + "NEW_KEY=2\n");
    RunJob(job, std::chrono::seconds(120), std::chrono::seconds(1));
    EXPECT_TRUE(Logged(job, "GET command successful.")) << AllLines(job);
    EXPECT_EQ(Logged(job, "New parameters detected! Requesting Kestrune restart..."), run.installs);
    EXPECT_EQ(Logged(job, guardianFailed), run.guardianSaid) << AllLines(job);
    EXPECT_EQ(job->LastErrorCount > 0, run.guardianSaid) << AllLines(job);
    EXPECT_FALSE(Form->quitRequested());
  }
  EXPECT_EQ(NameValue(ReadFileLines(Ini()), "NEW_KEY"), "2");
}

// The parameter file and its kept copy hold passwords: only the agent's user reads them, however
// readable the station's file was before.
TEST_F(IniDownload, FetchedAndInstalledFilesAreTheAgentUsersOnly) {
  WriteFile(Ini(), Params);
  fs::permissions(Ini(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  fs::create_directories(Station / kIniFetchFolder);
  fs::permissions(Station / kIniFetchFolder, fs::perms::all);
  Serve(kKestruneIniName, Params + "NEW_KEY=1\n");
  StartForm();
  RunJob(Form->KestruneIniJob());
  EXPECT_EQ(Form->KestruneIniJob()->LastErrorCount, 0) << AllLines(Form->KestruneIniJob());
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions(); };
  const fs::perms privateFile = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(mode(Ini()), privateFile);
  EXPECT_EQ(mode(Station / kIniFetchFolder / kKestruneIniName), privateFile);
  EXPECT_EQ(mode(Station / kIniFetchFolder), fs::perms::owner_all);
}

// The kept copy follows the station's file, never precedes it: an installation that fails leaves
// it as it was, so the next run installs the new file.
TEST_F(IniDownload, AFailedInstallationIsDoneByTheNextRun) {
  WriteFile(Ini(), Params);
  const std::string server = Params + "NEW_KEY=1\n";
  Serve(kKestruneIniName, server);
  StartForm();
  const std::string before = ReadFile(Ini());
  const fs::path obstacle =
      Station / kIniFetchFolder / kIniIncomingFolder / (std::string(kKestruneIniName) + ".station");
  fs::create_directories(obstacle);
  WriteFile(obstacle / "in the way", "");
  TJob* job = Form->KestruneIniJob();
  RunJob(job);
  EXPECT_GT(job->LastErrorCount, 0);
  EXPECT_EQ(ReadFile(Ini()), before);
  EXPECT_FALSE(fs::exists(Station / kIniFetchFolder / kKestruneIniName));
  EXPECT_FALSE(fs::exists(NewExecutablePath(Exe())));

  fs::remove_all(obstacle);
  RunJob(job);
  EXPECT_EQ(job->LastErrorCount, 0) << AllLines(job);
  EXPECT_EQ(ReadFile(Ini()), server);
  EXPECT_EQ(ReadFile(Station / kIniFetchFolder / kKestruneIniName), server);
  EXPECT_TRUE(fs::exists(NewExecutablePath(Exe())));
}

}  // namespace
}  // namespace kestrune::test
