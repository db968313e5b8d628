// The station log on a real store database: one row per GMT day, module, message and result
// code, counted; the fallback when the row cannot be written.
#include "tables/store/station_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bo/bo_repository.hpp"
#include "common/date_time.hpp"
#include "common/system_utils.hpp"
#include "db/bo_connections.hpp"
#include "platform/file_version.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {
namespace {

using namespace std::chrono;

// Builds a UTC time point at whole-second resolution from civil fields. For example, At(2024, 3,
// 5, 23, 59, 59) is the last second of 5 March GMT, and adding two seconds crosses into 6 March.
sys_seconds At(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days(year_month_day(year(y), month(m), day(d))) + hours(hh) + minutes(mm) +
         seconds(ss);
}

// Runs each test on the store databases set up by the base fixture. The fixture also pins the
// local zone and restores the clock, fallback sink and zone afterwards, so no test leaks its setup
// into the next.
class StationLog : public test::TStoreDatabasesTest {
 protected:
  void SetUp() override {
    TStoreDatabasesTest::SetUp();
    // A western zone: 23:59:59 and 00:00:01 GMT fall on the same local day.
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) savedTz = tz;
    setenv("TZ", "America/Toronto", 1);
    // tzset makes the C library re-read TZ; without it, local-time conversions could keep using
    // the zone from before.
    tzset();
  }
  void TearDown() override {
    // The clock and sink are reset before the base TearDown. A sink installed by a test captures
    // that test's local vector by reference, so leaving it installed would point later writes at a
    // dead object.
    SetClock({});
    SetStationLogFallback({});
    // An empty savedTz means TZ was unset at the start, so it is unset again rather than set to an
    // empty value.
    if (savedTz)
      setenv("TZ", savedTz->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    TStoreDatabasesTest::TearDown();
  }
  void ClockAt(sys_seconds t) {
    // The time is captured by value, so the installed clock stays valid after ClockAt returns and
    // keeps returning the same instant until it is replaced.
    SetClock([t] { return system_clock::time_point(t); });
  }
  void Log(const std::string& message, int code = 201, const std::string& module = "agent",
           TQfCorpLogLevel level = clInfo, bool fallback = false) {
    // Every call uses alias BO_PW, client CL, branch 01, cash 0101 and version 1.2.3, with the
    // detail derived from the message. Only module, message and code vary, which together with the
    // GMT day form the row key.
    WriteStationLog("BO_PW", message, "detail of " + message, level, "CL", "01", "0101", code,
                    module, "1.2.3", fallback);
  }
  /// "RESCOUNT FIRSTSEENGMT LASTSEENGMT LOGLEVEL TOSEND" of each row, in key order.
  std::vector<std::string> LogRows() {
    // Sorting by the four key columns gives a fixed row order, so whole result vectors can be
    // compared directly.
    return pw().Rows(
        "SELECT KEYDATEGMT || ' ' || MODULENAME || ' ' || MSGTYPE || ' ' || RESULTCODE || ' ' || "
        "RESCOUNT || ' ' || FIRSTSEENGMT || ' ' || LASTSEENGMT || ' ' || LOGLEVEL || ' ' || "
        "TOSEND FROM PWSTATIONLOG ORDER BY KEYDATEGMT, MODULENAME, MSGTYPE, RESULTCODE");
  }

  // Holds TZ as it was before SetUp, or nothing if TZ was not set.
  std::optional<std::string> savedTz;
};

TEST_F(StationLog, SameDayCountsOneRow) {
  ClockAt(At(2024, 3, 5, 10, 0, 0));
  Log("Kestrune running");
  ClockAt(At(2024, 3, 5, 18, 30, 0));
  Log("Kestrune running");
  // Two writes at 10:00 and 18:30 on the same GMT day share a key. The result is one row with
  // RESCOUNT 2, the first write's time as FIRSTSEENGMT and the second's as LASTSEENGMT.
  EXPECT_EQ(LogRows(), (std::vector<std::string>{
                           "2024-03-05 agent Kestrune running 201 2 2024-03-05 10:00:00.0000 "
                           "2024-03-05 18:30:00.0000 info Y"}));
}

TEST_F(StationLog, MidnightGmtStartsANewRow) {
  ClockAt(At(2024, 3, 5, 23, 59, 59));
  Log("Kestrune running");
  ClockAt(At(2024, 3, 6, 0, 0, 1));
  Log("Kestrune running");
  // The row key uses the GMT date, not the local one. The two writes are two seconds apart but on
  // either side of GMT midnight, so each gets its own row with a count of 1.
  EXPECT_EQ(LogRows(), (std::vector<std::string>{
                           "2024-03-05 agent Kestrune running 201 1 2024-03-05 23:59:59.0000 "
                           "2024-03-05 23:59:59.0000 info Y",
                           "2024-03-06 agent Kestrune running 201 1 2024-03-06 00:00:01.0000 "
                           "2024-03-06 00:00:01.0000 info Y"}));
}

TEST_F(StationLog, OtherCodeOrModuleStartsANewRow) {
  ClockAt(At(2024, 3, 5, 10, 0, 0));
  Log("sent", 201, "agent");
  Log("sent", 500, "agent");
  Log("sent", 201, "pos");
  // Each of the three writes differs from the others in exactly one key part (code 201 vs 500,
  // module agent vs pos), so none of them share a row.
  EXPECT_EQ(LogRows().size(), 3u);
}

TEST_F(StationLog, LevelTexts) {
  ClockAt(At(2024, 3, 5, 10, 0, 0));
  const std::pair<TQfCorpLogLevel, const char*> cases[] = {
      {clUnknown, "error"},   {clError, "error"}, {clCritical, "critical"},
      {clWarning, "warning"}, {clInfo, "info"},   {clDebug, "debug"}};
  // Each level is written under its own result code, 1 through 6, so its row can be selected
  // alone.
  int code = 0;
  for (const auto& [level, text] : cases) {
    Log("level", ++code, "agent", level);
    EXPECT_EQ(
        pw().Rows("SELECT LOGLEVEL FROM PWSTATIONLOG WHERE RESULTCODE = " + std::to_string(code)),
        std::vector<std::string>{text});
    // clUnknown is stored as "error", so reading that text back gives clError. Every other level
    // round-trips to itself.
    EXPECT_EQ(QfCorpLogLevelFromText(text), level == clUnknown ? clError : level);
  }
}

// An empty module name and version come from the running program.
TEST_F(StationLog, EmptyModuleAndVersionAreTheExecutables) {
  ClockAt(At(2024, 3, 5, 10, 0, 0));
  const std::filesystem::path versionFile = VersionFilePath(GetExeFolder() + GetExeName());
  std::ofstream(versionFile) << "4.5.6.7\n";
  WriteStationLog("BO_PW", "started", "", clInfo, "", "", "", 1, "", "", false);
  std::filesystem::remove(versionFile);
  EXPECT_EQ(pw().Rows("SELECT MODULENAME || ' ' || VERSION FROM PWSTATIONLOG"),
            std::vector<std::string>{GetExeName() + " 4.5.6.7"});
}

// A job thread writes through its own registered connection.
TEST_F(StationLog, JobThreadCountsARow) {
  ClockAt(At(2024, 3, 5, 10, 0, 0));
  std::thread job([&] {
    auto connection = pw().Connect();
    // The connection is opened and registered on the job thread itself, because an alias is
    // resolved per thread.
    RegisterBOConnection("BO_PW", *connection);
    Log("from a job");
    // The in-memory PWSTATIONLOG rows are dropped from gBORepository while the thread's connection
    // is still registered, before it is unregistered.
    gBORepository.RemoveFromMemoryAllBOForTable("PWSTATIONLOG");
    UnregisterBOConnection("BO_PW", *connection);
  });
  job.join();
  // The main thread's own connection sees the row the job committed, with a count of 1.
  EXPECT_EQ(pw().Rows("SELECT RESCOUNT FROM PWSTATIONLOG WHERE MSGTYPE = 'from a job'"),
            std::vector<std::string>{"1"});
}

// A version longer than its column is cut to fit; a write the database refuses leaves the row in
// memory as it was, so the next good write counts the event once.
TEST_F(StationLog, LongVersionFitsAndARefusedWriteIsNotCountedLater) {
  ClockAt(At(2024, 3, 5, 10, 0, 0));
  // The trigger refuses every insert and update while REFUSE_WRITES holds a row. One INSERT or
  // DELETE then switches refusal on or off.
  pw().Exec({"CREATE TABLE REFUSE_WRITES (ON_ CHAR(1))",
             "CREATE EXCEPTION E_REFUSED 'write refused'",
             "CREATE TRIGGER PWSTATIONLOG_REFUSE FOR PWSTATIONLOG BEFORE INSERT OR UPDATE AS "
             "BEGIN IF (EXISTS(SELECT 1 FROM REFUSE_WRITES)) THEN EXCEPTION E_REFUSED; END"});
  auto write = [](const std::string& version) {
    WriteStationLog("BO_PW", "Kestrune running", "", clInfo, "CL", "01", "0101", 201, "agent",
                    version, false);
  };
  write("Value Not Available");
  // The 19-character "Value Not Available" is stored as its first 15 characters.
  EXPECT_EQ(pw().Rows("SELECT RESCOUNT || ' ' || VERSION FROM PWSTATIONLOG"),
            std::vector<std::string>{"1 Value Not Avail"});
  pw().Exec({"INSERT INTO REFUSE_WRITES VALUES ('Y')"});
  // This write is refused while the fallback is off. The stored row keeps count 1 and the old
  // version.
  write("1.2.3");
  pw().Exec({"DELETE FROM REFUSE_WRITES"});
  EXPECT_EQ(pw().Rows("SELECT RESCOUNT || ' ' || VERSION FROM PWSTATIONLOG"),
            std::vector<std::string>{"1 Value Not Avail"});
  write("1.2.4");
  // The count goes from 1 to 2, not 3, because the refused write left nothing counted in memory.
  // The version and TOSEND come from this write.
  EXPECT_EQ(pw().Rows("SELECT RESCOUNT || ' ' || VERSION || ' ' || TOSEND FROM PWSTATIONLOG"),
            std::vector<std::string>{"2 1.2.4 Y"});
}

// The first write of a day's event refused: that occurrence goes to the fallback, and the next
// one is stored under its key and counted once.
TEST_F(StationLog, ARefusedFirstWriteLeavesTheNextOneItsRow) {
  ClockAt(At(2024, 3, 5, 10, 0, 0));
  std::vector<TStationLogEvent> sent;
  SetStationLogFallback([&](const TStationLogEvent& e) { sent.push_back(e); });
  // Only inserts whose VERSION is "refuse" fail, so later inserts and updates of the same key go
  // through.
  pw().Exec({"CREATE EXCEPTION E_REFUSED 'insert refused'",
             "CREATE TRIGGER PWSTATIONLOG_REFUSE FOR PWSTATIONLOG BEFORE INSERT AS "
             "BEGIN IF (NEW.VERSION = 'refuse') THEN EXCEPTION E_REFUSED; END"});
  auto write = [](const std::string& version) {
    WriteStationLog("BO_PW", "Kestrune running", "", clInfo, "CL", "01", "0101", 201, "agent",
                    version, true);
  };
  write("refuse");
  EXPECT_TRUE(LogRows().empty());
  // The refused first write leaves no row, and with the fallback flag set it sends exactly one
  // event to the sink.
  ASSERT_EQ(sent.size(), 1u);
  write("1.2.3");
  EXPECT_EQ(sent.size(), 1u);
  // The next write inserts a fresh row with count 1 and the current time as both first and last
  // seen. It sends nothing to the fallback.
  EXPECT_EQ(LogRows(), (std::vector<std::string>{
                           "2024-03-05 agent Kestrune running 201 1 2024-03-05 10:00:00.0000 "
                           "2024-03-05 10:00:00.0000 info Y"}));
  write("1.2.4");
  EXPECT_EQ(pw().Rows("SELECT RESCOUNT || ' ' || VERSION FROM PWSTATIONLOG"),
            std::vector<std::string>{"2 1.2.4"});
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(StationLog, UnusableDatabaseGoesToTheFallbackOrNowhere) {
  ClockAt(At(2024, 3, 5, 10, 0, 0));
  std::vector<TStationLogEvent> sent;
  SetStationLogFallback([&](const TStationLogEvent& e) { sent.push_back(e); });
  // An alias without a connection on this thread.
  WriteStationLog("BO_NOWHERE", "lost", "why", clWarning, "CL", "01", "0101", 404, "agent", "1.2.3",
                  false);
  // With the fallback flag false, a write that cannot reach a database is dropped without calling
  // the sink.
  EXPECT_TRUE(sent.empty());
  WriteStationLog("BO_NOWHERE", "lost", "why", clWarning, "CL", "01", "0101", 404, "agent", "1.2.3",
                  true);
  // With the flag true, the event reaches the sink carrying every argument unchanged.
  ASSERT_EQ(sent.size(), 1u);
  const TStationLogEvent& e = sent[0];
  EXPECT_EQ(e.moduleName, "agent");
  EXPECT_EQ(e.message, "lost");
  EXPECT_EQ(e.detail, "why");
  EXPECT_EQ(e.version, "1.2.3");
  EXPECT_EQ(e.clientId, "CL");
  EXPECT_EQ(e.branchId, "01");
  EXPECT_EQ(e.cashId, "0101");
  EXPECT_EQ(e.level, clWarning);
  EXPECT_EQ(e.resultCode, 404);
  // No sink installed: dropped, nothing raised.
  SetStationLogFallback({});
  EXPECT_NO_THROW(
      WriteStationLog("BO_NOWHERE", "lost", "", clInfo, "", "", "", 1, "agent", "1", true));
}

}  // namespace
}  // namespace kestrune
