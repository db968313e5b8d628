/*
 * Unit tests for the logging library. Each fixture test runs a TLogFile or TDayLogFile against a
 * fixed wall clock installed with SetClock and a fake performance counter that reads an atomic
 * count the test moves forward. Once the log's scope has closed, the test reads the written file
 * back, split on CR LF, and compares it with expected lines built from the same prefix layout.
 * SetUp gives every test its own temporary folder and the UTC zone, so the timestamp text is
 * fixed. Free-standing tests cover elapsed-time formatting, file-name rules, size checks and
 * rotation, notices of dropped or lost lines, and concurrent writers.
 */
#include "common/log_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "common/date_time.hpp"
#include "common/system_utils.hpp"
#include "common/text_utils.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Counts of ten-thousandths of a second, so elapsed texts come out round.
constexpr int64_t kFrequency = 10'000;
// Every run starts at this count; at 10,000 counts per second it is 100 s, which a thread's first
// call shows as "00:01:40.0000".
constexpr int64_t kStart = 1'000'000;
// The text the fixed clock set in SetUp must print; prefix builds every expected line from it, so
// it has to change together with SetUp's time.
const std::string kNow = "2024-12-11 14:03:07.125";

// Builds a clock point from calendar parts through the library's TDateTime encoding, read as UTC.
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms) {
  return ToTimePointUTC(EncodeDateTime(y, mo, d, h, mi, s, ms));
}

// Installs a clock that answers tp on every call, so all lines get the same wall time until the
// next setClock.
void setClock(system_clock::time_point tp) {
  SetClock([tp] { return tp; });
}

// The kernel thread id in decimal, which the tests expect as the sender whenever a call names
// none.
std::string tid() { return std::to_string(gettid()); }

// Expected line head "time [+elapsed] [LVL]-[sender]: ", e.g. prefix("00:00:00.2500", "TRC", "7")
// gives "2024-12-11 14:03:07.125 [+00:00:00.2500] [TRC]-[7]: ".
std::string prefix(const std::string& elapsed, const std::string& level,
                   const std::string& sender) {
  return kNow + " [+" + elapsed + "] [" + level + "]-[" + sender + "]: ";
}

// Reads the whole file in binary so the CR survives, then cuts it at each CR LF; a missing or
// empty file yields no lines.
std::vector<std::string> readLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> lines;
  const std::string s = text.str();
  for (size_t start = 0; start < s.size();) {
    const size_t end = s.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "line not ended by CR LF";
    // Stops at an unterminated tail, since end + 2 would wrap around and the loop would not end.
    if (end == std::string::npos) break;
    lines.push_back(s.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Gives each test the UTC zone, the fixed clock and a private temporary folder, and removes them
// afterwards.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With TZ set to UTC and tzset called, any local-time conversion prints the same digits as the
    // UTC clock points the tests set.
    setenv("TZ", "UTC", 1);
    tzset();
    setClock(utc(2024, 12, 11, 14, 3, 7, 125));
    char tmpl[] = "/tmp/kestrune-log-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place; the test stops here if no folder could be
    // made.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    FDir = tmpl;
  }
  void TearDown() override {
    // An empty clock function, the same one ManyThreadsWriteWholeWellFormedLines uses to get the
    // real time, so later tests do not keep the fixed time.
    SetClock({});
    fs::remove_all(FDir);
  }

  TPerfCounter counter() {
    // The counter reads FCounts atomically, because the log's own threads and the test's extra
    // threads may read it while the test advances it.
    return {[this] { return FCounts.load(); }, kFrequency};
  }
  // Converts seconds to counts, truncating toward zero; 0.25 s becomes 2,500 counts.
  void advance(double seconds) { FCounts += static_cast<int64_t>(seconds * kFrequency); }

  // Runs the steps on a fresh log whose thread already made one call, and answers the file.
  std::vector<std::string> run(const std::function<void(TLogFile&)>& steps, bool seed = true) {
    // Removes any file an earlier case left, and resets the count, so every case starts from an
    // empty file at kStart.
    const fs::path file = FDir / "test.log";
    fs::remove(file);
    FCounts = kStart;
    {
      TLogFile log(file.string(), counter());
      // Indent(0) is this thread's first call, so the expected lines carry no silence marker and
      // their elapsed time counts from this call.
      if (seed) log.Indent(0);
      steps(log);
    }
    // The inner block has ended the log's lifetime, so the lines are on disk when they are read.
    return readLines(file);
  }

  fs::path FDir;
  std::atomic<int64_t> FCounts{kStart};
};

