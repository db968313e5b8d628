#include "agent/agent_params.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "agent/manifest.hpp"
#include "common/stored_password.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {
struct TempFolder {
  fs::path path =
      fs::temp_directory_path() / ("kestrune_params_" + std::to_string(::getpid()) + "_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempFolder() { fs::create_directories(path / "bin"); }
  ~TempFolder() { fs::remove_all(path); }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TEST(TAgentParams, RoundTripKeepsPlacesAppliesDefaultsAndStoresPassword) {
  TempFolder dir;
  const fs::path exe = dir.path / "bin" / "Kestrune";
  std::ofstream(exe.string() + ".ini") << "ftp_host=x\r\n"
                                          "FB_PORT=\r\n"
                                          "MY_OWN_KEY=kept as is\r\n"
                                          "free text line\r\n"
                                          "FTP_PWD=secret\r\n"
                                          "ftp_host=later duplicate\r\n";
  TAgentParams params(exe);
  std::vector<std::string> logged;
  params.LoadParams([&](const std::string& l, bool) { logged.push_back(l); });
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1], "Parameters loaded successfully.");
  EXPECT_EQ(params.getValue("FTP_PWD"), "secret");
  EXPECT_EQ(params.getValue("FTP_HOST"), "x");

  params.WriteParams();
  const std::string root = (dir.path / "").string();
  EXPECT_EQ(readFile(exe.string() + ".ini"),
            "FTP_HOST=x\n"
            "MY_OWN_KEY=kept as is\n"
            "free text line\n"
            "FTP_PWD=" +
                EncodeStoredPassword("secret") +
                "\n"
                "ftp_host=later duplicate\n"
                "FTP_PORT=21\n"
                "POSPR_FTP_FOLDER=/posdb\n"
                "FB_GUARD_SVC=FirebirdGuardianDefaultInstance\n"
                "FB_SERVER_SVC=FirebirdServerDefaultInstance\n"
                "KESTRUNE_FTP_FOLDER=/latestbin/kestrune\n"
                "PARAM_POS_FTP_FOLDER=/latestbin/pos\n"
                "POSPR_LOCAL_DB_FOLDER=" +
                root +
                "db/\n"
                "IMG_ACQ_FOLDER=" +
                root +
                "images/acquired/\n"
                "PARAM_SHOW_NOTIFICATONS=Y\n"
                "ALLOW_RENAME_LOCAL_RQ7745=Y\n");
  EXPECT_EQ(params.getValue("FTP_PWD"), "secret");

  // The stored form reads back as the plain password.
  TAgentParams again(exe);
  again.LoadParams([](const std::string&, bool) {});
  EXPECT_EQ(again.getValue("FTP_PWD"), "secret");
  EXPECT_NE(again.EffectiveParamsText().find("FTP_PWD=**********\n"), std::string::npos);
  EXPECT_EQ(again.EffectiveParamsText().find("secret"), std::string::npos);
}

TEST(TAgentParams, MissingFileIsLoggedAndNotCreated) {
  TempFolder dir;
  TAgentParams params(dir.path / "Kestrune");
  std::vector<std::string> logged;
  params.LoadParams([&](const std::string& l, bool) { logged.push_back(l); });
  EXPECT_EQ(logged.back(), "Ini File not found : " + (dir.path / "Kestrune.ini").string() +
                               ". The file will be created with the basic parameters.");
  EXPECT_EQ(params.getValue("FTP_PORT"), "21");
  EXPECT_FALSE(params.fileExists());
}

TEST(TAgentParams, DerivedSettings) {
  struct Case {
    const char* ini;
    TQfFtpSSHMode mode;
    const char* interim;
    bool interimMsg;
  } cases[] = {
      {"FTP_MODE=K\n", TQfFtpSSHMode::smSFTP_byKey, "", false},
      {"FTP_MODE=P\nINTERIM_MSG=Y\n", TQfFtpSSHMode::smSFTP_byPassword, "", true},
      {"FTP_MODE=k\nINTERIM_MSG=y\n", TQfFtpSSHMode::smNormalFtp, "", false},
      {"WS_INTERIM=http://ho/svc/1.52/gss.wsdl\n", TQfFtpSSHMode::smNormalFtp,
       "http://ho/svc/1.60/gss.wsdl", false},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    std::ofstream(dir.path / "Kestrune.ini") << c.ini;
    TAgentParams params(dir.path / "Kestrune");
    params.LoadParams([](const std::string&, bool) {});
    EXPECT_EQ(params.sshMode(), c.mode) << c.ini;
    EXPECT_EQ(params.interimUrl(), c.interim) << c.ini;
    EXPECT_EQ(params.useInterimToExchangeMessages(), c.interimMsg) << c.ini;
  }
}

TEST(TAgentParams, InterimAddressRewrite) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/a/1.5/b/c.wsdl", "http://h/a/1.60/b/c.wsdl"},
      {"http://h/1.52/x", "http://h/1.60/x"},
      {"http://h/a/1.52", "http://h/a/1.52"},  // no "/" after the segment
      {"http://h/a/2.0/x", "http://h/a/2.0/x"},
      {"http://10.1.2.3/1.4/x", "http://10.1.2.3/1.60/x"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RewriteInterimUrl(in), out) << in;
}

TEST(TAgentParams, PosRootDropsTheFirstBinSegmentOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"/apps/Bin/agent/", "/apps/agent/"},
      {"/opt/x/bin", "/opt/x/"},
      {"/opt/binaries/bin/", "/opt/binaries/"},
      {"/opt/x/", "/opt/x/"},
      {"/bin/bin/", "/bin/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PosRootOf(in), out) << in;
}

TEST(TAgentParams, SetValueEmptyDeletesFirstLine) {
  TempFolder dir;
  std::ofstream(dir.path / "Kestrune.ini") << "A=1\nB=2\nA=3\n";
  TAgentParams params(dir.path / "Kestrune");
  params.LoadParams([](const std::string&, bool) {});
  params.setValue("a", "");
  EXPECT_EQ(params.getValue("A"), "3");
  params.setValue("NEW", "v");
  EXPECT_EQ(params.lines().back(), "NEW=v");
}

