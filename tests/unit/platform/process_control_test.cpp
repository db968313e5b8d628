#include "platform/process_control.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/linux_program_windows.hpp"
#include "platform_test_support.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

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

TEST_F(ProcessControl, FoundByItsFolderAndNameWithoutCaseOrExeOnItsFirst15Characters) {
  // 20 characters, unique in the first 15.
  std::string name = UniqueProgramName("");
  name += std::string(15 - name.size(), 'q') + "tail5";
  const pid_t pid = StartFake(name);

  std::string other = name.substr(0, 15) + "OTHER.EXE";
  std::transform(other.begin(), other.end(), other.begin(), ::toupper);
  EXPECT_EQ(Processes.FindProcessIdByExeName(Scratch / other), pid);
  EXPECT_EQ(Processes.FindProcessIdByExeName(Scratch / "." / other), pid);
  EXPECT_EQ(Processes.FindProcessIdByExeName(Scratch / name.substr(0, 14)), 0);
  EXPECT_EQ(Processes.FindProcessIdByExeName("/usr/bin" / fs::path(name)), 0);
  EXPECT_EQ(Processes.FindProcessIdByExeName(Scratch / name, geteuid()), pid);
  EXPECT_EQ(Processes.FindProcessIdByExeName(Scratch / name, geteuid() + 1), 0);
  EXPECT_THROW(Processes.FindProcessIdByExeName(name), std::invalid_argument);

  const auto snapshot = Processes.Snapshot();
  const auto it =
      std::find_if(snapshot.begin(), snapshot.end(), [&](const auto& p) { return p.Pid == pid; });
  ASSERT_NE(it, snapshot.end());
  EXPECT_EQ(it->ExeName, name);
  EXPECT_EQ(it->ExePath, Scratch / name);
  EXPECT_EQ(it->Uid, geteuid());
}

// Programs of the same name elsewhere (any user can name a process so) are never the station's:
// not found, not closed, not killed; every process of the station's program is.
TEST_F(ProcessControl, OnlyTheProgramsOwnExecutableCounts) {
  const std::string name = UniqueProgramName("d");
  fs::create_directories(Scratch / "elsewhere");
  InstallFakeProgram(Scratch / "elsewhere" / name);
  Started("elsewhere/" + name);
  const auto decoy = Processes.LaunchProgram(Scratch / "elsewhere" / name);
  ASSERT_TRUE(decoy.Started());
  ASSERT_TRUE(WaitUntil([&] { return FileHasLine(Report(), name + " started"); }));
  EXPECT_FALSE(Processes.IsProgramRunning(Scratch / name));
  EXPECT_FALSE(Processes.RequestClose(Scratch / name));
  EXPECT_TRUE(Processes.KillProgram(Scratch / name));

  const pid_t first = StartFake(name, {"--ignore-close"});
  const auto second = Processes.LaunchProgram(Scratch / name, {"--ignore-close"});
  ASSERT_TRUE(second.Started());
  ASSERT_TRUE(WaitUntil([&] { return Processes.FindProcesses(Scratch / name).size() == 2; }));
  // In the order of /proc, which a wrapped pid counter makes any.
  auto found = Processes.FindProcesses(Scratch / name);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<pid_t>{std::min(first, second.Pid), std::max(first, second.Pid)}));
  EXPECT_TRUE(Processes.KillProgram(Scratch / name, 1));
  EXPECT_TRUE(Processes.FindProcesses(Scratch / name).empty());
  EXPECT_EQ(Processes.FindProcessIdByExeName(Scratch / "elsewhere" / name), decoy.Pid)
      << "the decoy was left alone";
}

TEST_F(ProcessControl, ProgramOnTheBusClosesWhenAsked) {
  const std::string name = UniqueProgramName("c");
  StartFake(name);
  EXPECT_TRUE(Processes.RequestClose(Scratch / (name + ".exe")));
  EXPECT_TRUE(WaitUntil([&] { return !Processes.IsProgramRunning(Scratch / name); }));
  EXPECT_TRUE(FileHasLine(Report(), name + " closing"));
  EXPECT_FALSE(Processes.RequestClose(Scratch / name));
}