// With a frequency of 1e9, 59,999,960,000 counts are 59.99996 s, which rounds to 60.0000 and
// carries into the minutes; 12,345 counts are 0.0000123 s and round to zero; hours are not wrapped
// at 24.
TEST(PerfCounterToStr, FormatsHoursMinutesSecondsAndTenThousandths) {
  struct Case {
    int64_t counts;
    std::string text;
  };
  const int64_t ns = 1'000'000'000;
  const Case cases[] = {
      {0, "00:00:00.0000"},
      {ns / 4, "00:00:00.2500"},
      {5'001'000'000, "00:00:05.0010"},
      {3661 * ns + ns / 2, "01:01:01.5000"},
      {100 * 3600 * ns, "100:00:00.0000"},
      {59'999'960'000, "00:01:00.0000"},  // rounding carries into the minutes
      {12'345, "00:00:00.0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(perfCounterToStr(c.counts, ns), c.text) << c.counts;
}

TEST_F(LogFileTest, LineLayout) {
  struct Case {
    std::string name;
    std::function<void(TLogFile&)> steps;
    std::function<std::vector<std::string>()> expected;
  };
  // Spaces as wide as a prefix plus an extra indent, the expected lead of each continuation line.
  const auto blanks = [](const std::string& p, size_t extra = 0) {
    return std::string(p.size() + extra, ' ');
  };
  const std::vector<Case> cases = {
      {"trace a quarter second after the previous call",
       [&](TLogFile& log) {
         // The elapsed time counts from this thread's previous call, the seeding Indent(0): 0.25 s
         // shows as 00:00:00.2500.
         advance(0.25);
         log.LogTrace("hello");
       },
       [&] { return std::vector<std::string>{prefix("00:00:00.2500", "TRC", tid()) + "hello"}; }},
      {"named sender", [&](TLogFile& log) { log.Log("TJobThread", "WRN", "careful", 0, true); },
       [&] {
         return std::vector<std::string>{prefix("00:00:00.0000", "WRN", "TJobThread") + "careful"};
       }},
      {"error", [&](TLogFile& log) { log.LogError("bad"); },
       [&] { return std::vector<std::string>{prefix("00:00:00.0000", "ERR", tid()) + "bad"}; }},
      {"empty message writes nothing", [&](TLogFile& log) { log.LogTrace(""); },
       [&] { return std::vector<std::string>{}; }},
      {"CR LF, CR and LF split lines; a final break adds none",
       [&](TLogFile& log) { log.LogTrace("a\r\nb\rc\nd\r\n"); },
       [&] {
         const auto p = prefix("00:00:00.0000", "TRC", tid());
         return std::vector<std::string>{p + "a", blanks(p) + "b", blanks(p) + "c",
                                         blanks(p) + "d"};
       }},
      {"an empty middle line is only blanks", [&](TLogFile& log) { log.LogTrace("a\n\nb"); },
       [&] {
         const auto p = prefix("00:00:00.0000", "TRC", tid());
         return std::vector<std::string>{p + "a", blanks(p), blanks(p) + "b"};
       }},
      {"a message keeps its own leading blanks", [&](TLogFile& log) { log.LogTrace("  x"); },
       [&] { return std::vector<std::string>{prefix("00:00:00.0000", "TRC", tid()) + "  x"}; }},
      {"indent, continuation behind the indent, STK line on unindent",
       [&](TLogFile& log) {
         // Indent at t=0, trace at t=1 s, unindent at t=2 s. The trace shows 1 s and four spaces,
         // and its second line sits behind the prefix's width plus those four. The STK line shows
         // 1 s since the trace and a stack duration of 2 s since the indent, and "z" comes 0 s
         // after the unindent.
         log.Indent(4);
         advance(1);
         log.LogTrace("x\ny");
         advance(1);
         log.Unindent(4);
         log.LogTrace("z");
       },
       [&] {
         const auto p = prefix("00:00:01.0000", "TRC", tid());
         return std::vector<std::string>{
             p + "    x", blanks(p, 4) + "y",
             prefix("00:00:01.0000", "STK", tid()) + " - (Stack duration: 00:00:02.0000)",
             prefix("00:00:00.0000", "TRC", tid()) + "z"};
       }},
      {"LogIndent and LogUnindent",
       [&](TLogFile& log) {
         // LogIndent writes its line before indenting by two, so "start" has no indent and "in"
         // has two spaces. LogUnindent's line shows 0.2 s since "in" and 0.5 s since LogIndent,
         // with no indent.
         log.LogIndent("Job", "TRC", "start");
         advance(0.3);
         log.LogTrace("in");
         advance(0.2);
         log.LogUnindent("Job", "TRC", "end");
       },
       [&] {
         return std::vector<std::string>{
             prefix("00:00:00.0000", "TRC", "Job") + "start",
             prefix("00:00:00.3000", "TRC", tid()) + "  in",
             prefix("00:00:00.2000", "TRC", "Job") + "end - (Stack duration: 00:00:00.5000)"};
       }},
      {"closing a level that is not open writes nothing", [&](TLogFile& log) { log.Unindent(2); },
       [&] { return std::vector<std::string>{}; }},
      {"exactly 5.0 s of silence: no marker",
       [&](TLogFile& log) {
         // The silence marker needs more than 5 s since the thread's last call, so exactly 50,000
         // counts write none.
         advance(5.0);
         log.LogTrace("a");
       },
       [&] { return std::vector<std::string>{prefix("00:00:05.0000", "TRC", tid()) + "a"}; }},
      {"5.001 s of silence: marker line first",
       [&](TLogFile& log) {
         advance(5.001);
         log.LogTrace("a");
       },
       [&] {
         return std::vector<std::string>{".....", prefix("00:00:05.0010", "TRC", tid()) + "a"};
       }},
      {"direct write is the bare message", [&](TLogFile& log) { log.LogDirect("raw line"); },
       [&] { return std::vector<std::string>{"raw line"}; }},
  };
  // Each case gets a fresh seeded log and file through run.
  for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.expected()) << c.name;
}

TEST_F(LogFileTest, FirstCallOfAThreadShowsTheWholeCounterAfterAMarker) {
  // Without the seeding call, this is the thread's first call: elapsed is the whole count,
  // 1,000,000 / 10,000 = 100 s, and the marker comes before it.
  const auto lines = run([](TLogFile& log) { log.LogTrace("a"); }, false);
  EXPECT_EQ(lines,
            (std::vector<std::string>{".....", prefix("00:01:40.0000", "TRC", tid()) + "a"}));
}

TEST_F(LogFileTest, ACounterWithoutFrequencySaysSoAndWritesNoSilenceMarker) {
  const fs::path file = FDir / "nofreq.log";
  {
    // A frequency of 0 stands for a counter the system lacks.
    TLogFile log(file.string(), TPerfCounter{[this] { return FCounts.load(); }, 0});
    log.LogTrace("a");
    advance(10);
    log.LogTrace("b");
  }
  // This text replaces every elapsed time, and no marker is written, neither at the first call nor
  // after 10 s of silence.
  const std::string text = "<PerfCounter not supported on this system>";
  EXPECT_EQ(readLines(file), (std::vector<std::string>{prefix(text, "TRC", tid()) + "a",
                                                       prefix(text, "TRC", tid()) + "b"}));
}

TEST_F(LogFileTest, IndentationStaysBetweenZeroAndForty) {
  run([](TLogFile& log) {
    // Twenty-five steps of 2 would reach 50, but the indent stops at 40; thirty steps down stop at
    // 0.
    for (int i = 0; i < 25; ++i) log.Indent(2);
    EXPECT_EQ(log.CurrentIndent(), 40);
    for (int i = 0; i < 30; ++i) log.Unindent(2);
    EXPECT_EQ(log.CurrentIndent(), 0);
  });
}

TEST_F(LogFileTest, ThreadsKeepTheirOwnIndentationAndElapsedTime) {
  std::string other;
  const auto lines = run([&](TLogFile& log) {
    log.Indent(4);
    advance(2);
    // A new thread starts at indent 0. Its first call shows the whole count, 1,000,000 + 20,000
    // counts = 102 s, behind a marker, while the main thread's line shows 3 s since its Indent(4)
    // and keeps its four spaces.
    std::thread([&] {
      other = tid();
      log.LogTrace("b");
      EXPECT_EQ(log.CurrentIndent(), 0);
    }).join();
    advance(1);
    log.LogTrace("a");
  });
  EXPECT_EQ(lines, (std::vector<std::string>{".....", prefix("00:01:42.0000", "TRC", other) + "b",
                                             prefix("00:00:03.0000", "TRC", tid()) + "    a"}));
}

TEST_F(LogFileTest, AFileInAMissingFolderDropsItsBatches) {
  const fs::path first = FDir / "first.log";
  {
    TLogFile log(first.string(), counter());
    // The name is changed before anything reaches the disk, to a folder that does not exist.
    log.SetFileName((FDir / "missing" / "b.log").string());
    log.LogTrace("lost");
  }
  // Neither the first name nor the missing folder is created: the batch is dropped rather than a
  // folder made.
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(FDir / "missing"));
}

TEST_F(LogFileTest, AWriterStuckOnTheDiskIsLeftToFinishAfterTheWait) {
  const fs::path fifo = FDir / "stuck.log";
  // Opening a FIFO for writing blocks until a reader opens it, which holds the writer inside its
  // write.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    TLogFile log(fifo.string(), counter());
    // The log's end waits at most one second for the writer, then returns while the writer is
    // still blocked.
    log.SetWaitSecondsOnTerminate(1);
    log.Indent(0);
    log.LogTrace("stuck");
  }  // the writer blocks opening the pipe until a reader comes
  // Opening the pipe to read releases the blocked writer, which then writes its line; the reader
  // sees it.
  const auto lines = readLines(fifo);
  EXPECT_EQ(lines, (std::vector<std::string>{prefix("00:00:00.0000", "TRC", tid()) + "stuck"}));
}

// Where a log writes: the agent's day file, and the file Create names from its arguments.
TEST(LogFileNames, DayFilesAndCreateArguments) {
  const TDateTime day = EncodeDate(2024, 12, 11);
  // The expected names join GetExeFolder() and "logs/" with no separator added.
  const std::string logs = GetExeFolder() + "logs/";
  const std::string exe = GetExeName();
  const std::pair<std::string, std::string> cases[] = {
      // The day file: the executable's name loses its first exact-case ".exe".
      {DayLogFileName("/a/logs/", "Kestrune", day), "/a/logs/Kestrune-2024-12-11.log"},
      {DayLogFileName("/a/logs/", "Kestrune.exe", day), "/a/logs/Kestrune-2024-12-11.log"},
      {DayLogFileName("/a/logs/", "Kestrune.EXE", day), "/a/logs/Kestrune.EXE-2024-12-11.log"},
      // A given name takes the suffix before its extension; the sub-folder is not used.
      {LogFileNameOf("/a/b/app.log", "", "sub"), "/a/b/app.log"},
      {LogFileNameOf("/a/b/app.log", "2", "sub"), "/a/b/app_2.log"},
      {LogFileNameOf("/a/b.d/app", "x", ""), "/a/b.d/app_x"},
      {LogFileNameOf("/a/b/app.old.log", "x", ""), "/a/b/app.old_x.log"},
      // Without a name: the agent's log folder, the sub-folder, the executable's name.
      {LogFileNameOf("", "", ""), logs + exe + "_LOG.txt"},
      {LogFileNameOf("", "pns", ""), logs + exe + "_pns_LOG.txt"},
      {LogFileNameOf("", "", "sub/"), logs + "sub/" + exe + "_LOG.txt"},
      {LogFileNameOf("", "pns", "sub"), logs + "sub/" + exe + "_pns_LOG.txt"},
  };
  // Each pair holds the computed name and the expected one.
  for (const auto& [name, expected] : cases) EXPECT_EQ(name, expected);
}

TEST_F(LogFileTest, CreateMakesTheNamedFilesFolder) {
  const fs::path given = FDir / "x" / "y" / "app.log";
  {
    // Create turns "app.log" with suffix "2" into "app_2.log" and makes the missing folders x/y.
    auto log = TLogFile::Create(given.string(), "2", "");
    EXPECT_EQ(log->FileName(), (FDir / "x" / "y" / "app_2.log").string());
    log->LogTrace("a");
  }
  EXPECT_EQ(readLines(FDir / "x" / "y" / "app_2.log").size(), 2u);  // the marker and the line
}

TEST_F(LogFileTest, DateChangeSwitchesToTheNextDaysFile) {
  const std::string folder = (FDir / "logs").string() + "/";
  // One tenth of a second before midnight, so the next clock step crosses the date.
  setClock(utc(2024, 12, 11, 23, 59, 59, 900));
  {
    TDayLogFile log(folder, "Kestrune", counter());
    EXPECT_EQ(log.FileName(), folder + "Kestrune-2024-12-11.log");
    // Seeding the thread keeps a marker out of both files, so each holds exactly one line.
    log.Indent(0);
    log.LogTrace("before");
    EXPECT_FALSE(log.SwitchIfDateChanged());
    setClock(utc(2024, 12, 12, 0, 0, 0, 100));
    // True only on the first check after the date changed; the next check finds the file already
    // current.
    EXPECT_TRUE(log.SwitchIfDateChanged());
    EXPECT_FALSE(log.SwitchIfDateChanged());
    EXPECT_EQ(log.FileName(), folder + "Kestrune-2024-12-12.log");
    log.LogTrace("after");
  }
  const auto before = readLines(folder + "Kestrune-2024-12-11.log");
  const auto after = readLines(folder + "Kestrune-2024-12-12.log");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  // Both lines show 0 s elapsed because the counter never moved, though the wall clock jumped.
  EXPECT_EQ(before[0], "2024-12-11 23:59:59.900 [+00:00:00.0000] [TRC]-[" + tid() + "]: before");
  EXPECT_EQ(after[0], "2024-12-12 00:00:00.100 [+00:00:00.0000] [TRC]-[" + tid() + "]: after");
}

// The day file is the agent's own: created 0600, and a link planted at its name is never followed
// (the lines would go wherever it points).
TEST_F(LogFileTest, TheDayFileIsPrivateAndNeverWrittenThroughALink) {
  const std::string folder = (FDir / "logs").string() + "/";
  fs::create_directories(folder);
  const fs::path target = FDir / "elsewhere.txt";
  std::ofstream(target) << "not a log\n";
  // A symbolic link planted at the day file's name, pointing at a file with known content.
  fs::create_symlink(target, folder + "Kestrune-2024-12-11.log");
  {
    TDayLogFile log(folder, "Kestrune", counter());
    log.LogTrace("through the link");
    setClock(utc(2024, 12, 12, 8, 0, 0, 0));
    // A new date makes the log move to a new file, which gets the next lines.
    ASSERT_TRUE(log.SwitchIfDateChanged());
    log.LogTrace("next day");
  }
  std::ifstream untouched(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(untouched), {}), "not a log\n");
  const fs::path next = folder + "Kestrune-2024-12-12.log";
  const auto lines = readLines(next);
  // The lines refused at the link (the thread's first, behind its silence marker) are said lost
  // in the next file, once. The notice comes after "next day", or before it when the writer took
  // the lines bound for the link only after the switch, before that line came.
  ASSERT_EQ(lines.size(), 2u);
  // If lines[1] holds "next day", the notice is lines[0]; otherwise the order is reversed.
  const bool noticeFirst = lines[1].find("next day") != std::string::npos;
  EXPECT_TRUE(lines[noticeFirst ? 1 : 0].ends_with(" [TRC]-[" + tid() + "]: next day"))
      << lines[noticeFirst ? 1 : 0];
  EXPECT_TRUE(lines[noticeFirst ? 0 : 1].ends_with(
      " [WRN]-[TLogFile]: 2 log line(s) lost: the file could not be written."))
      << lines[noticeFirst ? 0 : 1];
  // The new day file is created readable and writable by its owner only.
  EXPECT_EQ(fs::status(next).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LogFileTest, CleanUpDeletesThisProgramsLogsOlderThanSixtyDays) {
  const fs::path folder = FDir / "logs";
  // A directory whose name looks like an old log file; it must survive the clean-up.
  fs::create_directories(folder / "Kestrune-dir.log");
  struct Entry {
    std::string name;
    system_clock::time_point modified;
    bool kept;
  };
  // Today is 2024-12-11, so the pivot is 2024-10-12 00:00.
  const Entry entries[] = {
      {"Kestrune-2024-10-01.log", utc(2024, 10, 1, 12, 0, 0, 0), false},
      {"Kestrune-2024-10-11.log", utc(2024, 10, 11, 23, 59, 59, 0), false},
      {"Kestrune-2024-10-12.log", utc(2024, 10, 12, 0, 0, 0, 0), true},
      {"Kestrune-2024-11-30.log", utc(2024, 11, 30, 8, 0, 0, 0), true},
      {"Other-2024-09-01.log", utc(2024, 9, 1, 8, 0, 0, 0), true},
      {"Kestrune-notes.txt", utc(2024, 9, 1, 8, 0, 0, 0), true},
      {"Kestrune-dir.log", utc(2024, 9, 1, 8, 0, 0, 0), true},
  };
  for (const auto& e : entries) {
    const fs::path p = folder / e.name;
    // Creates every entry that does not exist yet (the directory already does), then sets its
    // modification time.
    if (!fs::exists(p)) std::ofstream(p) << "x";
    fs::last_write_time(p, file_clock::from_sys(e.modified));
  }
  {
    // Sixty days before 2024-12-11 is 2024-10-12; a file modified exactly at that midnight is
    // kept, so only strictly older ones are deleted, and only those that are this program's dated
    // .log files.
    TDayLogFile log(folder.string() + "/", "Kestrune", counter());
    log.DeleteOldLogFiles();
  }
  for (const auto& e : entries) EXPECT_EQ(fs::exists(folder / e.name), e.kept) << e.name;
}

// The day's file in "logs", made one byte past its limit (sparse: no disk written).
fs::path dayFilePastItsLimit(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path day = folder / "Kestrune-2024-12-11.log";
  { std::ofstream create(day); }
  fs::resize_file(day, std::uintmax_t{TDayLogFile::kFileSizeLimitMiB} * 1024 * 1024 + 1);
  return day;
}

// A day's file past its size limit moves aside at the next size check, so a day stays bounded.
TEST_F(LogFileTest, TheDayFileMovesAsideOnceItPassesItsLimit) {
  const fs::path folder = FDir / "logs";
  const fs::path day = dayFilePastItsLimit(folder);
  const std::uintmax_t limit = std::uintmax_t{TDayLogFile::kFileSizeLimitMiB} * 1024 * 1024;
  {
    TDayLogFile log(folder.string() + "/", "Kestrune", counter());
    // Exactly enough calls to reach the day file's size check.
    for (int i = 0; i < TDayLogFile::kIterationsToCheckFileSize; ++i) log.LogTrace("line");
  }
  // The oversized file is now "_old" and the day's name holds only the new lines.
  EXPECT_GE(fs::file_size(folder / "Kestrune-2024-12-11_old.log"), limit + 1);
  EXPECT_LT(fs::file_size(day), limit);
  EXPECT_FALSE(readLines(day).empty());
}

// The day file is checked by the bytes written too: a few large messages, far fewer calls than
// the check's count, still move a file past its limit aside.
TEST_F(LogFileTest, TheDayFileIsCheckedByTheBytesWritten) {
  const fs::path folder = FDir / "logs";
  const fs::path day = dayFilePastItsLimit(folder);
  const std::uintmax_t limit = std::uintmax_t{TDayLogFile::kFileSizeLimitMiB} * 1024 * 1024;
  constexpr int kCalls = 100;
  static_assert(kCalls < TDayLogFile::kIterationsToCheckFileSize);
  static_assert(kCalls * 16000 > TLogFile::kSizeCheckBytes);
  {
    TDayLogFile log(folder.string() + "/", "Kestrune", counter());
    for (int i = 0; i < kCalls; ++i) log.LogTrace(std::string(16000, 'x'));
  }
  EXPECT_GE(fs::file_size(folder / "Kestrune-2024-12-11_old.log"), limit + 1);
  // The new file holds less than twice the byte threshold, so the check ran while the lines were
  // still few.
  EXPECT_LT(fs::file_size(day), 2 * TLogFile::kSizeCheckBytes);
}

// A message of many lines repeats the prefix's width on each: one call writes at most its bound,
// which a message of few bytes makes smaller, and then says how many lines it left out.
TEST_F(LogFileTest, OneCallWritesAtMostItsBound) {
  struct Case {
    const char* name;
    std::string msg;
    bool cut;
  };
  std::string shortLines;
  // 5,000 lines of "ab", 15,000 bytes.
  for (int i = 0; i < 5000; ++i) shortLines += "ab\n";
  const Case cases[] = {
      {"a clipped message of line breaks only", std::string(100000, '\n'), true},
      {"many short lines", shortLines, true},
      {"a few long lines", std::string(10000, 'a') + "\n" + std::string(10000, 'b'), false},
      {"a hundred line breaks", std::string(100, '\n'), true},
      {"a database error of several short lines",
       "lock conflict on no wait transaction\n-deadlock\n-update conflicts with concurrent "
       "update\n-concurrent transaction number is 1234\n-At line 1, column 15\n-FOO\n-BAR",
       false},
  };
  const std::regex more(R"( +\.\.\. \((\d+) more lines\))");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = run([&](TLogFile& log) { log.LogTrace(c.msg); });
    ASSERT_FALSE(lines.empty());
    // Lines are counted in the message as the log may clip it, not in the original.
    const std::string clipped =
        c.msg.size() > kLogLineBytes ? ClipText(c.msg, kLogLineBytes) : c.msg;
    size_t messageLines = 0;
    // Counts segments ended by a line break or by the end of the text, so a final break adds none:
    // "ab\n" is one line, and a string of 100 breaks is 100 empty lines.
    for (size_t pos = 0; pos < clipped.size(); ++messageLines) {
      const size_t end = clipped.find('\n', pos);
      pos = end == std::string::npos ? clipped.size() : end + 1;
    }
    std::smatch m;
    const bool cut = std::regex_match(lines.back(), m, more);
    EXPECT_EQ(cut, c.cut) << lines.back().substr(0, 100);
    size_t written = 0;
    // Adds 2 per line for its CR LF and leaves out the closing note, if there is one.
    for (size_t i = 0; i + (cut ? 1 : 0) < lines.size(); ++i) written += lines[i].size() + 2;
    EXPECT_LE(written, std::min(TLogFile::kCallBytes,
                                TLogFile::kCallBaseBytes +
                                    TLogFile::kCallBytesPerMessageByte * clipped.size()));
    const size_t shown = lines.size() - (cut ? 1 : 0);
    EXPECT_EQ(shown + (cut ? std::stoul(m[1]) : 0), messageLines);
    const std::string first = prefix("00:00:00.0000", "TRC", tid());
    EXPECT_EQ(lines[0].substr(0, first.size()), first);
    for (size_t i = 1; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].substr(0, first.size()), std::string(first.size(), ' '));
  }
}

