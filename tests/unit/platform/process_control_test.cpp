#include "platform/process_control.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "platform/linux_program_windows.hpp"
#include "platform_test_support.hpp"

namespace kestrune::test {
namespace {

TEST(ProgramNames, ComparedAsTheStationDoes) {
  struct TCase {
    const char* a;
    const char* b;
    bool same;
  };
  for (const auto& c : std::initializer_list<TCase>{
           {"pos.exe", "pos", true},
           {"POS.EXE", "pos", true},
           {"Quivant.exe", "QUIVANT", true},
           {"abcdefghijklmnopqrst", "abcdefghijklmnoXYZ", true},  // only 15 characters count
           {"abcdefghijklmnopqrst.exe", "abcdefghijklmno", true},
           {"abcdefghijklmn", "abcdefghijklmo", false},
           {" pos ", "pos", true},
           {"pos", "pos2", false},
           {"pos.exe", "pos.ex", false},
       })
    EXPECT_EQ(SameProgramName(c.a, c.b), c.same) << c.a << " / " << c.b;
}

using ProcessControl = TStationFixture;

TEST_F(ProcessControl, FoundByNameWithoutCaseOrExeOnItsFirst15Characters) {
  // 20 characters, unique in the first 15.
  std::string name = UniqueProgramName("");
  name += std::string(15 - name.size(), 'q') + "tail5";
  const pid_t pid = StartFake(name);

  std::string other = name.substr(0, 15) + "OTHER.EXE";
  std::transform(other.begin(), other.end(), other.begin(), ::toupper);
  EXPECT_EQ(Processes.FindProcessIdByExeName(other), pid);
  EXPECT_EQ(Processes.FindProcessIdByExeName(name.substr(0, 14)), 0);

  const auto snapshot = Processes.Snapshot();
  const auto it =
      std::find_if(snapshot.begin(), snapshot.end(), [&](const auto& p) { return p.Pid == pid; });
  ASSERT_NE(it, snapshot.end());
  EXPECT_EQ(it->ExeName, name);
  EXPECT_EQ(it->ExePath, Scratch / name);
}

TEST_F(ProcessControl, ProgramOnTheBusClosesWhenAsked) {
  const std::string name = UniqueProgramName("c");
  StartFake(name);
  EXPECT_TRUE(Processes.RequestClose(name + ".exe"));
  EXPECT_TRUE(WaitUntil([&] { return !Processes.IsProgramRunning(name); }));
  EXPECT_TRUE(FileHasLine(Report(), name + " closing"));
  EXPECT_FALSE(Processes.RequestClose(name));
}

TEST_F(ProcessControl, ProgramWindowIsTheProgramsProcess) {
  TLinuxProgramWindows windows(Processes);
  const std::string name = UniqueProgramName("w");
  EXPECT_EQ(windows.FindWindowByTitleClassExe(name + ".exe", "TfrmPosMainForm", ""), 0u);
  EXPECT_FALSE(windows.CloseWindowByTitleClassExe(name + ".exe", "TfrmPosMainForm", ""));
  const pid_t pid = StartFake(name);
  EXPECT_EQ(windows.FindWindowByTitleClassExe(name + ".exe", "TfrmPosMainForm", ""),
            static_cast<TWindowHandle>(pid));
  EXPECT_TRUE(windows.CloseWindowByTitleClassExe(name + ".exe", "TfrmPosMainForm", ""));
  EXPECT_TRUE(WaitUntil([&] { return FileHasLine(Report(), name + " closing"); }));
}

TEST_F(ProcessControl, ProgramOffTheBusGetsSigterm) {
  const std::string name = UniqueProgramName("t");
  StartFake(name, {"--no-bus"});
  EXPECT_TRUE(Processes.RequestClose(name));
  EXPECT_TRUE(WaitUntil([&] { return !Processes.IsProgramRunning(name); }));
}

TEST_F(ProcessControl, ProgramThatIgnoresTheCloseRequestIsKilled) {
  const std::string name = UniqueProgramName("k");
  StartFake(name, {"--ignore-close"});
  EXPECT_TRUE(Processes.RequestClose(name));
  ASSERT_TRUE(WaitUntil([&] { return FileHasLine(Report(), name + " close ignored"); }));
  EXPECT_TRUE(Processes.IsProgramRunning(name));

  EXPECT_TRUE(Processes.KillProgram(name));
  EXPECT_FALSE(Processes.IsProgramRunning(name));
}

TEST_F(ProcessControl, LaunchFailuresGiveTheShellCodes) {
  std::ofstream(Scratch / "plain.txt") << "data\n";
  std::ofstream(Scratch / "noformat") << "not a program\n";
  std::filesystem::permissions(Scratch / "noformat", std::filesystem::perms::owner_all);
  struct TCase {
    std::filesystem::path path;
    int code;
  };
  for (const auto& c : std::initializer_list<TCase>{
           {Scratch / "missing", kLaunchFileNotFound},
           {Scratch / "nofolder" / "prog", kLaunchPathNotFound},
           {Scratch / "plain.txt", kLaunchAccessDenied},
           {Scratch / "noformat", kLaunchBadFormat},
       }) {
    const auto result = Processes.LaunchProgram(c.path);
    EXPECT_FALSE(result.Started()) << c.path;
    EXPECT_EQ(result.Code, c.code) << c.path;
  }
}

}  // namespace
}  // namespace kestrune::test
