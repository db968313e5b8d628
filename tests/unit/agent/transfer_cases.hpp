// The table of transfer cases that runs against every loopback peer (FTP brands in passive and
// active mode, SFTP by password and by key). Each test executable includes this once and
// instantiates TransferCase with its peers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/ftp_transfer.hpp"
#include "agent/qf_ftp.hpp"
#include "support/test_env.hpp"

namespace kestrune::testing {

namespace fs = std::filesystem;

using kestrune::test::Env;

// A missing or unreadable file makes the stream fail at once, so the result is an empty string
// rather than an exception, and content checks against it fail plainly.
inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it is closed and flushed at the end of this statement, before the
// next line transfers or reads the file.
inline void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// The same size and seed always give the same bytes, so a transferred copy can be compared byte
// for byte; each char keeps the low 8 bits of one 32-bit draw.
inline std::string patternData(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  return data;
}

/// Records what a transfer tells its job; can ask for a cancel once a condition holds.
class TRecordingMonitor : public ITransferMonitor {
 public:
  // One Log call as it arrived: its text, the node it was filed under and its type.
  struct TLine {
    std::string msg;
    TLogNode parent;
    TLogType type;
  };
  // Kept in call order; the line at index i is the one whose node was returned as nodeOf(i).
  std::vector<TLine> lines;
  // Each progress update in order; tests look at the last one or count them to see how far a
  // transfer got.
  std::vector<TTransferProgress> statuses;
  int aliveCount = 0;
  // Short, so that a server that hangs fails its test in seconds.
  int stallSec = 20;
  // Evaluated against the recorded state every time the transfer polls for a cancel; left empty,
  // no cancel is ever requested.
  std::function<bool(const TRecordingMonitor&)> cancelWhen;

  // The returned node is derived from the index, so each logged line gets its own node number.
  TLogNode Log(const std::string& msg, TLogNode parentNode, TLogType logType) override {
    lines.push_back({msg, parentNode, logType});
    return nodeOf(lines.size() - 1);
  }
  void UpdateLogNodeStatus(TLogNode, const std::string& msg, const std::string& aStatus,
                           int pct) override {
    // Only the status text and percentage are kept, since the message is required to be empty.
    EXPECT_EQ(msg, "") << "the progress line's text must stay as it is";
    statuses.push_back({aStatus, pct});
  }
  // Evaluated lazily at each poll, so a condition on statuses can turn true in the middle of a
  // transfer.
  bool cancelRequested() const override { return cancelWhen && cancelWhen(*this); }
  void NotifyAlive() override { ++aliveCount; }
  int stallTimeoutSec() const override { return stallSec; }

  // Index plus one: index 0 gives node 1, and nodeOf(99) gives node 100, a node this monitor never
  // hands out for a real line.
  static TLogNode nodeOf(size_t index) { return static_cast<TLogNode>(index + 1); }
  // The texts alone, so a whole expected log sequence can be compared in one EXPECT_EQ.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.msg);
    return out;
  }
  // Substring match over every recorded line; true as soon as one line contains the part.
  bool logged(const std::string& part) const {
    for (const auto& l : lines)
      if (l.msg.find(part) != std::string::npos) return true;
    return false;
  }
};

/// One server account as the tests reach it: the site, and the local folder that the server
/// shows as "/" (FTP) or as the login's home (SFTP), where fixtures are put.
struct TPeer {
  // The connection parameters handed to DownloadFromFtp, UploadFileToFtpSite and the client.
  TFtpSite site;
  // Fixtures are written here and results read back directly, without going through the server.
  fs::path root;
  // A user the server refuses, used only by the refused-login case.
  std::string badLoginUser;
};

/// Builds the peer of a parameter from the env files of tests/peers/ftp and tests/peers/sftp.
TPeer makePeer(const std::string& name, const fs::path& scratch);