// A writer held off the file while calls go on: the waiting lines stay within their bound, the
// messages that do not fit are dropped whole, and the file then says how many.
TEST_F(LogFileTest, ALaggingWriterDropsWholeMessagesAndSaysHowMany) {
  const fs::path file = FDir / "app.log";
  const std::string body(16000, 'x');
  constexpr int kMessages = 3 * static_cast<int>(TLogFile::kBufferBytes / 16000);
  {
    TLogFile log(file.string(), counter());
    log.Indent(0);
    // The guard is declared after the log, so it is released first and the writer can still drain
    // when the log ends.
    TSyncWriteGuard hold(log.LogFileCs());
    for (int i = 0; i < kMessages; ++i) log.LogTrace("m" + std::to_string(i) + " " + body);
  }
  const auto lines = readLines(file);
  // "m<number> " and the body behind the prefix.
  const auto messageNumber = [&](const std::string& line) {
    // Gives a message line's number and -1 for any other line; stoi reads the digits after "]: m"
    // and stops at the space.
    const size_t at = line.find("]: m");
    if (at == std::string::npos || !line.ends_with(" " + body)) return -1;
    return std::stoi(line.substr(at + 4));
  };
  const std::regex dropped(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[WRN\]-\[TLogFile\]: (\d+) log message\(s\) )"
      R"(dropped: the writer fell behind\.)");
  int written = 0, droppedCount = 0, next = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    if (const int number = messageNumber(line); number >= 0) {
      // Numbers only rise from line to line: messages keep their order, and any gap is a dropped
      // one.
      EXPECT_GE(number, next);  // in order, some left out
      next = number + 1;
      ++written;
    } else if (std::regex_match(line, m, dropped)) {
      droppedCount += std::stoi(m[1]);
    } else {
      ADD_FAILURE() << line.substr(0, 100);
    }
  }
  EXPECT_GT(droppedCount, 0);
  // Every message is either written or counted as dropped, so none goes missing without being
  // reported.
  EXPECT_EQ(written + droppedCount, kMessages);
  // The writer's batch and the waiting lines, at most.
  EXPECT_LE(fs::file_size(file), 2 * TLogFile::kBufferBytes);
}