TEST_F(ProcessControl, ProgramWindowIsTheProgramsProcess) {
  TLinuxProgramWindows windows(Processes);
  const std::string name = UniqueProgramName("w");
  const std::string exe = (Scratch / (name + ".exe")).string();
  EXPECT_EQ(windows.FindWindowByTitleClassExe(exe, "TfrmPosMainForm", ""), 0u);
  EXPECT_FALSE(windows.CloseWindowByTitleClassExe(exe, "TfrmPosMainForm", ""));
  const pid_t pid = StartFake(name);
  EXPECT_EQ(windows.FindWindowByTitleClassExe(exe, "TfrmPosMainForm", ""),
            static_cast<TWindowHandle>(pid));
  EXPECT_TRUE(windows.CloseWindowByTitleClassExe(exe, "TfrmPosMainForm", ""));
  EXPECT_TRUE(WaitUntil([&] { return FileHasLine(Report(), name + " closing"); }));
}

TEST_F(ProcessControl, ProgramOffTheBusGetsSigterm) {
  const std::string name = UniqueProgramName("t");
  StartFake(name, {"--no-bus"});
  EXPECT_TRUE(Processes.RequestClose(Scratch / name));
  EXPECT_TRUE(WaitUntil([&] { return !Processes.IsProgramRunning(Scratch / name); }));
}

TEST_F(ProcessControl, ProgramThatIgnoresTheCloseRequestIsKilled) {
  const std::string name = UniqueProgramName("k");
  StartFake(name, {"--ignore-close"});
  EXPECT_TRUE(Processes.RequestClose(Scratch / name));
  ASSERT_TRUE(WaitUntil([&] { return FileHasLine(Report(), name + " close ignored"); }));
  EXPECT_TRUE(Processes.IsProgramRunning(Scratch / name));

  EXPECT_TRUE(Processes.KillProgram(Scratch / name));
  EXPECT_FALSE(Processes.IsProgramRunning(Scratch / name));
}

// A started program holds none of the starter's descriptors beyond its standard ones.
TEST_F(ProcessControl, StartedProgramsInheritNoDescriptor) {
  const fs::path held = Scratch / "download.part";
  const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT, 0600);  // without close-on-exec
  ASSERT_GE(fd, 0);
  const std::string name = UniqueProgramName("f");
  const pid_t pid = StartFake(name, {"--no-bus"});
  std::vector<std::string> open;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec);
    if (std::stoi(entry.path().filename().string()) > 2) open.push_back(target.string());
  }
  ::close(fd);
  EXPECT_TRUE(open.empty()) << ::testing::PrintToString(open);
}

// The programs the agent starts (the POS, fbsetup64) create their files with the umask the agent
// was started with, not with the agent's own 077.
TEST_F(ProcessControl, StartedProgramsGetTheProgramsUmask) {
  const mode_t own = umask(077);
  struct TCase {
    std::optional<mode_t> programUmask;
    const char* seen;
  };
  for (const TCase& c : {TCase{022, "0022"}, TCase{std::nullopt, "0077"}}) {
    SCOPED_TRACE(c.seen);
    const fs::path out = Scratch / ("umask" + std::string(c.seen));
    TLinuxProcessControl processes(Bus(), c.programUmask);
    const auto run = processes.LaunchProgram("/bin/sh", {"-c", "umask > " + out.string()});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(processes.ExitStatus(run.Pid, std::chrono::seconds(30)).has_value());
    EXPECT_EQ(ReadFile(out), std::string(c.seen) + "\n");
  }
  umask(own);
}

// The status of a started program that ended is kept, for the guardian to tell an orderly quit
// from a failure; a process the control did not start has none.
TEST_F(ProcessControl, AStartedProgramsExitStatusIsKept) {
  struct TCase {
    const char* script;
    bool exited;
    int code;
  };
  for (const TCase& c : {TCase{"exit 0", true, 0}, TCase{"exit 3", true, 3},
                         TCase{"kill -SEGV $$", false, SIGSEGV}}) {
    SCOPED_TRACE(c.script);
    const auto run = Processes.LaunchProgram("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(run.Started());
    const auto status = Processes.ExitStatus(run.Pid, std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WIFEXITED(*status), c.exited);
    EXPECT_EQ(c.exited ? WEXITSTATUS(*status) : WTERMSIG(*status), c.code);
  }
  EXPECT_FALSE(Processes.ExitStatus(getpid(), std::chrono::milliseconds(10)).has_value());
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