// Parameterised by peer name; each test gets a local folder and a remote folder named by process
// id and test name, so parameters and parallel runs do not share files.
class TransferCase : public ::testing::TestWithParam<std::string> {
 protected:
  // The local folder is made first because makePeer is handed it as its scratch folder; only then
  // can the peer be checked and its remote folder prepared.
  void SetUp() override {
    local = fs::temp_directory_path() /
            ("kestrune_transfer_" + std::to_string(getpid()) + "_" + caseName());
    fs::remove_all(local);
    fs::create_directories(local);
    peer = makePeer(GetParam(), local);
    // An empty password is accepted only for SFTP by key; any other mode with none means the env
    // files were not loaded.
    ASSERT_FALSE(peer.site.password.empty() && peer.site.mode != smSFTP_byKey)
        << "start the peers first (tests/peers/ftp start, tests/peers/sftp start) and source "
           "their env files";
    remoteDir = "case_" + std::to_string(getpid()) + "_" + caseName();
    // Clears leftovers of an earlier run with the same pid and name before the folder is made
    // again.
    fs::remove_all(peer.root / remoteDir);
    makeSharedDir(peer.root / remoteDir);
  }
  // The error_code overloads keep a failed cleanup from throwing out of TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(peer.root / remoteDir, ec);
    fs::remove_all(local, ec);
  }

  // Test name then suite name; parameterised names contain '/', which is turned into '_' so the
  // result is a single path component, e.g. "A/x" with suite "P/S" gives "A_x_P_S".
  static std::string caseName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->name()) + "_" + info->test_suite_name();
    for (char& c : name)
      if (c == '/') c = '_';
    return name;
  }
  // The servers write as their own accounts; the tests write as whoever runs them.
  static void makeSharedDir(const fs::path& p) {
    // Created with the process umask, then opened to all so both the server accounts and the test
    // user can write there.
    fs::create_directories(p);
    ::chmod(p.c_str(), 0777);
  }
  // Skipped without a password, because searching for an empty string would match every line at
  // position 0.
  void expectNoSecretLogged(const TRecordingMonitor& m) const {
    if (peer.site.password.empty()) return;
    for (const auto& line : m.lines)
      EXPECT_EQ(line.msg.find(peer.site.password), std::string::npos) << line.msg;
  }
  // True for every mode other than smNormalFtp, so both SFTP variants take the SFTP expectations.
  bool sftp() const { return peer.site.mode != smNormalFtp; }

  TPeer peer;
  fs::path local;
  std::string remoteDir;
};

// Folder spellings a station's parameters may hold; all name the same folder.
TEST_P(TransferCase, DownloadReplacesTheLocalCopyAndReportsProgress) {
  // 3 MiB plus 123 bytes, i.e. 3145851 bytes, large enough for progress updates and not a whole
  // number of KB.
  const std::string data = patternData(3 * 1024 * 1024 + 123, 1);
  // Written straight into the server's folder, not uploaded.
  writeFile(peer.root / remoteDir / "pos-manifest.txt", data);
  // Leading slash, no slash and trailing slash must all reach the same folder and are echoed as
  // given in the access line.
  for (const std::string& folder : {"/" + remoteDir, remoteDir, "/" + remoteDir + "/"}) {
    SCOPED_TRACE(folder);
    // A local copy is put back each round, so the "replaced" line is expected every time.
    writeFile(local / "pos-manifest.txt", "old copy");
    TRecordingMonitor m;
    const TLogNode parent = TRecordingMonitor::nodeOf(99);
    DownloadFromFtp(parent, &m, peer.site, folder, "pos-manifest.txt", local.string());

    EXPECT_EQ(readFile(local / "pos-manifest.txt"), data);
    // No file with the ".part" suffix may remain beside the target after a completed download.
    EXPECT_FALSE(fs::exists(local / "pos-manifest.txt.part"));
    const std::string mode = sftp()              ? "(SFTP)"
                             : peer.site.passive ? "(passive ftp)"
                                                 : "(not passive ftp)";
    const std::string path = local.string() + "/pos-manifest.txt";
    // The exact sequence in order, from connect to disconnect; any extra, missing or reordered
    // line fails.
    const std::vector<std::string> expected = {
        "Connecting to host 127.0.0.1 (" + peer.site.user + ") " + mode + " on port " +
            std::to_string(peer.site.port) + " ...",
        "Connected successfully. Accessing remote folder (" + folder + ") " + mode + "...",
        "Remote folder accessed successfully.",
        "Downloading pos-manifest.txt -> " + local.string() + "/ ...",
        "Existing local file " + path + " has been replaced successfully.",
        "GET command successful.",
        "Disconnecting from host 127.0.0.1...",
        "Disconnected successfully from host 127.0.0.1."};
    EXPECT_EQ(m.messages(), expected);
    for (const auto& line : m.lines) EXPECT_EQ(line.parent, parent);
    ASSERT_FALSE(m.statuses.empty());
    // SFTP gives no size, so its progress shows the amount alone.
    const TTransferProgress last = m.statuses.back();
    // 3145851 / 1024 = 3072.1, shown as 3072 KB; FTP knows the total and reaches 100 percent, SFTP
    // shows the amount with 0 percent.
    EXPECT_EQ(last.status, sftp() ? "3072 KB downloaded" : "3072 KB / 3072 KB downloaded");
    EXPECT_EQ(last.pct, sftp() ? 0 : 100);
    // Proves the transfer reported itself alive at least once.
    EXPECT_GT(m.aliveCount, 0);
    expectNoSecretLogged(m);
  }
}