// A full disk (/dev/full) refuses the writer's batches: their lines and the notice of the messages
// dropped meanwhile are lost together, and the counts are kept until a write succeeds, which then
// says them in one line.
TEST_F(LogFileTest, LinesLostToAFullDiskAreSaidOnceAWriteSucceeds) {
  const fs::path file = FDir / "app.log";
  const std::string body(16000, 'x');
  constexpr int kMessages = 3 * static_cast<int>(TLogFile::kBufferBytes / 16000);
  const std::regex lost(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[WRN\]-\[TLogFile\]: (\d+) log message\(s\) )"
      R"(dropped: the writer fell behind; (\d+) log line\(s\) lost: the file could not be )"
      R"(written\.)");
  const auto noticeCounts = [&](const std::string& line) -> std::pair<int, int> {
    std::smatch m;
    if (!std::regex_match(line, m, lost)) return {-1, -1};
    return {std::stoi(m[1]), std::stoi(m[2])};
  };
  const std::string after = prefix("00:00:00.0000", "TRC", tid()) + "after";
  int afterDropped = 0;
  {
    // Every write to /dev/full fails because the device reports no space left.
    TLogFile log("/dev/full", counter());
    log.Indent(0);
    {
      TSyncWriteGuard hold(log.LogFileCs());
      for (int i = 0; i < kMessages; ++i) log.LogTrace("m" + std::to_string(i) + " " + body);
    }
    // From here the batches go to a real file, where the first successful write reports the counts
    // collected so far.
    log.SetFileName(file.string());
    log.LogTrace("after");
    // Until the writer has taken the lines still bound for /dev/full they keep the buffer's room,
    // so "after" may be dropped and counted with the others: the notice then says one more, and
    // "after" is logged again.
    for (auto until = steady_clock::now() + minutes(2); steady_clock::now() < until;) {
      const auto lines = fs::exists(file) ? readLines(file) : std::vector<std::string>{};
      const auto notice = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return noticeCounts(line).first >= 0;
      });
      if (notice != lines.end()) {
        const auto [dropped, lostLines] = noticeCounts(*notice);
        // Dropped messages plus lost lines beyond kMessages can only be "after": with 30 messages,
        // a notice of 20 and 11 gives 1, so it is logged again to land in the file.
        afterDropped = dropped + lostLines - kMessages;
        if (afterDropped == 1) log.LogTrace("after");
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  const auto lines = readLines(file);
  ASSERT_EQ(lines.size(), 2u);
  // The notice comes before "after" or after it, as the writer's passes fall, never twice.
  const bool noticeFirst = lines[1] == after;
  EXPECT_EQ(lines[noticeFirst ? 1 : 0], after);
  const auto [dropped, lostLines] = noticeCounts(lines[noticeFirst ? 0 : 1]);
  EXPECT_GT(dropped, 0) << lines[noticeFirst ? 0 : 1];
  EXPECT_GT(lostLines, 0);
  EXPECT_EQ(dropped + lostLines, kMessages + afterDropped);
  // If "after" was dropped, its notice must come before the repeat.
  EXPECT_TRUE(afterDropped == 0 || (afterDropped == 1 && noticeFirst)) << afterDropped;
}

