// The picture upload job in a headless agent: picture rows of a throw-away pr.fdb, their files in
// the station's acquisition folder, the FTP peer as the pictures server.
#include "agent/upload_pictures_job.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "agent_station.hpp"
#include "platform/fake_service_control.hpp"
#include "support/fb_test_database.hpp"
#include "support/generated_scripts.hpp"
#include "tables/table_decl.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

// Path separators of either kind, ".", "..", the empty name and a line break are refused; "..jpg"
// is a plain name and accepted.
TEST(PlainFileName, OnlyANameInsideTheFolder) {
  const std::pair<const char*, bool> cases[] = {
      {"a.jpg", true}, {"photo 1.JPG", true}, {"", false},         {".", false},
      {"..", false},   {"a/b.jpg", false},    {"a\\b.jpg", false}, {"../Kestrune.ini", false},
      {"a\nb", false}, {"..jpg", true}};
  for (const auto& [name, plain] : cases) EXPECT_EQ(IsPlainFileName(name), plain) << name;
}

// Asks its own run to stop once the first picture is on the server.
class TStopAfterFirstPicture final : public TUploadPicturesJobThread {
 public:
  // The base Log runs first so the line is still recorded; the cancel is asked only after a
  // success line, so the picture already sent stays sent.
  TLogNode Log(const std::string& msg, TLogNode parentNode, TLogType logType) override {
    const TLogNode node = TUploadPicturesJobThread::Log(msg, parentNode, logType);
    if (msg == "File transfered successfully.") RequestCancel();
    return node;
  }
};

// Each test gets a fresh pr database built from the reference statements in its own scratch
// folder, plus an acquisition folder holding a.jpg, c.jpg and a/b.jpg.
class UploadPicturesJob : public TAgentStation {
 protected:
  void SetUp() override {
    TAgentStation::SetUp();
    // The database tests need the Firebird peer's credentials in the environment.
    ASSERT_FALSE(Env("ISC_PASSWORD").empty()) << "start tests/peers/firebird and source its env";
    RegisterTableClasses();
    DbFolder = NewScratchFolder("pictures");
    PR = std::make_unique<TFbTestDatabase>("pr", DbFolder.string());
    PR->Exec(ReferenceDatabaseStatements());
    Acquired = Station / "acquired";
    fs::create_directories(Acquired / "a");
    // Each file holds its own name, so a copy on the server shows which picture it came from.
    for (const char* name : {"a.jpg", "c.jpg", "a/b.jpg"}) WriteFile(Acquired / name, name);
  }
  void TearDown() override {
    // The database is dropped only after the station's own teardown has run.
    TAgentStation::TearDown();
    PR.reset();
    fs::remove_all(DbFolder);
  }