// A downloaded parameter file or manifest replacing a private copy stays private.
TEST_P(TransferCase, DownloadIsNoMoreReadableThanTheFileItReplaces) {
  // One permission case: the local copy's mode before the download and the mode expected after it.
  struct TCase {
    const char* name;
    int replaced;  // the mode of the local copy; 0: none
    // Compared exactly, so any extra group or other bit fails the case.
    fs::perms downloaded;
  };
  writeFile(peer.root / remoteDir / "Kestrune.ini", "FTP_PWD=secret\n");
  // A 0600 copy stays 0600, a 0640 copy stays 0640, and with no copy the new file is 0600.
  for (const TCase c :
       {TCase{"private copy", 0600, fs::perms(0600)}, TCase{"group copy", 0640, fs::perms(0640)},
        TCase{"no copy", 0, fs::perms(0600)}}) {
    SCOPED_TRACE(c.name);
    const fs::path target = local / "Kestrune.ini";
    // Removing a missing file returns false without throwing, so the "no copy" case starts without
    // a target.
    fs::remove(target);
    if (c.replaced) {
      writeFile(target, "old");
      ::chmod(target.c_str(), static_cast<mode_t>(c.replaced));
    }
    // With a null monitor the download must still work and log nothing.
    DownloadFromFtp(kNoNode, nullptr, peer.site, "/" + remoteDir, "Kestrune.ini", local.string());
    EXPECT_EQ(readFile(target), "FTP_PWD=secret\n");
    EXPECT_EQ(fs::status(target).permissions(), c.downloaded);
  }
}

TEST_P(TransferCase, MissingFileIsNotFoundAndKeepsTheLocalCopy) {
  writeFile(local / "pr.zip", "station copy");
  TRecordingMonitor m;
  EXPECT_THROW(DownloadFromFtp(kNoNode, &m, peer.site, "/" + remoteDir, "pr.zip", local.string()),
               EQfFtpNotFound);
  EXPECT_EQ(readFile(local / "pr.zip"), "station copy");
  // A failed download leaves neither a replaced target nor a ".part" file.
  EXPECT_FALSE(fs::exists(local / "pr.zip.part"));
  // Guards the index below: the error line is the third from last, followed by the two disconnect
  // lines.
  ASSERT_GE(m.lines.size(), 3u);
  const auto& error = m.lines[m.lines.size() - 3];
  EXPECT_EQ(error.type, ltError);
  // rfind with position 0 is a prefix test: the error text must start with the exception name.
  EXPECT_EQ(error.msg.rfind("EQfFtpNotFound: ", 0), 0u) << error.msg;
  EXPECT_EQ(m.lines.back().msg, "Disconnected successfully from host 127.0.0.1.");
}

TEST_P(TransferCase, MissingFolderIsNotFound) {
  TRecordingMonitor m;
  EXPECT_THROW(DownloadFromFtp(kNoNode, &m, peer.site, "/" + remoteDir + "/no_such_folder",
                               "pr.zip", local.string()),
               EQfFtpNotFound);
  // The failure happens at the folder change, so the access success line never appears.
  EXPECT_FALSE(m.logged("Remote folder accessed successfully."));
  EXPECT_FALSE(fs::exists(local / "pr.zip"));
}