// A sample day's file written by several threads at once: every line is whole and well formed,
// none is lost, each thread's lines keep their order and a message's lines stay together.
TEST_F(LogFileTest, ManyThreadsWriteWholeWellFormedLines) {
  // The real clock and the default counter, so the lines carry real times.
  SetClock({});
  constexpr int kThreads = 8;
  constexpr int kMessages = 400;
  const std::string folder = (FDir / "logs").string() + "/";
  {
    TDayLogFile log(folder, "Kestrune");
    // The threads are declared after the log, so the jthreads are joined when the block closes,
    // before the log itself ends.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kMessages; ++i) {
          const std::string msg = "t" + std::to_string(t) + " m" + std::to_string(i);
          // Every tenth message is a three-line warning with an empty sender, which falls back to
          // the thread id.
          if (i % 10 == 0)
            log.Log("", "WRN", msg + "\nsecond\nthird", 0, true);
          else
            log.LogTrace(msg);
        }
      });
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex(R"(Kestrune-\d{4}-\d{2}-\d{2}\.log)")));

  // Groups: 1 the whole prefix, 2 the level, 3 the sender, 4 the thread, 5 the message number.
  const std::regex first(
      R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[\+\d{2,}:\d{2}:\d{2}\.\d{4}\] )"
      R"(\[(TRC|WRN)\]-\[(\d+)\]: )t(\d+) m(\d+))");
  // Checks the file line by line: skips markers, parses each first line, and checks that the two
  // lines under each warning are blank-led.
  const auto lines = readLines(files[0]);
  std::map<int, int> nextOfThread;
  std::map<int, std::string> senderOfThread;
  int markers = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == ".....") {
      ++markers;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, first)) << "line " << i << ": " << lines[i];
    const int t = std::stoi(m[4]);
    const int msg = std::stoi(m[5]);
    // Each thread's numbers must follow 0, 1, 2 and so on with no gap; a map entry starts at 0.
    EXPECT_EQ(msg, nextOfThread[t]++) << "line " << i;
    // The first sender seen for a thread is kept, and every later line of that thread must match
    // it.
    auto [it, added] = senderOfThread.emplace(t, m[3]);
    EXPECT_EQ(it->second, m[3]) << "line " << i;
    // Only messages whose number is a multiple of ten are warnings.
    EXPECT_EQ(m[2] == "WRN", msg % 10 == 0);
    if (m[2] == "WRN") {
      // Group 1 is the whole prefix, so its width in blanks is the expected lead of the
      // continuation lines.
      const std::string blanks(m[1].length(), ' ');  // the whole prefix
      ASSERT_LT(i + 2, lines.size());
      EXPECT_EQ(lines[++i], blanks + "second");
      EXPECT_EQ(lines[++i], blanks + "third");
    }
  }
  // Each thread's first call writes a marker; further markers can come from pauses of more than 5
  // s.
  EXPECT_GE(markers, kThreads);  // at least each thread's first call
  ASSERT_EQ(nextOfThread.size(), static_cast<size_t>(kThreads));
  for (const auto& [t, count] : nextOfThread) EXPECT_EQ(count, kMessages) << "thread " << t;
}