TEST(TAgentParams, EffectiveTextMasksEverySecret) {
  TempFolder dir;
  std::ofstream(dir.path / "Kestrune.ini") << "AGENT_DB_PWD=s1\nPNS_PASSPHRASE=s2\nsftp_key=s3\n"
                                              "FTP_PWD=s4\nFTP_USER=visible\n";
  TAgentParams params(dir.path / "Kestrune");
  params.LoadParams([](const std::string&, bool) {});
  const std::string text = params.EffectiveParamsText();
  for (const char* secret : {"s1", "s2", "s3", "s4"})
    EXPECT_EQ(text.find(std::string("=") + secret), std::string::npos) << secret;
  EXPECT_NE(text.find("AGENT_DB_PWD=**********\n"), std::string::npos);
  EXPECT_NE(text.find("sftp_key=**********\n"), std::string::npos);
  EXPECT_NE(text.find("FTP_USER=visible\n"), std::string::npos);
}

TEST(TAgentParams, WriteLeavesTheFileTheOwnersOnly) {
  // The file holds passwords: whatever its mode was, the file written is the owner's only.
  const fs::perms privateFile = fs::perms::owner_read | fs::perms::owner_write;
  for (const auto perms : {privateFile, privateFile | fs::perms::group_read,
                           privateFile | fs::perms::group_read | fs::perms::others_read}) {
    TempFolder dir;
    const fs::path ini = dir.path / "Kestrune.ini";
    std::ofstream(ini) << "FTP_PWD=secret\n";
    fs::permissions(ini, perms);
    TAgentParams params(dir.path / "Kestrune");
    params.LoadParams([](const std::string&, bool) {});
    params.WriteParams();
    EXPECT_EQ(fs::status(ini).permissions(), privateFile) << static_cast<int>(perms);
  }
}

// The parameter and identity files a publication creates are the owner's only from the start.
TEST(TAgentParams, FilesAPublicationCreatesAreTheOwnersOnly) {
  TempFolder dir;
  TAgentParams params(dir.path / "Kestrune");
  params.LoadParams([](const std::string&, bool) {});
  ASSERT_FALSE(params.fileExists());
  EXPECT_EQ(params.ApplyAndWriteParams({"WS_HO=http://ho/api", "CASH_ID=0102"}).changes.size(), 2u);
  for (const fs::path& file : {params.iniFileName(), params.identityFileName()})
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << file;
}

// A publication never replaces a parameter file that the start kept because it could not use it:
// the defaults and the published keys would take the place of the station's own settings.
TEST(TAgentParams, PublicationLeavesAFileFoundUnusable) {
  for (const std::string& content : {std::string(), std::string(64, '\0')}) {
    TempFolder dir;
    const fs::path ini = dir.path / "Kestrune.ini";
    std::ofstream(ini, std::ios::binary) << content;
    TAgentParams params(dir.path / "Kestrune");
    params.LoadParams([](const std::string&, bool) {});
    ASSERT_FALSE(params.writeBackAllowed());
    EXPECT_THROW(params.ApplyAndWriteParams({"WS_HO=http://ho/api"}), std::runtime_error);
    EXPECT_EQ(readFile(ini), content);
    EXPECT_EQ(params.getValue("WS_HO"), "");
  }
}

// Published parameters take effect only once written: a write that fails changes nothing, so the
// same publication is applied at the next pull.
TEST(TAgentParams, AFailedWriteIsAppliedAgainAtTheNextPull) {
  TempFolder dir;
  const fs::path ini = dir.path / "Kestrune.ini";
  std::ofstream(ini) << "FTP_HOST=h\n";
  TAgentParams params(dir.path / "Kestrune");
  params.LoadParams([](const std::string&, bool) {});
  const std::string before = readFile(ini);
  fs::create_directories(dir.path / "Kestrune.ini.tmp" / "x");  // no temporary file can be made
  EXPECT_THROW(params.ApplyAndWriteParams({"WS_HO=http://ho/api"}), std::runtime_error);
  EXPECT_EQ(params.getValue("WS_HO"), "");
  EXPECT_EQ(readFile(ini), before);

  fs::remove_all(dir.path / "Kestrune.ini.tmp");
  const auto changes = params.ApplyAndWriteParams({"WS_HO=http://ho/api"}).changes;
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(params.getValue("WS_HO"), "http://ho/api");
  EXPECT_NE(readFile(ini).find("WS_HO=http://ho/api\n"), std::string::npos) << readFile(ini);
}