TEST_P(TransferCase, UploadCreatesItsFolder) {
  // 200 KiB plus 7 bytes, i.e. 204807 bytes, with a space in the file name to check it is sent
  // whole.
  const std::string data = patternData(200 * 1024 + 7, 2);
  writeFile(local / "picture 1.jpg", data);
  const std::string folder = "/" + remoteDir + "/pictures";
  TRecordingMonitor m;
  // nodeOf(7) is the parent node; true means the upload completed.
  EXPECT_TRUE(UploadFileToFtpSite(&m, peer.site, (local / "picture 1.jpg").string(), folder,
                                  TRecordingMonitor::nodeOf(7)));

  EXPECT_EQ(readFile(peer.root / remoteDir / "pictures" / "picture 1.jpg"), data);
  EXPECT_TRUE(m.logged("Creating destination folder " + folder + "..."));
  // Matched as the exact text the upload logs, spacing included.
  EXPECT_TRUE(m.logged("Destination folder " + folder +
                       "created successfully. Accessing destination folder..."));
  EXPECT_EQ(m.lines.back().msg, "Disconnected successfully from host 127.0.0.1.");
  expectNoSecretLogged(m);

  // Into the folder that now exists: no creation, and the file is replaced.
  writeFile(local / "picture 1.jpg", "second");
  TRecordingMonitor again;
  // The second upload uses kNoNode and must create nothing because the folder now exists.
  UploadFileToFtpSite(&again, peer.site, (local / "picture 1.jpg").string(), folder, kNoNode);
  EXPECT_FALSE(again.logged("Creating destination folder"));
  EXPECT_EQ(readFile(peer.root / remoteDir / "pictures" / "picture 1.jpg"), "second");
}

TEST_P(TransferCase, UploadOfAMissingFileOrALinkOrWhileCancelled) {
  TRecordingMonitor m;
  try {
    // gone.csv is never created, so the upload fails before any transfer.
    UploadFileToFtpSite(&m, peer.site, (local / "gone.csv").string(), "/" + remoteDir, kNoNode);
    FAIL() << "no exception";
  } catch (const EQfFtpError& e) {
    // The exact message, with the full local path, so callers can rely on its wording.
    EXPECT_EQ(std::string(e.what()),
              "Error occuring during the FTP transmission phase. Detail: (EQfFtpError) File " +
                  (local / "gone.csv").string() + " (to send) was not found.");
  }
  // A link is not followed, wherever it points.
  writeFile(local / "Kestrune.ini", "FTP_PWD=secret\n");
  // The link points at a file holding a password; the upload must refuse it rather than send that
  // file.
  fs::create_symlink(local / "Kestrune.ini", local / "link.jpg");
  EXPECT_THROW(
      UploadFileToFtpSite(&m, peer.site, (local / "link.jpg").string(), "/" + remoteDir, kNoNode),
      EQfFtpError);
  // Nothing arrives on the server under the link's name.
  EXPECT_FALSE(fs::exists(peer.root / remoteDir / "link.jpg"));
  writeFile(local / "data.csv", "x");
  TRecordingMonitor cancelled;
  // Cancel is requested from the first poll.
  cancelled.cancelWhen = [](const TRecordingMonitor&) { return true; };
  EXPECT_FALSE(UploadFileToFtpSite(&cancelled, peer.site, (local / "data.csv").string(),
                                   "/" + remoteDir, kNoNode));
  // A cancelled upload returns false instead of throwing and logs no line at all.
  EXPECT_TRUE(cancelled.lines.empty());
  EXPECT_FALSE(fs::exists(peer.root / remoteDir / "data.csv"));
}