// Replaces the file's content with exactly these bytes.
void writeBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(LogFileTest, LoggerFormsAndInterfacesWriteThroughTheSameLog) {
  const auto lines = run([&](TLogFile& log) {
    ILogFile& file = log;
    // The interface accessors hand back the log itself, as the address checks confirm.
    ILogger& logger = file.AsILogger();
    EXPECT_EQ(&logger, static_cast<ILogger*>(&log));
    // The sender comes as the second argument; verbose maps to TRC, warning to WRN and error to
    // ERR.
    logger.LogVerbose("v", "TJob");
    logger.LogWarning("w", "TJob");
    logger.LogError("e", "TJob");
    file.AsIThreadedLogInterface().LogTrace("t");
    EXPECT_EQ(&file.AsIThreadedLogInterface(), static_cast<IThreadedLogInterface*>(&log));
    EXPECT_EQ(&file.AsILogInterface(), static_cast<ILogInterface*>(&log));
    // The member form uses the log's own frequency: 2,500 of 10,000 counts is 0.25 s.
    EXPECT_EQ(file.perfCounterToStr(kFrequency / 4), "00:00:00.2500");
  });
  EXPECT_EQ(lines, (std::vector<std::string>{prefix("00:00:00.0000", "TRC", "TJob") + "v",
                                             prefix("00:00:00.0000", "WRN", "TJob") + "w",
                                             prefix("00:00:00.0000", "ERR", "TJob") + "e",
                                             prefix("00:00:00.0000", "TRC", tid()) + "t"}));
}

