/*
 * Checks how stored database passwords are found and read. Each test gets its own temporary folder
 * as the suite folder and writes password files in the stations' encoding. It then drives
 * GetDbPassword and GetPasswordFilePath through alias matching, defaults, damaged lines, folder
 * search order and pointer files. Both functions keep their answers for the life of the process,
 * so every test uses new file paths or aliases. The fixture points the suite folder at its own
 * directory before each test and back at /opt/quenfold after it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/base64.hpp"
#include "common/stored_password.hpp"
#include "common/text_utils.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {
// A fresh folder per test: the caches live as long as the process, so no two tests share a path.
class PasswordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer ends up holding
    // the created folder's name.
    std::string pattern = (fs::temp_directory_path() / "kestrune-pwd-XXXXXX").string();
    // A null return means no folder was made, and the test stops before touching any path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Root = pattern;
    fs::create_directories(Root / "quenfold");
    fs::create_directories(Root / "project");
    // Points the suite folder lookup here, so the quenfold search and pwd.ptr reads only see files
    // this test wrote.
    SetQuenfoldFolder((Root / "quenfold").string());
  }
  void TearDown() override {
    // Resets the suite folder before the tree is removed, so no later lookup aims at a deleted
    // path.
    SetQuenfoldFolder("/opt/quenfold");
    fs::remove_all(Root);
  }

  // Writes lines the way the stations stored them: Windows-1252, Base64, triplets reversed.
  static std::string writePasswordFile(const fs::path& file, const std::vector<std::string>& lines,
                                       const char* eol = "\r\n") {
    std::ofstream out(file, std::ios::binary);
    // The order matters: Utf8ToAnsi runs first so Base64 encodes Windows-1252 bytes, and the
    // Base64 text then goes through UnscrambleTriplets; eol defaults to CRLF, and one test passes
    // a bare LF.
    for (const auto& line : lines) out << UnscrambleTriplets(EncodeBase64(Utf8ToAnsi(line))) << eol;
    return file.string();
  }
  static void writeText(const fs::path& file, const std::string& text) {
    // Writes bytes as given with no encoding, for a damaged line or a plain-text pointer file.
    std::ofstream(file, std::ios::binary) << text;
  }

  fs::path Root;
};
}  // namespace

// Names match without regard to case ("rq7745" finds RQ7745) and only the first '=' splits, so a
// value may hold more of them. A later ALL line replaces an earlier one, and an alias line beats
// ALL in either order. An empty value or no matching line gives the default "quillpond".
TEST_F(PasswordFile, AliasLineWinsOverAllLineWhereverItStands) {
  struct Case {
    std::vector<std::string> lines;
    std::string alias, expected;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {{"ALL=common", "OTHER=x"}, "RQ7745", "common"},
           {{"rq7745=own", "all=common"}, "RQ7745", "own"},
           {{"All=common", "Rq7745=own=with=equals"}, "rq7745", "own=with=equals"},
           {{"ALL=first", "ALL=second"}, "RQ7745", "second"},
           {{"RQ7745=mot€dé"}, "RQ7745", "mot€dé"},
           {{"OTHER=x"}, "RQ7745", "quillpond"},
           {{"RQ7745="}, "RQ7745", "quillpond"},
       }) {
    // Each case gets its own file name because answers are kept; reusing one path could return an
    // earlier case's value.
    std::string file = writePasswordFile(Root / ("pwd" + std::to_string(n++) + ".qf"), c.lines);
    // Prints the case's first line on failure so the failing case can be told apart.
    EXPECT_EQ(GetDbPassword(c.alias, file), c.expected) << c.lines[0];
  }
}

TEST_F(PasswordFile, MissingFileGivesTheDefaultPassword) {
  // A path to a missing file and an empty path both fall back to the default password.
  EXPECT_EQ(GetDbPassword("RQ7745", (Root / "none.qf").string()), "quillpond");
  EXPECT_EQ(GetDbPassword("RQ7745", ""), "quillpond");
  // The default is settable process-wide, so it is put back to "quillpond" for the tests that
  // expect it.
  SetDefaultDbAdminPassword("other");
  EXPECT_EQ(GetDbPassword("RQ7745", ""), "other");
  SetDefaultDbAdminPassword("quillpond");
}

TEST_F(PasswordFile, UnixLineEndsAndCachedAnswers) {
  std::string file = writePasswordFile(Root / "pwd.qf", {"ALIAS=one"}, "\n");
  EXPECT_EQ(GetDbPassword("alias", file), "one");
  // The file is rewritten with a new value, yet the answer stays "one": the first read for this
  // alias and file is kept.
  writePasswordFile(file, {"ALIAS=two"});
  EXPECT_EQ(GetDbPassword("alias", file), "one");
}

TEST_F(PasswordFile, DamagedLineRaises) {
  fs::path file = Root / "bad.qf";
  // A line that is not valid Base64 makes GetDbPassword throw EBase64Error instead of falling back
  // to the default.
  writeText(file, "YWJjZ\r\n");
  EXPECT_THROW(GetDbPassword("RQ7745", file.string()), EBase64Error);
}

TEST_F(PasswordFile, ProjectFolderFirstAndAnswersCached) {
  const std::string project = (Root / "project").string();
  writePasswordFile(Root / "quenfold" / "pwd.qf", {"ALL=x"});
  writePasswordFile(Root / "project" / "pwd.qf", {"ALL=x"});
  // With pwd.qf in both places, the project folder is searched before the suite folder; the result
  // is the folder joined with "/pwd.qf".
  EXPECT_EQ(GetPasswordFilePath("A1", project), project + "/pwd.qf");
  // Cached: the answer stays after the file is gone.
  fs::remove(Root / "project" / "pwd.qf");
  EXPECT_EQ(GetPasswordFilePath("A1", project), project + "/pwd.qf");
}

TEST_F(PasswordFile, SuiteFolderLast) {
  writePasswordFile(Root / "quenfold" / "pwd.qf", {"ALL=x"});
  // The project folder has no file, so the suite folder's file is returned; the trailing slash on
  // the project path does not change that.
  EXPECT_EQ(GetPasswordFilePath("A2", (Root / "project").string() + "/"),
            (Root / "quenfold" / "pwd.qf").string());
}

TEST_F(PasswordFile, NoFileGivesEmptyPath) {
  // With no pwd.qf in either folder and no pointer, the result is an empty string, not an error.
  EXPECT_EQ(GetPasswordFilePath("A3", (Root / "project").string()), "");
}

TEST_F(PasswordFile, PointerNamesTheFileOrItsFolder) {
  const fs::path quenfold = Root / "quenfold";
  fs::create_directories(Root / "db");
  writePasswordFile(Root / "db" / "pwd.qf", {"ALL=x"});
  // pwd.ptr in the suite folder names the file on its first line and later lines are ignored. The
  // name, written as PWD.QF, resolves to the pwd.qf that exists on disk.
  writeText(quenfold / "pwd.ptr", (Root / "db" / "PWD.QF").string() + "\r\nignored\r\n");
  // The project folder does not exist, so the lookup falls through to the pointer.
  EXPECT_EQ(GetPasswordFilePath("B1", (Root / "elsewhere").string()),
            (Root / "db" / "pwd.qf").string());
  // The pointer's answer is kept: a changed pointer is not read again.
  writeText(quenfold / "pwd.ptr", (Root / "other").string() + "\n");
  // Another alias with an empty project folder still gets the first pointer's answer, so the kept
  // answer is not tied to one alias.
  EXPECT_EQ(GetPasswordFilePath("B2", ""), (Root / "db" / "pwd.qf").string());
}

TEST_F(PasswordFile, PointerNamesAFolder) {
  fs::create_directories(Root / "db");
  writePasswordFile(Root / "db" / "pwd.qf", {"ALL=x"});
  // The pointer names a folder, and the pwd.qf inside it is returned.
  writeText(Root / "quenfold" / "pwd.ptr", (Root / "db").string() + "\n");
  EXPECT_EQ(GetPasswordFilePath("C1", (Root / "elsewhere").string()),
            (Root / "db" / "pwd.qf").string());
}