TEST_P(TransferCase, DownloadCutOffHalfWayKeepsTheOldCopy) {
  // 32 MiB, so the transfer is still under way when the first progress update comes in.
  writeFile(peer.root / remoteDir / "pos.zip", patternData(32 * 1024 * 1024, 3));
  writeFile(local / "pos.zip", "installed package");
  TRecordingMonitor m;
  // The job is asked to stop once the progress line shows the first bytes.
  m.cancelWhen = [](const TRecordingMonitor& r) { return !r.statuses.empty(); };
  try {
    DownloadFromFtp(kNoNode, &m, peer.site, "/" + remoteDir, "pos.zip", local.string());
    FAIL() << "no exception";
  } catch (const EQfFtpError& e) {
    // The thrown message must mention "cancelled".
    EXPECT_NE(std::string(e.what()).find("cancelled"), std::string::npos) << e.what();
  }
  EXPECT_EQ(readFile(local / "pos.zip"), "installed package");
  EXPECT_FALSE(fs::exists(local / "pos.zip.part"));
  // Exactly one update: the cancel is seen before a second one is sent.
  ASSERT_EQ(m.statuses.size(), 1u);
  // 32 MiB is 32768 KB; a status starting with that amount would mean the file came down whole
  // before the cancel.
  EXPECT_NE(m.statuses[0].status.rfind("32768 KB", 0), 0u) << "not cut off";
  EXPECT_TRUE(m.logged("Disconnected successfully from host 127.0.0.1."));
}

// A file past its bound is refused and nothing of it stays; one at the bound comes down whole.
TEST_P(TransferCase, DownloadPastItsBoundIsRefusedAndKeepsTheOldCopy) {
  // 204800 bytes, the number the refusal message quotes.
  constexpr int64_t kBound = 200 * 1024;
  struct TCase {
    const char* name;
    int64_t size;
    bool refused;
  };
  // 204800 bytes passes, 204801 is refused, and 64 MiB is refused too.
  for (const TCase c :
       {TCase{"at the bound", kBound, false}, TCase{"one byte past it", kBound + 1, true},
        TCase{"far past it", 64 * 1024 * 1024, true}}) {
    SCOPED_TRACE(c.name);
    const std::string data = patternData(static_cast<size_t>(c.size), 5);
    writeFile(peer.root / remoteDir / "pos-manifest.txt", data);
    writeFile(local / "pos-manifest.txt", "old copy");
    TRecordingMonitor m;
    try {
      // kBound is passed as the size limit for this download.
      DownloadFromFtp(kNoNode, &m, peer.site, "/" + remoteDir, "pos-manifest.txt", local.string(),
                      true, kBound);
      // Reaching here means no exception, which only the at-the-bound case may do.
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(readFile(local / "pos-manifest.txt"), data);
    } catch (const EQfFtpError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(std::string(e.what()),
                "pos-manifest.txt holds more than the 204800 bytes such a file may: it is not "
                "downloaded.");
      // A refused file leaves the earlier local copy untouched.
      EXPECT_EQ(readFile(local / "pos-manifest.txt"), "old copy");
    }
    EXPECT_FALSE(fs::exists(local / "pos-manifest.txt.part"));
    EXPECT_TRUE(m.logged("Disconnected successfully from host 127.0.0.1."));
  }
}

TEST_P(TransferCase, RefusedLoginRaisesBeforeAnyDisconnectLine) {
  TFtpSite site = peer.site;
  // A user the server refuses, with a password that can never equal the real one.
  site.user = peer.badLoginUser;
  site.password = "wrong-" + peer.site.password;
  TRecordingMonitor m;
  try {
    DownloadFromFtp(kNoNode, &m, site, "/" + remoteDir, "pr.zip", local.string());
    FAIL() << "no exception";
  } catch (const EQfFtpError& e) {
    // The attempted password must not appear in the exception text.
    EXPECT_EQ(std::string(e.what()).find(site.password), std::string::npos) << e.what();
  }
  // Only the connecting line is logged: a refused login raises before any disconnect line.
  ASSERT_EQ(m.lines.size(), 1u);
  EXPECT_EQ(m.lines[0].msg.rfind("Connecting to host", 0), 0u);
}

