#include <gtest/gtest.h>

#include "platform/file_version.hpp"
#include "platform/firebird_install.hpp"
#include "platform/station_share.hpp"
#include "platform_test_support.hpp"
#include "support/elf_image.hpp"
#include "support/version_note.hpp"

namespace kestrune::test {
namespace {

TEST(FileVersion, FirstLineOfTheVersionFileBesideTheProgram) {
  TScratchFolder scratch;
  struct TCase {
    const char* content;  // nullptr: no version file
    const char* version;
  };
  // A line is read up to its cap: a longer one gives no version.
  const std::string atCap(kMaxVersionTextBytes, '1'), pastCap = atCap + "1\n";
  for (const auto& c : std::initializer_list<TCase>{{nullptr, kVersionNotAvailable},
                                                    {"1.2.3.4\n", "1.2.3.4"},
                                                    {"  2.0 \r\nignored\n", "2.0"},
                                                    {"", kVersionNotAvailable},
                                                    {" \n1.0\n", kVersionNotAvailable},
                                                    {atCap.c_str(), atCap.c_str()},
                                                    {pastCap.c_str(), kVersionNotAvailable}}) {
    const auto program = scratch / "pos";
    std::filesystem::remove(VersionFilePath(program));
    if (c.content) std::ofstream(VersionFilePath(program)) << c.content;
    EXPECT_EQ(GetFileVersionString(program), c.version) << (c.content ? c.content : "(none)");
  }
}

TEST(FileVersion, ExecutablesBuiltHereCarryTheirVersionInANote) {
  EXPECT_EQ(ReadVersionNote(KESTRUNE_PATH), KESTRUNE_VERSION);
  EXPECT_EQ(ReadVersionNote(KESTRUNEGUARD_PATH), KESTRUNE_VERSION);
  TScratchFolder scratch;
  // A copy whose note says otherwise reports its note, whatever a version file beside it says.
  const auto copy = scratch / "kestruneguard";
  std::filesystem::copy_file(KESTRUNEGUARD_PATH, copy);
  std::ofstream(VersionFilePath(copy)) << "5.5.5.5\n";
  SetVersionNote(copy, "2.3.4.5");
  EXPECT_EQ(GetFileVersionString(copy), "2.3.4.5");
  // A program built elsewhere (fakeprog has no note) reads the file beside it.
  const auto pos = scratch / "pos";
  std::filesystem::copy_file(FAKEPROG_PATH, pos);
  std::ofstream(VersionFilePath(pos)) << "7.0\n";
  EXPECT_EQ(ReadVersionNote(pos), std::nullopt);
  EXPECT_EQ(GetFileVersionString(pos), "7.0");
}

// Sizes in the headers are checked against the file before anything is allocated or read.
TEST(FileVersion, SizesThatLieAreRefused) {
  struct TCase {
    const char* name;
    TElfImage image;
    std::optional<std::string> version;
  };
  const TCase cases[] = {
      {"honest", {"2.0"}, "2.0"},
      {"note of 4 GiB", {"2.0", EM_X86_64, uint64_t{1} << 32}, std::nullopt},
      {"note past the end of the file", {"2.0", EM_X86_64, 4096}, std::nullopt},
      {"name table of 2^62 bytes", {"2.0", EM_X86_64, 0, uint64_t{1} << 62}, std::nullopt},
  };
  TScratchFolder scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = scratch / "agent";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << MakeElfImage(c.image);
    std::optional<std::string> version;
    EXPECT_NO_THROW(version = ReadVersionNote(file));
    EXPECT_EQ(version, c.version);
  }
}

TEST(FileVersion, ExecutableOfThisMachine) {
  TScratchFolder scratch;
  const std::string guard = ReadFile(KESTRUNEGUARD_PATH);
  const std::string image = MakeElfImage({"1.0"});
  using enum TExecutableCheck;
  struct TCase {
    const char* name;
    std::string content;
    TExecutableCheck check;
  };
  const TCase cases[] = {
      {"built here", guard, Whole},
      {"cut short", guard.substr(0, guard.size() / 2), CutShort},
      {"made by the tests", image, Whole},
      {"without its section table", image.substr(0, image.size() - 8), CutShort},
      {"only part of its header", guard.substr(0, 20), CutShort},
      {"empty", "", CutShort},
      {"another machine", MakeElfImage({"1.0", EM_AARCH64}), Foreign},
      {"a script", "#!/bin/sh\nexit 0\n", Foreign},
  };
  for (const auto& c : cases) {
    const auto file = scratch / "program";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(CheckExecutableForThisMachine(file), c.check) << c.name;
  }
  EXPECT_EQ(CheckExecutableForThisMachine(scratch / "missing"), Foreign);
}

TEST(FirebirdInstall, HighestInstalledServerFolder) {
  TScratchFolder root;
  for (const char* dir : {"2.5", "3.0", "4.0", "junk", "10"})
    std::filesystem::create_directories(root / dir);
  for (const char* dir : {"2.5", "3.0", "junk", "10"})
    std::ofstream(root / dir / "firebird.conf") << "#\n";
  // 4.0 holds no server, "junk" and "10" are no versions.
  EXPECT_EQ(GetFirebirdInstanceFolder(root.path()), (root / "3.0").string() + "/");

  TScratchFolder empty;
  EXPECT_EQ(GetFirebirdInstanceFolder(empty.path()), "");
  EXPECT_EQ(GetFirebirdInstanceFolder(empty / "missing"), "");
}

TEST(FirebirdInstall, VersionAtLeast25) {
  struct TCase {
    const char* folder;
    bool atLeast25;
  };
  for (const auto& c :
       std::initializer_list<TCase>{{"/usr/lib/x86_64-linux-gnu/firebird/3.0/", true},
                                    {"/opt/firebird/2.5", true},
                                    {"/opt/firebird/10.0/", true},
                                    {"/opt/firebird/2.1/", false},
                                    {"/opt/firebird/1.5/", false},
                                    {"/opt/firebird/", false},
                                    {"", false}})
    EXPECT_EQ(IsFirebird25OrLater(c.folder), c.atLeast25) << c.folder;
}

TEST(FirebirdInstall, ThisStationsServer) {
  const std::string folder = GetFirebirdInstanceFolder();
  EXPECT_FALSE(folder.empty()) << "the Firebird server package is installed on every station";
  EXPECT_TRUE(IsFirebird25OrLater(folder)) << folder;
}

TEST(CentralShare, FolderOfPlainNamesOnly) {
  EXPECT_EQ(CentralShareFolder("POS-01", "posdb"), "/mnt/shares/POS-01/posdb/");
  EXPECT_EQ(CentralShareFolder("POS-01", "posdb", "/srv/shares"), "/srv/shares/POS-01/posdb/");
  for (const auto& [computer, share] :
       std::initializer_list<std::pair<const char*, const char*>>{{"", "posdb"},
                                                                  {"..", "posdb"},
                                                                  {"POS-01", ".."},
                                                                  {"POS-01", "."},
                                                                  {"a/b", "posdb"},
                                                                  {"POS-01", "db\\x"},
                                                                  {"POS-01", "/etc"},
                                                                  {"POS\n01", "posdb"}})
    EXPECT_THROW(CentralShareFolder(computer, share), std::invalid_argument)
        << computer << " " << share;
}

}  // namespace
}  // namespace kestrune::test