// Manifests and parameter files written by editors on the server's side may begin with a UTF-8
// byte-order mark and end their lines with CR LF: neither is part of a name or a value.
TEST(Manifest, ByteOrderMarkAndLineEndsAreNotPartOfTheText) {
  TempFolder dir;
  const fs::path manifest = dir.path / "kestrune-manifest.txt";
  for (const std::string& content : {std::string("\xEF\xBB\xBFKESTRUNE_VERSION=1.2.3\r\n"),
                                     std::string("\xEF\xBB\xBF"
                                                 "COMPANY=x\nKESTRUNE_VERSION=1.2.3"),
                                     std::string("KESTRUNE_VERSION=1.2.3\n")}) {
    std::ofstream(manifest, std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(ReadManifestValue(manifest, "KESTRUNE_VERSION"), "1.2.3") << content;
  }
}

// A reader never waits on what stands at a file's name: a FIFO or a link loop raises at once.
TEST(Manifest, AnythingButARegularFileIsNotRead) {
  TempFolder dir;
  ASSERT_EQ(mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  fs::create_symlink("b", dir.path / "a");
  fs::create_symlink("a", dir.path / "b");
  fs::create_symlink("nothing", dir.path / "dangling");
  EXPECT_THROW(ReadFileLines(dir.path / "fifo"), EFileNotReadable);
  EXPECT_THROW(ReadFileLines(dir.path / "a"), EFileNotReadable);
  EXPECT_THROW(ReadFileLines(dir.path), EFileNotReadable);
  EXPECT_TRUE(ReadFileLines(dir.path / "dangling").empty());
  EXPECT_TRUE(ReadFileLines(dir.path / "missing").empty());
}

// A manifest is the server's text: one past its bound raises before it is read into memory.
TEST(Manifest, OnePastItsBoundIsNotRead) {
  TempFolder dir;
  const fs::path manifest = dir.path / "pos-manifest.txt";
  const std::string line = "KESTRUNE_VERSION=1.2.3\n";
  for (const std::size_t size : {kMaxManifestBytes, kMaxManifestBytes + 1}) {
    std::ofstream(manifest, std::ios::binary | std::ios::trunc)
        << line << std::string(size - line.size(), '#');
    if (size <= kMaxManifestBytes)
      EXPECT_EQ(ReadManifestValue(manifest, "KESTRUNE_VERSION"), "1.2.3");
    else
      EXPECT_THROW(ReadManifestValue(manifest, "KESTRUNE_VERSION"), EFileNotReadable);
  }
}

TEST(TAgentParams, UndecodableStoredPasswordIsReportedAndKept) {
  TempFolder dir;
  std::ofstream(dir.path / "Kestrune.ini") << "FTP_PWD=qf1***\nFTP_HOST=h\n";
  TAgentParams params(dir.path / "Kestrune");
  std::vector<std::pair<std::string, bool>> logged;
  params.LoadParams([&](const std::string& l, bool isError) { logged.emplace_back(l, isError); });
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_TRUE(logged.back().second);
  EXPECT_EQ(logged.back().first.rfind("The stored FTP_PWD cannot be decoded: ", 0), 0u);
  EXPECT_EQ(params.getValue("FTP_PWD"), "qf1***");
  EXPECT_EQ(params.getValue("FTP_HOST"), "h");
}

TEST(TAgentParams, PublishedChangesAreAppliedAndWrittenOnce) {
  TempFolder dir;
  const fs::path exe = dir.path / "bin" / "Kestrune";
  const std::string ini = exe.string() + ".ini";
  std::ofstream(ini) << "FTP_MODE=F\nFTP_PWD=secret\nPOS_TO_INTERIM_SEND_FREQUENCY=30\n";
  TAgentParams params(exe);
  params.LoadParams([](const std::string&, bool) {});
  const std::vector<std::string> published{"FTP_MODE=P", "POS_TO_INTERIM_SEND_FREQUENCY=60",
                                           "FTP_PWD=" + EncodeStoredPassword("secret"),
                                           "FTP_PORT=", "NOT_A_LINE"};
  const auto changes = params.ApplyAndWriteParams(published).changes;
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].name, "FTP_MODE");
  EXPECT_EQ(changes[0].oldValue, "F");
  EXPECT_EQ(changes[0].newValue, "P");
  EXPECT_EQ(changes[1].newValue, "60");
  EXPECT_EQ(params.getValue("FTP_PORT"), "21");
  const std::string written = readFile(ini);
  EXPECT_NE(written.find("FTP_MODE=P\n"), std::string::npos) << written;
  EXPECT_NE(written.find("POS_TO_INTERIM_SEND_FREQUENCY=60\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(ini + ".tmp"));

  // The same publication again is no change, and the file is left alone.
  fs::remove(ini);
  EXPECT_TRUE(params.ApplyAndWriteParams(published).changes.empty());
  EXPECT_FALSE(fs::exists(ini));
}

// A password the parameter file cannot hold (a stored form that does not decode, a character
// outside its code page) is refused alone, without a word of it in the log: the other items of the
// publication apply, and the same publication applied again changes nothing more.
TEST(TAgentParams, AnUnusablePublishedPasswordIsRefusedAlone) {
  struct TCase {
    const char* name;
    std::string password;
    const char* reason;
  };
  for (const TCase& c :
       {TCase{"does not decode", "qf1***", "its stored form does not decode"},
        TCase{"outside the code page", "p\xE2\x82\xAC\xE4\xB8\xAD",
              "it holds a character the parameter file's code page (Windows-1252) lacks"}}) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const fs::path ini = dir.path / "Kestrune.ini";
    std::ofstream(ini) << "FTP_MODE=F\nFTP_PWD=secret\n";
    TAgentParams params(dir.path / "Kestrune");
    params.LoadParams([](const std::string&, bool) {});
    const std::vector<std::string> published{"FTP_MODE=K", "FTP_PWD=" + c.password};
    const auto first = params.ApplyAndWriteParams(published);
    ASSERT_EQ(first.changes.size(), 1u);
    EXPECT_EQ(first.changes[0].name, "FTP_MODE");
    EXPECT_EQ(first.refused,
              std::vector<std::string>{
                  "The published parameter FTP_PWD is refused: " + std::string(c.reason) + "."});
    EXPECT_EQ(params.getValue("FTP_PWD"), "secret");
    EXPECT_NE(readFile(ini).find("FTP_MODE=K\n"), std::string::npos) << readFile(ini);
    EXPECT_NE(readFile(ini).find("FTP_PWD=" + EncodeStoredPassword("secret") + "\n"),
              std::string::npos);
    const auto again = params.ApplyAndWriteParams(published);
    EXPECT_TRUE(again.changes.empty());
    EXPECT_TRUE(again.refused.empty()) << "the refusal is told once";
  }
}

TEST(TAgentParams, StationIdentitySurvivesASharedParameterFile) {
  TempFolder dir;
  const fs::path exe = dir.path / "bin" / "Kestrune";
  const fs::path ini = exe.string() + ".ini";
  std::vector<std::string> lines;
  auto start = [&](const std::string& file) {
    std::ofstream(ini, std::ios::trunc) << file;
    auto params = std::make_unique<TAgentParams>(exe);
    params->LoadParams([](const std::string&, bool) {});
    lines.clear();
    params->ApplyStationIdentity([&](const std::string& line, bool) { lines.push_back(line); });
    params->WriteParams();
    return params;
  };
  // The first start takes the identity from the station's own file.
  const fs::path identity = start("QFCLID=C1\nCASH_ID=0101\nOTHER=1\n")->identityFileName();
  EXPECT_EQ(readFile(identity), "QFCLID=C1\nCASH_ID=0101\n");
  EXPECT_TRUE(lines.empty());
  // A file downloaded from the client's folder names another cash: the station keeps its own and
  // says where its identity is changed.
  const auto second = start("CASH_ID=9999\nQFCLID=C1\nOTHER=2\n");
  EXPECT_EQ(second->getValue("CASH_ID"), "0101");
  EXPECT_EQ(second->getValue("OTHER"), "2");
  EXPECT_EQ(readFile(ini).rfind("CASH_ID=0101\nQFCLID=C1\nOTHER=2\n", 0), 0u) << readFile(ini);
  EXPECT_EQ(lines, std::vector<std::string>{"CASH_ID=9999 of " + ini.string() +
                                            " is not this station's: CASH_ID=0101 of " +
                                            identity.string() + " is used. Change it there."});
  // An identity file without a client id takes it from the parameter file, keeping its cash id.
  std::ofstream(identity, std::ios::trunc) << "CASH_ID=0202\n";
  const auto third = start("QFCLID=C2\nCASH_ID=9999\n");
  EXPECT_EQ(third->getValue("CASH_ID"), "0202");
  EXPECT_EQ(third->getValue("QFCLID"), "C2");
  EXPECT_EQ(readFile(identity), "CASH_ID=0202\nQFCLID=C2\n");
}

// Identity values the head office publishes are the station's own: the next start keeps them and
// the same publication changes nothing more.
TEST(TAgentParams, PublishedIdentityReachesTheIdentityFile) {
  TempFolder dir;
  const fs::path exe = dir.path / "bin" / "Kestrune";
  const fs::path ini = exe.string() + ".ini";
  std::ofstream(ini) << "QFCLID=C1\nCASH_ID=0101\n";
  std::vector<std::string> lines;
  auto start = [&] {
    auto params = std::make_unique<TAgentParams>(exe);
    params->LoadParams([](const std::string&, bool) {});
    lines.clear();
    params->ApplyStationIdentity([&](const std::string& line, bool) { lines.push_back(line); });
    return params;
  };
  const std::vector<std::string> published{"CASH_ID=0102", "QFCLID=", "OTHER=1"};
  EXPECT_EQ(start()->ApplyAndWriteParams(published).changes.size(), 2u);
  EXPECT_EQ(readFile(exe.string() + ".identity"), "QFCLID=C1\nCASH_ID=0102\n");

  const auto next = start();
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(next->getValue("CASH_ID"), "0102");
  EXPECT_EQ(next->getValue("QFCLID"), "C1");
  EXPECT_TRUE(next->ApplyAndWriteParams(published).changes.empty());
}

// A publication applied twice changes nothing: a name given twice (a key typed twice in the head
// office's memo) counts its last value once, an item the file cannot hold as written (a line
// break, a NUL) is refused alone, and a password is compared as the file gives it back. Each
// publication asks for one restart at most, applied again by the same agent or by the agent the
// restart started, and a refusal is told once by each agent.
TEST(TAgentParams, APublicationAppliedTwiceAsksForOneRestartAtMost) {
  struct TCase {
    const char* name;
    std::vector<std::string> published;
    std::size_t refused;
    std::string written;  // a line the file holds afterwards; empty when it is not written
    std::string file = "WS_HO=http://old\nFTP_MODE=F\n";
  };
  const TCase cases[] = {
      {"a key twice", {"WS_HO=http://a", "ws_ho=http://b"}, 0, "WS_HO=http://b\n"},
      {"a value with a line break", {"WS_HO=http://a\r\nX=1", "FTP_MODE=P"}, 1, "FTP_MODE=P\n"},
      {"only a value with a line break", {"NOTE=one\ntwo"}, 1, ""},
      {"a NUL in a name", {std::string("NO\0TE=1", 7), "WS_HO=http://c"}, 1, "WS_HO=http://c\n"},
      // A byte that is not UTF-8 comes back from the file as its Windows-1252 character.
      {"a password that is not UTF-8",
       {"FTP_PWD=caf\xE9"},
       0,
       "FTP_PWD=" + EncodeStoredPassword("caf\xC3\xA9") + "\n"},
      // A password the file holds that its code page lacks (a technician's edit) is kept as it is.
      {"a password in the file outside the code page",
       {"WS_HO=http://d"},
       0,
       "FTP_PWD=\xC5\x81odz\n",
       "WS_HO=http://old\nFTP_PWD=\xC5\x81odz\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const fs::path exe = dir.path / "Kestrune";
    std::ofstream(exe.string() + ".ini") << c.file;
    auto start = [&] {
      auto params = std::make_unique<TAgentParams>(exe);
      params->LoadParams([](const std::string&, bool) {});
      return params;
    };
    int restarts = 0;
    auto apply = [&](TAgentParams& params, std::size_t refused) {
      const auto result = params.ApplyAndWriteParams(c.published);
      EXPECT_EQ(result.refused.size(), refused);
      for (const auto& line : result.refused)
        EXPECT_EQ(line.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << line;
      if (!result.changes.empty()) ++restarts;
    };
    const std::string before = readFile(exe.string() + ".ini");
    auto running = start();
    apply(*running, c.refused);
    apply(*running, 0);
    // The agent the restart starts reads the file the publication wrote.
    apply(*start(), c.refused);
    EXPECT_EQ(restarts, c.written.empty() ? 0 : 1);
    const std::string after = readFile(exe.string() + ".ini");
    if (!c.written.empty())
      EXPECT_NE(after.find(c.written), std::string::npos) << after;
    else
      EXPECT_EQ(after, before);
    for (const char* broken : {"\nX=1", "\ntwo", "NO"})
      EXPECT_EQ(after.find(broken), std::string::npos) << after;
  }
}

// A publication of many items the file cannot hold logs a bounded number of lines.
TEST(TAgentParams, RefusedItemsAreLoggedWithinABound) {
  TempFolder dir;
  TAgentParams params(dir.path / "Kestrune");
  params.LoadParams([](const std::string&, bool) {});
  std::vector<std::string> published;
  for (int i = 0; i < 40; ++i) published.push_back("K" + std::to_string(i) + "=a\nb");
  const auto result = params.ApplyAndWriteParams(published);
  ASSERT_EQ(result.refused.size(), TAgentParams::kMaxRefusedShown + 1);
  EXPECT_EQ(result.refused.back(),
            "24 more published parameters are refused for the same reasons.");
  EXPECT_TRUE(result.changes.empty());
  // Told once: the same refusals at the next pull say nothing new; other ones are told.
  EXPECT_TRUE(params.ApplyAndWriteParams(published).refused.empty());
  published.pop_back();
  EXPECT_EQ(params.ApplyAndWriteParams(published).refused.back(),
            "23 more published parameters are refused for the same reasons.");
}

// The file may have changed since the start (a downloaded parameter file waiting for its restart,
// a technician's edit): the publication is applied onto its lines as they are now, never onto the
// list the agent started with, and never onto a file that holds no parameter now.
TEST(TAgentParams, APublicationIsAppliedOntoTheFileAsItIsNow) {
  TempFolder dir;
  const fs::path exe = dir.path / "Kestrune";
  const fs::path ini = exe.string() + ".ini";
  std::ofstream(ini) << "QFCLID=C1\nCASH_ID=0101\nFTP_HOST=old\nFTP_PWD=secret\n";
  TAgentParams params(exe);
  params.LoadParams([](const std::string&, bool) {});
  // The client's shared file, downloaded meanwhile: another cash id, a host and a password of its
  // own, a key the start never saw.
  std::ofstream(ini, std::ios::trunc)
      << "CASH_ID=9999\nQFCLID=C1\nFTP_HOST=new\nFTP_PWD=" << EncodeStoredPassword("other")
      << "\nNEW_KEY=1\n";
  const auto result = params.ApplyAndWriteParams({"WS_HO=http://ho/api"});
  ASSERT_EQ(result.changes.size(), 1u);
  EXPECT_EQ(readFile(ini),
            "CASH_ID=0101\nQFCLID=C1\nFTP_HOST=new\nFTP_PWD=" + EncodeStoredPassword("other") +
                "\nNEW_KEY=1\nWS_HO=http://ho/api\n");
  // The list the agent runs with takes the change only.
  EXPECT_EQ(params.getValue("FTP_HOST"), "old");
  EXPECT_EQ(params.getValue("WS_HO"), "http://ho/api");

  // A run killed or cancelled while it waited for the list applies nothing.
  const std::string written = readFile(ini);
  const auto unwanted =
      params.ApplyAndWriteParams({"WS_HO=http://ho/other", "NOTE=a\nb"}, [] { return false; });
  EXPECT_TRUE(unwanted.changes.empty());
  EXPECT_TRUE(unwanted.refused.empty());
  EXPECT_EQ(readFile(ini), written);
  EXPECT_EQ(params.getValue("WS_HO"), "http://ho/api");

  // A file emptied since (a cut write) is refused as at the start: nothing is written over it.
  std::ofstream(ini, std::ios::trunc) << "\n";
  EXPECT_THROW(params.ApplyAndWriteParams({"WS_HO=http://ho/other"}), std::runtime_error);
  EXPECT_EQ(readFile(ini), "\n");
  EXPECT_EQ(params.getValue("WS_HO"), "http://ho/api");
}

// Without a usable parameter file (none, or one found unusable, which is never written) the agent
// runs on the parameter-file server the identity file keeps, else on that of the copy fetched
// last, so the download can bring a sound file: the keys of one source, never a mix of two.
TEST(TAgentParams, WithoutAUsableFileTheServerKeysComeFromTheIdentityElseTheKeptCopy) {
  struct TCase {
    const char* name;
    std::string ini;  // empty: no file
    std::string identity;
    const char* host;
    const char* user;
    bool fromIdentity;
  };
  const std::string kept =
      "INI_FTP_HOST=kept.example\nINI_FTP_PORT=2121\nINI_FTP_USER=\nFTP_HOST=dist.example\n";
  const std::string own =
      "QFCLID=C1\nINI_FTP_HOST=own.example\nINI_FTP_USER=station\nFTP_HOST=dist.example\n";
  const TCase cases[] = {
      {"unusable, the identity's", std::string(64, '\0'), own, "own.example", "station", true},
      {"missing, the identity's", "", own, "own.example", "station", true},
      {"unusable, the kept copy's", std::string(64, '\0'), "QFCLID=C1\n", "kept.example", "",
       false},
      {"missing, the kept copy's", "", "QFCLID=C1\nINI_FTP_USER=station\n", "kept.example", "",
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const fs::path exe = dir.path / "Kestrune";
    const fs::path ini = exe.string() + ".ini";
    if (!c.ini.empty()) std::ofstream(ini, std::ios::binary) << c.ini;
    TAgentParams params(exe);
    std::ofstream(params.identityFileName()) << c.identity;
    fs::create_directories(params.keptIniFileName().parent_path());
    std::ofstream(params.keptIniFileName()) << kept;
    std::vector<std::pair<std::string, bool>> logged;
    params.LoadParams([&](const std::string& l, bool isError) { logged.emplace_back(l, isError); });
    params.ApplyStationIdentity();
    EXPECT_EQ(params.getValue("INI_FTP_HOST"), c.host);
    EXPECT_EQ(params.getValue("INI_FTP_USER"), c.user);
    EXPECT_EQ(params.getValue("INI_FTP_PORT"), c.fromIdentity ? "" : "2121");
    // Only the parameter-file server's keys.
    EXPECT_EQ(params.getValue("FTP_HOST"), "");
    const fs::path source = c.fromIdentity ? params.identityFileName() : params.keptIniFileName();
    EXPECT_EQ(logged.back(),
              std::make_pair("The parameter-file server is taken from \"" + source.string() +
                                 "\", so that the download can bring a sound "
                                 "parameter file.",
                             false));
    // Neither file is written with them.
    EXPECT_EQ(readFile(params.identityFileName()), c.identity);
    if (c.ini.empty()) {
      EXPECT_FALSE(params.writeBackAllowed());
      EXPECT_FALSE(fs::exists(ini));
    } else {
      EXPECT_THROW(params.ApplyAndWriteParams({"WS_HO=http://ho/api"}), std::runtime_error);
      EXPECT_EQ(readFile(ini), c.ini);
    }
  }
}

// The identity file keeps the parameter-file server's keys of the file in use, exactly as the file
// gives them: a download may replace that file by a server's file without them. Keys of two
// servers would reach neither once the file is lost.
TEST(TAgentParams, TheIdentityKeepsTheServerKeysOfTheFileInUse) {
  TempFolder dir;
  const fs::path exe = dir.path / "Kestrune";
  auto start = [&](const std::string& file) {
    std::ofstream(exe.string() + ".ini", std::ios::trunc) << file;
    TAgentParams params(exe);
    params.LoadParams([](const std::string&, bool) {});
    params.ApplyStationIdentity();
    return readFile(params.identityFileName());
  };
  EXPECT_EQ(start("QFCLID=C1\nINI_FTP_HOST=a\nINI_FTP_PWD=" + EncodeStoredPassword("p") + "\n"),
            "QFCLID=C1\nINI_FTP_HOST=a\nINI_FTP_PWD=" + EncodeStoredPassword("p") + "\n");
  // Another server named by the file: the identity follows it.
  EXPECT_EQ(start("QFCLID=C1\nINI_FTP_HOST=b\nINI_FTP_PWD=" + EncodeStoredPassword("p") + "\n"),
            "QFCLID=C1\nINI_FTP_PWD=" + EncodeStoredPassword("p") + "\nINI_FTP_HOST=b\n");
  // A file without them (the server's file as fetched) keeps what the identity holds.
  EXPECT_EQ(start("QFCLID=C1\nWS_HO=http://ho/api\n"),
            "QFCLID=C1\nINI_FTP_PWD=" + EncodeStoredPassword("p") + "\nINI_FTP_HOST=b\n");
  // Nor does one that names no server: its other keys would pair with the identity's host.
  EXPECT_EQ(start("QFCLID=C1\nINI_FTP_PORT=2121\n"),
            "QFCLID=C1\nINI_FTP_PWD=" + EncodeStoredPassword("p") + "\nINI_FTP_HOST=b\n");
  // A file whose server has its own port and account, then one that names another server alone:
  // the identity keeps none of the old server's keys, so the new one is reached on the defaults.
  EXPECT_EQ(start("QFCLID=C1\nINI_FTP_HOST=old\nINI_FTP_PORT=2121\nINI_FTP_USER=olduser\n"),
            "QFCLID=C1\nINI_FTP_HOST=old\nINI_FTP_PORT=2121\nINI_FTP_USER=olduser\n");
  EXPECT_EQ(start("QFCLID=C1\nINI_FTP_HOST=new\n"), "QFCLID=C1\nINI_FTP_HOST=new\n");
  // The file lost, the agent reaches the new server on its defaults.
  fs::remove(exe.string() + ".ini");
  TAgentParams lost(exe);
  lost.LoadParams([](const std::string&, bool) {});
  EXPECT_EQ(lost.getValue("INI_FTP_HOST"), "new");
  EXPECT_EQ(lost.getValue("INI_FTP_PORT"), "");
  EXPECT_EQ(lost.getValue("INI_FTP_USER"), "");
}

// Publications, up to 1024 new names each, would otherwise grow the parameter file past what the
// download takes, a few names at a time: a new name that would take the file past its bound (a
// file an older version let grow past it takes none) is refused, by name, told once;
// the names the file holds take their new values within the file's hard bound, and the new names
// that fit are added in the publication's order.
TEST(TAgentParams, APublicationAddsNoNewNameThatWouldPassTheFilesBound) {
  TempFolder dir;
  const fs::path exe = dir.path / "Kestrune";
  const fs::path ini = exe.string() + ".ini";
  std::ofstream(ini) << "QFCLID=C1\nWS_HO=http://ho/old\n";
  TAgentParams params(exe);
  params.LoadParams([](const std::string&, bool) {});
  const auto name = [](int i) { return "PUBLISHED_NAME_" + std::to_string(10000 + i); };
  const auto publication = [&](int names) {
    std::vector<std::string> items{"WS_HO=http://ho/new"};
    for (int i = 0; i < names; ++i) items.push_back(name(i) + "=" + std::string(700, 'v'));
    return items;
  };
  // 722 bytes a name after the file's 30: 90 of them fit in 64 KiB, the 91st does not.
  const auto applied = params.ApplyAndWriteParams(publication(100));
  EXPECT_EQ(applied.changes.size(), 91u);
  ASSERT_EQ(applied.refused.size(), 10u);
  for (int i = 90; i < 100; ++i)
    EXPECT_EQ(applied.refused[i - 90],
              "The published parameter " + name(i) +
                  " is refused: a new name is added only while the parameter file stays within "
                  "65536 bytes.");
  EXPECT_EQ(fs::file_size(ini), 30u + 90 * 722);
  EXPECT_EQ(params.getValue("WS_HO"), "http://ho/new");
  EXPECT_EQ(params.getValue(name(89)), std::string(700, 'v'));
  EXPECT_EQ(params.getValue(name(90)), "");
  const auto again = params.ApplyAndWriteParams(publication(100));
  EXPECT_TRUE(again.changes.empty());
  EXPECT_TRUE(again.refused.empty()) << "told once";
  EXPECT_EQ(fs::file_size(ini), 30u + 90 * 722);
  // The next new name that would pass the bound, on top of the names now in the file; a smaller
  // one after it still fits.
  const auto more = params.ApplyAndWriteParams({"MORE=" + std::string(10000, 'm'), "SMALL=s"});
  ASSERT_EQ(more.refused.size(), 1u);
  EXPECT_EQ(more.refused[0].rfind("The published parameter MORE is refused: ", 0), 0u)
      << more.refused[0];
  ASSERT_EQ(more.changes.size(), 1u);
  EXPECT_EQ(more.changes[0].name, "SMALL");
  EXPECT_EQ(params.getValue("MORE"), "");

  // A file an older version let grow past the bound: its names take their new values, a longer
  // one included (the head office moving to https); a new name that makes it larger is refused
  // and said, the rest of the publication applied.
  std::ofstream(ini, std::ios::trunc)
      << "QFCLID=C1\nWS_HO=http://ho/old\nGROWN=" << std::string(70000, 'g') << "\n";
  TAgentParams grown(exe);
  grown.LoadParams([](const std::string&, bool) {});
  EXPECT_EQ(grown.ApplyAndWriteParams({"WS_HO=http://ho/new"}).changes.size(), 1u);
  EXPECT_EQ(grown.getValue("WS_HO"), "http://ho/new");
  const auto https = grown.ApplyAndWriteParams({"WS_HO=https://ho/new", "NEW_NAME=n"});
  ASSERT_EQ(https.changes.size(), 1u);
  EXPECT_EQ(https.changes[0].newValue, "https://ho/new");
  ASSERT_EQ(https.refused.size(), 1u);
  EXPECT_EQ(https.refused[0].rfind("The published parameter NEW_NAME is refused: ", 0), 0u)
      << https.refused[0];
  EXPECT_EQ(grown.getValue("WS_HO"), "https://ho/new");
  EXPECT_NE(readFile(ini).find("WS_HO=https://ho/new\n"), std::string::npos);
  EXPECT_EQ(readFile(ini).find("NEW_NAME"), std::string::npos);
  // A new name that takes no more than a shorter value gave back is refused all the same: the file
  // stays past the bound.
  const auto shorter = grown.ApplyAndWriteParams({"GROWN=" + std::string(69990, 'g'), "N=1"});
  ASSERT_EQ(shorter.changes.size(), 1u);
  EXPECT_EQ(shorter.changes[0].name, "GROWN");
  ASSERT_EQ(shorter.refused.size(), 1u);
  EXPECT_EQ(shorter.refused[0].rfind("The published parameter N is refused: ", 0), 0u)
      << shorter.refused[0];
  EXPECT_EQ(grown.getValue("N"), "");
}

// A name the file holds takes a long value for a while and gives it back, round after round, new
// names coming while the file is large: they never take it past its bound, however many rounds.
TEST(TAgentParams, NewNamesNeverPassTheFilesBoundWhileAHeldValueIsLong) {
  TempFolder dir;
  const fs::path exe = dir.path / "Kestrune";
  const fs::path ini = exe.string() + ".ini";
  std::ofstream(ini) << "QFCLID=C1\nHELD=h\n";
  TAgentParams params(exe);
  params.LoadParams([](const std::string&, bool) {});
  // Long, yet within the hard bound beside the largest file new names make.
  const std::string longValue(60000, 'h');
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Each time the held name's long value applies, the file past the new names' bound.
    ASSERT_EQ(params.ApplyAndWriteParams({"HELD=" + longValue}).changes.size(), 1u);
    EXPECT_EQ(params.getValue("HELD"), longValue);
    // Thirty new names of a kilobyte each, the held value given back with them.
    std::vector<std::string> items{"HELD=h"};
    for (int i = 0; i < 30; ++i)
      items.push_back("ROUND" + std::to_string(round) + "_NAME" + std::to_string(10 + i) + "=" +
                      std::string(1000, 'v'));
    params.ApplyAndWriteParams(items);
    EXPECT_EQ(params.getValue("HELD"), "h");
    EXPECT_LE(fs::file_size(ini), kMaxParameterFileBytes);
  }
  // The first two rounds' names fit, and a few of the third's.
  EXPECT_EQ(params.getValue("ROUND1_NAME39"), std::string(1000, 'v'));
  EXPECT_EQ(params.getValue("ROUND2_NAME10"), std::string(1000, 'v'));
  EXPECT_EQ(params.getValue("ROUND2_NAME39"), "");
  EXPECT_EQ(params.getValue("ROUND3_NAME10"), "");
  EXPECT_EQ(params.getValue("ROUND5_NAME39"), "");
}

// No publication takes the parameter file or the identity file past 128 KiB: a longer value of a
// name the file holds applies up to that bound, to the byte; a file made larger by hand takes only
// what makes it no longer; what frees room counts first, whatever the publication's order; each
// change refused is named, the rest of the publication applied.
TEST(TAgentParams, NoPublicationTakesTheFilesPastTheirHardBound) {
  const std::string heldTo =
      "The published parameter HELD is refused: with its value the parameter "
      "file would be longer than the 131072 bytes it may hold.";
  const auto longer = [](const std::string& name) {
    return "The published parameter " + name +
           " is refused: with its value the parameter file would be longer than the 131072 bytes "
           "it may hold.";
  };
  struct TCase {
    const char* name;
    std::string ini;
    std::string identity;  // none when empty
    std::vector<std::string> published;
    std::vector<std::string> applied;  // the changes' names
    std::vector<std::string> refused;
  };
  const std::string grown =
      "QFCLID=C1\nWS_HO=http://ho/old\nGROWN=" + std::string(140000, 'g') + "\n";
  const TCase cases[] = {
      // 10 + 5 + 131056 + 1 bytes: exactly the bound.
      {"a held name's value up to the bound",
       "QFCLID=C1\nHELD=h\n",
       "",
       {"HELD=" + std::string(131056, 'v')},
       {"HELD"},
       {}},
      {"one byte past it",
       "QFCLID=C1\nHELD=h\n",
       "",
       {"HELD=" + std::string(131057, 'v'), "N=1"},
       {"N"},
       {heldTo}},
      {"https in a file past 64 KiB",
       "QFCLID=C1\nWS_HO=http://ho/old\nGROWN=" + std::string(70000, 'g') + "\n",
       "",
       {"WS_HO=https://ho/new"},
       {"WS_HO"},
       {}},
      {"a file past 128 KiB made by hand: longer refused, as long and shorter applied",
       grown,
       "",
       {"WS_HO=https://ho/old", "HELD=h", "GROWN=" + std::string(139000, 'g')},
       {"GROWN"},
       {longer("WS_HO"),
        "The published parameter HELD is refused: a new name is added only while "
        "the parameter file stays within 65536 bytes."}},
      {"the same length in that file", grown, "", {"WS_HO=http://ho/new"}, {"WS_HO"}, {}},
      {"room freed later in the publication counts first",
       "QFCLID=C1\nA=a\nB=" + std::string(70000, 'b') + "\n",
       "",
       {"A=" + std::string(70000, 'a'), "B=b"},
       {"A", "B"},
       {}},
      {"a published CASH_ID of 200,000 characters",
       "QFCLID=C1\nCASH_ID=01\nWS_HO=http://ho/old\n",
       "",
       {"CASH_ID=" + std::string(200000, '9'), "WS_HO=https://ho/new"},
       {"WS_HO"},
       {longer("CASH_ID")}},
      {"a second FTP_PWD line stored in the first's place",
       "QFCLID=C1\nFTP_PWD=a\nFTP_PWD=" + std::string(60000, 'p') +
           "\nWS_HO=" + std::string(60000, 'w') + "\n",
       "",
       {"FTP_PWD="},
       {},
       {longer("FTP_PWD")}},
      {"a plain FTP_PWD written by hand in a file past 128 KiB",
       "QFCLID=C1\nFTP_PWD=" + std::string(40000, 'p') + "\nGROWN=" + std::string(95000, 'g') +
           "\n",
       "",
       {"GROWN=" + std::string(94999, 'g')},
       {},
       {"The published parameter GROWN is refused: written with it, the parameter file would be "
        "longer than both the 131072 bytes it may hold and the 135026 it holds now."}},
      {"the identity file's own bound",
       "QFCLID=C1\nCASH_ID=01\n",
       "QFCLID=C1\nCASH_ID=01\nINI_FTP_PWD=" + std::string(100000, 'p') + "\n",
       {"CASH_ID=" + std::string(40000, '9')},
       {},
       {"The published parameter CASH_ID is refused: with its value the identity file "
        "\"{identity}\" would be longer than the 131072 bytes it may hold."}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const fs::path exe = dir.path / "Kestrune";
    const fs::path ini = exe.string() + ".ini";
    const fs::path identity = exe.string() + ".identity";
    std::ofstream(ini) << c.ini;
    if (!c.identity.empty()) std::ofstream(identity) << c.identity;
    TAgentParams params(exe);
    params.LoadParams([](const std::string&, bool) {});
    params.ApplyStationIdentity();
    const std::string iniBefore = readFile(ini), identityBefore = readFile(identity);
    const auto result = params.ApplyAndWriteParams(c.published);
    std::vector<std::string> applied;
    for (const auto& change : result.changes) applied.push_back(change.name);
    EXPECT_EQ(applied, c.applied);
    std::vector<std::string> refused = c.refused;
    for (std::string& line : refused)
      if (const auto at = line.find("{identity}"); at != std::string::npos)
        line.replace(at, 10, identity.string());
    EXPECT_EQ(result.refused, refused);
    for (const auto& [file, before] :
         {std::pair{ini, iniBefore}, std::pair{identity, identityBefore}})
      EXPECT_LE(fs::file_size(file),
                std::max<std::uintmax_t>(kMaxPublishedFileBytes, before.size()))
          << file;
    if (applied.empty()) {
      EXPECT_EQ(readFile(ini), iniBefore);
      EXPECT_EQ(readFile(identity), identityBefore);
    }
    for (const std::string& item : c.published) {
      const std::string name = item.substr(0, item.find('='));
      const bool taken = std::find(applied.begin(), applied.end(), name) != applied.end();
      EXPECT_EQ(params.getValue(name) == item.substr(item.find('=') + 1), taken) << name;
    }
  }
}

// A head office gives the names the file holds long values, one a pull: the file grows up to its
// hard bound and no further; the pulls after ask for no restart and name each refusal once.
TEST(TAgentParams, LongValuesOneAPullStopAtTheHardBound) {
  TempFolder dir;
  const fs::path exe = dir.path / "Kestrune";
  const fs::path ini = exe.string() + ".ini";
  std::ofstream(ini) << "QFCLID=C1\nNAME1=1\nNAME2=2\nNAME3=3\nNAME4=4\nNAME5=5\nNAME6=6\nNAME7=7\n"
                        "NAME8=8\n";
  TAgentParams params(exe);
  params.LoadParams([](const std::string&, bool) {});
  for (int pull = 1; pull <= 8; ++pull) {
    SCOPED_TRACE(pull);
    const std::vector<std::string> published{"NAME" + std::to_string(pull) + "=" +
                                             std::string(60000, 'v')};
    const auto result = params.ApplyAndWriteParams(published);
    EXPECT_EQ(result.changes.size(), pull <= 2 ? 1u : 0u) << "a change asks for a restart";
    EXPECT_EQ(result.refused.size(), pull <= 2 ? 0u : 1u);
    EXPECT_LE(fs::file_size(ini), kMaxPublishedFileBytes);
    const auto again = params.ApplyAndWriteParams(published);
    EXPECT_TRUE(again.changes.empty());
    EXPECT_TRUE(again.refused.empty()) << "told once";
  }
  EXPECT_EQ(params.getValue("NAME2").size(), 60000u);
  EXPECT_EQ(params.getValue("NAME3"), "3");
}