TEST_P(TransferCase, ClientOperationsInOneSession) {
  writeFile(peer.root / remoteDir / "a.txt", "abc");
  // The mode and key files go to the constructor; the other settings are fields that must be set
  // before Connect.
  TQFFTP ftp(peer.site.mode, peer.site.privateKeyFile, peer.site.knownHostsFile);
  ftp.Host = peer.site.host;
  ftp.Username = peer.site.user;
  ftp.Password = peer.site.password;
  ftp.Port = peer.site.port;
  ftp.Passive = peer.site.passive;
  TRecordingMonitor m;
  ftp.Monitor = &m;
  EXPECT_FALSE(ftp.Connected());
  // Changing folder without a connection throws.
  EXPECT_THROW(ftp.ChangeDir(remoteDir), EQfFtpError);
  ftp.Connect();
  EXPECT_TRUE(ftp.Connected());
  try {
    // A second Connect on a live connection throws with exactly "Already Connected".
    ftp.Connect();
    FAIL() << "second connect";
  } catch (const EQfFtpError& e) {
    EXPECT_STREQ(e.what(), "Already Connected");
  }
  ftp.ChangeDir(remoteDir);
  // FTP reports the real 3 bytes; SFTP reports 0, and only FTP is checked for -1 on a missing
  // file.
  EXPECT_EQ(ftp.Size("a.txt"), sftp() ? 0 : 3);
  if (!sftp()) {
    EXPECT_EQ(ftp.Size("missing.txt"), -1);
  }
  // The target's folder does not exist, so the download throws instead of creating it.
  EXPECT_THROW(ftp.Get("a.txt", (local / "no_folder" / "a.txt").string(), true), EQfFtpError);
  ftp.Get("a.txt", (local / "b.txt").string(), false);
  EXPECT_EQ(readFile(local / "b.txt"), "abc");
  // With false, an existing local file makes Get throw instead of replacing it.
  EXPECT_THROW(ftp.Get("a.txt", (local / "b.txt").string(), false), EQfFtpError);
  // Uploading a local file that does not exist throws.
  EXPECT_THROW(ftp.Put((local / "none").string(), "none"), EQfFtpError);
  ftp.Put((local / "b.txt").string(), "c.txt");
  EXPECT_EQ(readFile(peer.root / remoteDir / "c.txt"), "abc");
  // A folder name is sent as a name, never as part of a command.
  EXPECT_THROW(ftp.MakeDir(remoteDir + "/x\r\nDELE a.txt"), EQfFtpError);
  ftp.Disconnect();
  // A second Disconnect does nothing and does not throw.
  ftp.Disconnect();
  EXPECT_FALSE(ftp.Connected());
  // a.txt is still there, so the injected DELE was never run.
  EXPECT_TRUE(fs::exists(peer.root / remoteDir / "a.txt"));
}

/// A client logged in to the peer, its current folder the case's folder.
inline std::unique_ptr<TQFFTP> connectedClient(const TPeer& peer, const std::string& folder,
                                               const std::function<void(TQFFTP&)>& setUp = {}) {
  // setUp runs after the site fields are copied and before Connect, so it can change ports or
  // hooks for this connection.
  auto ftp =
      std::make_unique<TQFFTP>(peer.site.mode, peer.site.privateKeyFile, peer.site.knownHostsFile);
  ftp->Host = peer.site.host;
  ftp->Username = peer.site.user;
  ftp->Password = peer.site.password;
  ftp->Port = peer.site.port;
  ftp->Passive = peer.site.passive;
  // The default empty std::function is skipped.
  if (setUp) setUp(*ftp);
  ftp->Connect();
  ftp->ChangeDir(folder);
  return ftp;
}