TEST_F(LogFileTest, ContextBelongsToTheCallingThreadAndIsNotWritten) {
  const auto lines = run([&](TLogFile& log) {
    // A thread's context starts empty and is kept apart from every other thread's.
    EXPECT_EQ(log.GetContext(), "");
    log.SetContext("job A");
    std::string other;
    std::thread([&] {
      other = log.GetContext();
      log.SetContext("job B");
    }).join();
    EXPECT_EQ(other, "");
    EXPECT_EQ(log.GetContext(), "job A");
    log.LogTrace("x");
  });
  // The context is not part of the written line.
  EXPECT_EQ(lines, (std::vector<std::string>{prefix("00:00:00.0000", "TRC", tid()) + "x"}));
}

TEST(OldLogFileName, OnlyTheNamesOwnExtensionMoves) {
  // "_old" goes before the extension of the last name component only; a dot in a folder name is
  // ignored, and a name without an extension simply gets "_old" at its end.
  EXPECT_EQ(OldLogFileName("/var/log/app.log"), "/var/log/app_old.log");
  EXPECT_EQ(OldLogFileName("/srv/x.log.d/app.log"), "/srv/x.log.d/app_old.log");
  EXPECT_EQ(OldLogFileName("/srv/app"), "/srv/app_old");
}