  /// The pictures server of the rows: the FTP peer.
  std::string host() const {
    // The HOST value the job connects to, as host:port.
    return Env("KESTRUNE_FTP_HOST") + ":" + Env("KESTRUNE_FTP_PYFTPD_PORT");
  }
  void picture(const std::string& id, const std::string& host, const std::string& file,
               const char* toSend, const char* opType = nullptr,
               const std::string& folder = "pics") {
    // A null pointer is written as SQL null, anything else as a quoted string.
    auto text = [](const char* v) { return v ? "'" + std::string(v) + "'" : std::string("null"); };
    // The folder gets "/" and the station's Tag in front: "pics" becomes "/Tag/pics".
    PR->Exec(
        {"INSERT INTO PICTURE (PICTUREID, HOST, FOLDER, FILENAMEONLY, TOSEND, OPTYPE) VALUES "
         "('" +
         id + "', '" + host + "', '/" + Tag + "/" + folder + "', '" + file + "', " + text(toSend) +
         ", " + text(opType) + ")"});
  }
  /// TOSEND of every picture, by id.
  std::map<std::string, std::string> marks() const {
    std::map<std::string, std::string> out;
    // Each row is "id=mark", with "-" for a null TOSEND; it is split at the first '='.
    for (const std::string& row : PR->Rows("select PICTUREID || '=' || coalesce(TOSEND, '-') "
                                           "from PICTURE"))
      out[row.substr(0, row.find('='))] = row.substr(row.find('=') + 1);
    return out;
  }
  // The first call writes the parameter file and starts the form with both database services
  // running; later calls reuse that form and change only the credentials.
  void run(const std::string& user, TJob::TThreadFactory makeThread = {}) {
    if (!Form) {
      WriteFile(Ini(), "TEST_MODE=Y\n" + ServerParams() +
                           "CASH_ID=0203\nFB_PORT=" + Env("KESTRUNE_FB_PORT") +
                           "\nPOSPR_LOCAL_DB_FOLDER=" + DbFolder.string() +
                           "\nIMG_ACQ_FOLDER=" + Acquired.string() +
                           "\nFB_SERVER_SVC=FbServer\nFB_GUARD_SVC=FbGuardian\nAGENT_DB_USER=" +
                           Env("ISC_USER") + "\nAGENT_DB_PWD=" + Env("ISC_PASSWORD") + "\n");
      StartForm();
      Services.SetState("FbServer", TServiceState::Running);
      Services.SetState("FbGuardian", TServiceState::Running);
      Form->setServiceControl(&Services);
    }
    Form->picturesFtpUser = user;
    Form->picturesFtpPwd = Env("KESTRUNE_FTP_PASSWORD");
    Form->picturesFtpPassive = true;
    // Without a factory the job keeps the thread it already has.
    if (makeThread) Form->UploadPicturesJob()->setThreadFactory(std::move(makeThread));
    RunJob(Form->UploadPicturesJob());
  }
  bool logged(const std::string& line) const { return Logged(Form->UploadPicturesJob(), line); }
  std::vector<std::string> errors() const { return ErrorLines(Form->UploadPicturesJob()); }
  // Counts error lines of the job that contain the part.
  size_t errorsMentioning(const std::string& part) const {
    const auto lines = errors();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  fs::path DbFolder, Acquired;
  std::unique_ptr<TFbTestDatabase> PR;
  TFakeServiceControl Services;
};

TEST_F(UploadPicturesJob, MarkedPicturesAreSentAndOnlyTheirMarksCleared) {
  // P1 is the only row that can be sent: P2 has no host, P3 is not marked, P4 is missing, and P5
  // to P7 are refused as names or links.
  picture("P1", host(), "a.jpg", "Y");
  picture("P2", "", "c.jpg", "Y");
  picture("P3", host(), "c.jpg", nullptr, "U");
  picture("P4", host(), "missing.jpg", "Y");
  picture("P5", host(), "../Kestrune.ini", "Y");
  picture("P6", host(), "a/b.jpg", "Y");
  // A link to the parameter file, and a folder two levels below any the server has.
  fs::create_symlink(Ini(), Acquired / "link.jpg");
  picture("P7", host(), "link.jpg", "Y");
  // P0's folder lies two levels below any the server has, so sending it fails.
  picture("P0", host(), "c.jpg", "Y", nullptr, "deep/er");
  // The same rows are run twice; each error still counts once in the second round and no mark
  // changes.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    run(Env("KESTRUNE_FTP_USER"));
    EXPECT_EQ(marks(), (std::map<std::string, std::string>{{"P0", "Y"},
                                                           {"P1", "-"},
                                                           {"P2", "Y"},
                                                           {"P3", "-"},
                                                           {"P4", "Y"},
                                                           {"P5", "Y"},
                                                           {"P6", "Y"},
                                                           {"P7", "Y"}}));
    EXPECT_EQ(errorsMentioning("Picture P4 marked for sending could not be found"), 1u);
    EXPECT_EQ(errorsMentioning("Picture P5 names no plain file"), 1u);
    EXPECT_EQ(errorsMentioning("Picture P6 names no plain file"), 1u);
    EXPECT_EQ(errorsMentioning("Picture P7 is a link"), 1u);
    EXPECT_EQ(errorsMentioning("Picture P0 could not be sent"), 1u);
    EXPECT_EQ(errorsMentioning("General error"), 0u) << ::testing::PrintToString(errors());
  }
  EXPECT_EQ(ReadFile(Remote / "pics" / "a.jpg"), "a.jpg");
  // c.jpg never arrives: P2 has no host, P3 is unmarked and P0 failed.
  EXPECT_FALSE(fs::exists(Remote / "pics" / "c.jpg"));
  EXPECT_FALSE(fs::exists(Remote / "pics" / "Kestrune.ini"));
  EXPECT_FALSE(fs::exists(Remote / "pics" / "link.jpg"));
  EXPECT_FALSE(fs::exists(Remote / "pics" / "b.jpg"));
  // A failed upload leaves no partial folder on the server.
  EXPECT_FALSE(fs::exists(Remote / "deep"));
}

TEST_F(UploadPicturesJob, NoUserOrAFailedUploadKeepsTheMarks) {
  picture("P1", host(), "a.jpg", "Y");
  // With no user the job logs the reason and stops without an error, and the mark stays.
  run("");
  EXPECT_TRUE(
      logged("FTP user for pictures upload not determined. Make sure PR Database Job has "
             "been run and that this parameter is defined in configurator."));
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(marks().at("P1"), "Y");

  // A user the server refuses makes the upload fail, and the mark stays for a later run.
  run("nobody");
  EXPECT_EQ(errorsMentioning("Picture P1 could not be sent"), 1u)
      << ::testing::PrintToString(errors());
  EXPECT_EQ(marks().at("P1"), "Y");
}

TEST_F(UploadPicturesJob, AStopRequestLeavesTheRestMarked) {
  picture("P1", host(), "a.jpg", "Y");
  picture("P2", host(), "c.jpg", "Y");
  // The job runs with the thread that stops itself after its first success.
  run(Env("KESTRUNE_FTP_USER"), [] { return std::make_shared<TStopAfterFirstPicture>(); });
  const auto marked = marks();
  // Exactly one picture is still marked.
  EXPECT_EQ(
      std::count_if(marked.begin(), marked.end(), [](const auto& m) { return m.second == "Y"; }), 1)
      << ::testing::PrintToString(marked);
  // Either picture may go first; whichever mark was cleared must match the file found on the
  // server.
  const bool firstSent = marked.at("P1") == "-";
  EXPECT_EQ(fs::exists(Remote / "pics" / "a.jpg"), firstSent);
  EXPECT_EQ(fs::exists(Remote / "pics" / "c.jpg"), !firstSent);
}

}  // namespace
}  // namespace kestrune::test