// The server's size and modification time of a file, without fetching it; a changed file is
// described otherwise, a missing one is not found.
TEST_P(TransferCase, StatDescribesTheServersFile) {
  const fs::path file = peer.root / remoteDir / "a.bin";
  writeFile(file, patternData(12345, 3));
  const auto setModified = [&](time_t when) {
    // Both access and modification time are set to the given second; AT_FDCWD with an absolute
    // path names the file directly.
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  setModified(1700000000);
  auto ftp = connectedClient(peer, remoteDir);
  // Size and modification time as the server reports them, compared as one value.
  EXPECT_EQ(ftp->Stat("a.bin"), (TRemoteFileInfo{12345, 1700000000}));
  writeFile(file, patternData(54321, 4));
  setModified(1700000600);
  // Stat on the same connection sees the new size and time, so nothing is cached between calls.
  EXPECT_EQ(ftp->Stat("a.bin"), (TRemoteFileInfo{54321, 1700000600}));
  EXPECT_THROW(ftp->Stat("missing.bin"), EQfFtpNotFound);
  // The connection serves on after the refusal.
  EXPECT_EQ(ftp->Stat("a.bin").size, 54321);
}

/// A loopback port that a listening socket holds until the object goes.
class THeldPort {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port; listen keeps it held and
  // getsockname reads back which one.
  THeldPort() {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // A failure is recorded without aborting, so Port then holds whatever addr contains, possibly
    // 0.
    if (::bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(FSocket, 1) != 0 ||
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no loopback port";
    Port = ntohs(addr.sin_port);
  }
  // Closing the socket releases the port.
  ~THeldPort() { ::close(FSocket); }
  // Copying is forbidden so the socket is closed only once.
  THeldPort(const THeldPort&) = delete;
  THeldPort& operator=(const THeldPort&) = delete;
  uint16_t Port = 0;

 private:
  int FSocket = -1;
};

/// A port that was free a moment ago.
inline uint16_t freePort() { return THeldPort().Port; }

// FTP continues a download from the local file's size; SFTP ignores resume and needs overwrite.
TEST_P(TransferCase, ResumeFetchesOnlyTheMissingBytes) {
  // 300000 bytes on the server, the first 100000 already local.
  const std::string data = patternData(300000, 7);
  writeFile(peer.root / remoteDir / "a.bin", data);
  writeFile(local / "a.bin", data.substr(0, 100000));
  int64_t moved = 0;
  // OnWork keeps only the last reported count, which is the total moved by the latest Get.
  auto ftp = connectedClient(peer, remoteDir,
                             [&](TQFFTP& f) { f.OnWork = [&](int64_t n) { moved = n; }; });
  if (sftp()) {
    // Over SFTP, resume without overwrite throws and leaves the partial local file as it was.
    EXPECT_THROW(ftp->Get("a.bin", (local / "a.bin").string(), false, true), EQfFtpError);
    EXPECT_EQ(readFile(local / "a.bin"), data.substr(0, 100000));
    ftp->Get("a.bin", (local / "a.bin").string(), true, true);
    // SFTP fetches the whole file again: all 300000 bytes.
    EXPECT_EQ(moved, 300000);
  } else {
    ftp->Get("a.bin", (local / "a.bin").string(), false, true);
    // FTP fetches only 300000 - 100000 = 200000 bytes.
    EXPECT_EQ(moved, 200000);
    // Complete already: nothing more comes, nothing is lost.
    ftp->Get("a.bin", (local / "a.bin").string(), false, true);
  }
  EXPECT_EQ(readFile(local / "a.bin"), data);
  // Nothing to resume from: an ordinary download.
  ftp->Get("a.bin", (local / "fresh.bin").string(), false, true);
  EXPECT_EQ(readFile(local / "fresh.bin"), data);
}

TEST_P(TransferCase, AppendAddsToTheRemoteFileOverFtpOnly) {
  writeFile(local / "one.txt", "abc");
  writeFile(local / "two.txt", "def");
  auto ftp = connectedClient(peer, remoteDir);
  ftp->Put((local / "one.txt").string(), "log.txt", true);  // missing: created
  ftp->Put((local / "two.txt").string(), "log.txt", true);
  // Over FTP the second upload is appended, giving "abcdef"; over SFTP it replaces the file,
  // leaving "def".
  EXPECT_EQ(readFile(peer.root / remoteDir / "log.txt"), sftp() ? "def" : "abcdef");
  // Without append, the upload replaces the remote file.
  ftp->Put((local / "one.txt").string(), "log.txt");
  EXPECT_EQ(readFile(peer.root / remoteDir / "log.txt"), "abc");
}

TEST_P(TransferCase, RenameDeleteAndListWorkInTheCurrentFolder) {
  writeFile(peer.root / remoteDir / "a.txt", "abc");
  writeFile(peer.root / remoteDir / "with space.txt", "x");
  makeSharedDir(peer.root / remoteDir / "sub");
  auto ftp = connectedClient(peer, remoteDir);
  // Sorted so the server's listing order does not matter.
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // List gives bare names, folders included, with spaces kept.
  EXPECT_EQ(sorted(ftp->List()), (std::vector<std::string>{"a.txt", "sub", "with space.txt"}));

  ftp->Rename("a.txt", "b.txt");
  EXPECT_EQ(readFile(peer.root / remoteDir / "b.txt"), "abc");
  EXPECT_FALSE(fs::exists(peer.root / remoteDir / "a.txt"));
  ftp->Rename("with space.txt", "still space.txt");
  EXPECT_TRUE(fs::exists(peer.root / remoteDir / "still space.txt"));
  // Renaming a missing file throws.
  EXPECT_THROW(ftp->Rename("missing.txt", "c.txt"), EQfFtpError);

  ftp->Delete("b.txt");
  EXPECT_FALSE(fs::exists(peer.root / remoteDir / "b.txt"));
  // Deleting a file that is already gone throws.
  EXPECT_THROW(ftp->Delete("b.txt"), EQfFtpError);
  // A name is sent as a name, never as part of a command.
  EXPECT_THROW(ftp->Delete("still space.txt\r\nRMD sub"), EQfFtpError);
  // A new name with a line break throws as well.
  EXPECT_THROW(ftp->Rename("still space.txt", "x\nDELE y"), EQfFtpError);
  // sub is still listed, so the injected RMD was never run.
  EXPECT_EQ(sorted(ftp->List()), (std::vector<std::string>{"still space.txt", "sub"}));
  ftp->ChangeDir(remoteDir + "/sub");
  // An empty folder gives an empty list.
  EXPECT_EQ(ftp->List(), std::vector<std::string>{});
}

// The client's own end of the connection takes the port asked for: a port held elsewhere
// refuses the connection, a free one connects.
TEST_P(TransferCase, BoundPortIsTheLocalPortOfTheConnection) {
  // Its listener holds the port until the end of the test.
  THeldPort held;
  // A single BoundPort, and a range holding only that port; both must fail to connect.
  for (const auto& setUp : std::vector<std::function<void(TQFFTP&)>>{
           [&](TQFFTP& f) { f.BoundPort = held.Port; },
           [&](TQFFTP& f) { f.BoundPortMin = f.BoundPortMax = held.Port; }}) {
    EXPECT_THROW(connectedClient(peer, remoteDir, setUp), EQfFtpError);
  }
  // A fixed port too: transfers on that connection still work.
  writeFile(peer.root / remoteDir / "a.txt", "abc");
  // The port is free again once the temporary THeldPort has gone.
  const uint16_t port = freePort();
  for (const auto& setUp : std::vector<std::function<void(TQFFTP&)>>{
           [&](TQFFTP& f) { f.BoundPort = port; },
           [&](TQFFTP& f) {
             f.BoundPortMin = port;
             // A range of 21 ports starting at the one just freed; the cast brings the int sum
             // back to uint16_t.
             f.BoundPortMax = static_cast<uint16_t>(port + 20);
           }}) {
    auto ftp = connectedClient(peer, remoteDir, setUp);
    ftp->Get("a.txt", (local / "a.txt").string(), true);
    EXPECT_EQ(readFile(local / "a.txt"), "abc");
    ftp->Put((local / "a.txt").string(), "b.txt");
    // a.txt and the b.txt just uploaded.
    EXPECT_EQ(ftp->List().size(), 2u);
  }
}

// In active mode the server connects back to the data port asked for.
TEST_P(TransferCase, DataPortIsWhereTheServerConnectsBackInActiveMode) {
  // Only active FTP has the server connect back to the client.
  if (sftp() || peer.site.passive) GTEST_SKIP() << "active FTP only";
  writeFile(peer.root / remoteDir / "a.txt", "abc");
  THeldPort held;
  // The data connection on the held port fails, so Get throws and no local file is created.
  auto refused = connectedClient(peer, remoteDir, [&](TQFFTP& f) { f.DataPort = held.Port; });
  EXPECT_THROW(refused->Get("a.txt", (local / "a.txt").string(), true), EQfFtpError);
  EXPECT_FALSE(fs::exists(local / "a.txt"));

  const uint16_t port = freePort();
  auto ftp = connectedClient(peer, remoteDir, [&](TQFFTP& f) {
    f.DataPortMin = port;
    f.DataPortMax = static_cast<uint16_t>(port + 20);
  });
  ftp->Get("a.txt", (local / "a.txt").string(), true);
  EXPECT_EQ(readFile(local / "a.txt"), "abc");
}

}  // namespace kestrune::testing