// The size check runs in the writer's pass once enough calls were made: a file over the limit
// moves to "_old" (replacing an earlier one) and the new lines start a new file.
TEST_F(LogFileTest, SizeCheckMovesALargeFileAside) {
  // Each case sets a starting size, a limit in MiB, a check interval in calls and a number of
  // calls, then checks whether the file moved aside.
  constexpr std::uintmax_t kMiB = 1024 * 1024;
  struct Case {
    std::string name;
    std::uintmax_t sizeBefore;
    int limitMiB, every, calls;
    bool moved;
  };
  const Case cases[] = {
      {"over the limit at the first check", kMiB + 1, 1, 1, 1, true},
      {"exactly at the limit stays", kMiB, 1, 1, 1, false},
      {"checked only after enough calls", 3 * kMiB, 1, 3, 2, false},
      {"third call checks", 3 * kMiB, 1, 3, 3, true},
      {"no limit: never checked", 3 * kMiB, 0, 1, 3, false},
      {"no iterations: never checked", 3 * kMiB, 1, 0, 3, false},
  };
  const fs::path file = FDir / "app.log";
  const fs::path old = FDir / "app_old.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    writeBytes(old, "earlier old file");
    writeBytes(file, std::string(c.sizeBefore, 'x'));
    {
      TLogFile log(file.string(), counter());
      log.SetFileSizeLimit(c.limitMiB);
      log.SetIterationsToCheckFileSize(c.every);
      // CheckFileSize is on only when both the limit and the interval are positive.
      EXPECT_EQ(log.CheckFileSize(), c.limitMiB > 0 && c.every > 0);
      for (int i = 0; i < c.calls; ++i) log.Log("S", "TRC", "line", 0, true);
    }
    // The bytes of the new lines alone: all of the file after a move, otherwise its growth over
    // the starting size.
    const std::uintmax_t lineBytes = fs::file_size(file) - (c.moved ? 0 : c.sizeBefore);
    EXPECT_LT(lineBytes, 1000u);
    if (c.moved) {
      // A move replaced the earlier "_old" file with the large one.
      EXPECT_EQ(fs::file_size(old) >= c.sizeBefore, true);
      EXPECT_LT(fs::file_size(file), c.sizeBefore);
    } else {
      EXPECT_EQ(fs::file_size(old), std::string("earlier old file").size());
      EXPECT_EQ(fs::file_size(file), c.sizeBefore + lineBytes);
    }
  }
}

TEST_F(LogFileTest, IterationsCountCallsOnlyWhileTheCheckIsOn) {
  TLogFile log((FDir / "app.log").string(), counter());
  // The check is still off here, so the call is not counted.
  log.LogTrace("not counted");
  EXPECT_EQ(log.Iterations(), 0);
  log.SetIterationsToCheckFileSize(1000);
  log.SetFileSizeLimit(1);
  // Once both the interval and the limit are set, each call adds one.
  for (int i = 0; i < 5; ++i) log.LogTrace("counted");
  EXPECT_EQ(log.Iterations(), 5);
}

// The file lock held from outside keeps the writer off the file, and its holder may still trim it.
TEST_F(LogFileTest, LogFileCsKeepsTheWriterOffAndLetsItsHolderTrim) {
  const fs::path file = FDir / "app.log";
  writeBytes(file, "a\r\nb\r\nc\r\n");
  {
    TLogFile log(file.string(), counter());
    log.Indent(0);
    // The writer cannot reach the file while this is held, so "later" waits in the buffer while
    // LimitSize trims the file to its last line.
    TSyncWriteGuard hold(log.LogFileCs());
    log.LogTrace("later");
    log.LimitSize(1);
    EXPECT_EQ(readLines(file), std::vector<std::string>{"c"});
  }
  // After the guard is released, the writer appends the waiting line behind the trimmed content.
  EXPECT_EQ(readLines(file),
            (std::vector<std::string>{"c", prefix("00:00:00.0000", "TRC", tid()) + "later"}));
}

TEST_F(LogFileTest, LimitSizeKeepsTheLastLines) {
  const fs::path file = FDir / "app.log";
  struct Case {
    std::size_t keep;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {2, {"d", "e"}}, {5, {"a", "b", "c", "d", "e"}}, {9, {"a", "b", "c", "d", "e"}}, {0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    writeBytes(file, "a\r\nb\r\nc\r\nd\r\ne\r\n");
    TLogFile log(file.string(), counter());
    log.LimitSize(c.keep);
    EXPECT_EQ(readLines(file), c.lines);
  }
  fs::remove(file);
  TLogFile log(file.string(), counter());
  // With no file to trim, LimitSize throws a filesystem_error.
  EXPECT_THROW(log.LimitSize(1), fs::filesystem_error);
}

}  // namespace
}  // namespace kestrune
