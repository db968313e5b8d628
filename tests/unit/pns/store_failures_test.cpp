// The memory of store failures: the failing time it counts as the clocks move, and its file read
// back.
#include "pns/store_failures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/date_time.hpp"
#include "support/fake_clock.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

class StoreFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    Path = fs::temp_directory_path() /
           ("kstorefailures_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { fs::remove(Path); }

  test::FakeClock Clock;
  fs::path Path;
};

struct TStep {
  enum { Fail, Advance, StepClock, Save, Restart } op;
  minutes by{};
  /// Fail: this many failures, each `by` after the one before; the last answers `expect`.
  int times = 1;
  minutes expect{};
  std::string id = "M1";
};
TStep Fail(minutes after, minutes expect, int times = 1, std::string id = "M1") {
  return {TStep::Fail, after, times, expect, std::move(id)};
}
TStep Advance(minutes by) { return {TStep::Advance, by}; }
TStep StepClock(minutes by) { return {TStep::StepClock, by}; }
TStep Save() { return {TStep::Save}; }
TStep Restart() { return {TStep::Restart}; }

// A message's failing time counts the gaps between its failures, each up to an hour, and never
// begins afresh: a time the agent was off adds nothing, a suspend, an outage or a step of the
// wall clock at most the hour, so the day is a day of failing.
TEST_F(StoreFailures, TheFailingTimeCountsEachGapUpToAnHour) {
  const minutes m0{0};
  const minutes twentySixYears = hours(24 * 365 * 26);
  const struct {
    const char* name;
    std::vector<TStep> steps;
  } cases[] = {
      {"failures half an hour apart", {Fail(m0, m0), Fail(minutes(30), minutes(60), 2)}},
      // Friday 17:59 to Monday 08:00, the agent stopped.
      {"a weekend the store was shut",
       {Fail(m0, m0), Fail(minutes(30), minutes(30)), Restart(), Advance(hours(62)),
        Fail(m0, minutes(30)), Fail(minutes(30), minutes(60))}},
      {"a weekend the station was suspended",
       {Fail(m0, m0), Fail(minutes(30), minutes(30)), Fail(hours(62), minutes(90))}},
      // Booted with its clock in 2000, then set by NTP.
      {"the clock stepped forward",
       {StepClock(-twentySixYears), Fail(m0, m0), StepClock(twentySixYears),
        Fail(minutes(5), minutes(5)), Fail(minutes(5), minutes(10))}},
      {"the clock set back", {Fail(m0, m0), StepClock(-hours(48)), Fail(minutes(30), minutes(30))}},
      // A last failure in the future is young: M1 stays while the clock is behind it.
      {"the clock set back a month while the agent was off",
       {Fail(m0, m0), Fail(minutes(30), minutes(30)), Restart(), StepClock(-days(30)),
        Fail(m0, m0, 1, "M2"), Restart(), Advance(days(7) + minutes(1)), Fail(m0, minutes(30))}},
      // A station whose clock starts in 2000 at each boot, set by NTP minutes later: what the
      // file holds outlives the boot, M1 failing meanwhile included.
      {"a boot with the clock behind, then set",
       {Fail(m0, m0), Fail(minutes(30), minutes(30)), Restart(), StepClock(-twentySixYears),
        Fail(hours(10), minutes(30)), Fail(m0, m0, 1, "M2"), Restart(), StepClock(twentySixYears),
        Restart(), Fail(minutes(5), minutes(30)), Fail(minutes(30), minutes(60))}},
      // A message first failing before NTP set the clock: the save another message's run makes
      // once it is set keeps it, as it failed in this run.
      {"a first failure with the clock behind, then set",
       {StepClock(-twentySixYears), Fail(m0, m0), Fail(minutes(30), minutes(30)),
        StepClock(twentySixYears), Save(), Fail(minutes(30), minutes(60))}},
      {"a failure more than a week ago",
       {Fail(m0, m0), Fail(minutes(30), minutes(30)), Restart(), Advance(days(7) + minutes(1)),
        Fail(m0, m0)}},
      // 16 hours of failures, a 90-minute outage of the link, 7 hours more: a day.
      {"an outage at night",
       {Fail(m0, m0), Fail(minutes(30), hours(16), 32), Fail(minutes(90), hours(17)),
        Fail(minutes(30), hours(24), 14)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path);
    std::optional<TStoreFailures> failures(std::in_place, Path);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const TStep& step = c.steps[i];
      switch (step.op) {
        case TStep::Fail:
          for (int n = 0; n < step.times; ++n) {
            Clock.advance(step.by);
            const auto failing = failures->Failed({step.id, false});
            if (n + 1 == step.times) {
              EXPECT_EQ(failing, step.expect);
            }
          }
          break;
        case TStep::Advance:
          Clock.advance(step.by);
          break;
        case TStep::StepClock:
          Clock.step(step.by);
          break;
        case TStep::Save:
          failures->Save();
          break;
        case TStep::Restart:
          failures->Save();
          failures.emplace(Path);
          break;
      }
    }
  }
}

// The file keeps each message's failing time, a status update's apart from its message's, and
// drops what did not fail for a week; past the bound of entries the one that failed longest ago
// goes. A line that cannot be read (one of an earlier form too) is left out, and a file past its
// bound is read as none.
TEST_F(StoreFailures, TheFileKeepsTheFailingTimes) {
  const TStoreFailures::TKey m1{"M1", false}, statusOfM1{"M1", true}, old{"OLD", false},
      m2{"M 2\n", false};
  {
    TStoreFailures failures(Path);
    failures.Failed(old);
    Clock.advance(minutes(30));
    EXPECT_EQ(failures.Failed(old), minutes(30));
    Clock.advance(days(6));
    for (const auto& key : {m1, statusOfM1, m2}) EXPECT_EQ(failures.Failed(key), minutes(0));
    Clock.advance(minutes(30));
    for (const auto& key : {m1, statusOfM1, m2}) EXPECT_EQ(failures.Failed(key), minutes(30));
    failures.Save();
  }
  // "SA==" is the id "H", "Rw==" the id "G": every line for "G" is one that cannot be read.
  const std::string now = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(ClockNow().time_since_epoch()).count());
  std::ofstream(Path, std::ios::app) << now << " 600 M SA==\nx 600 M Rw==\n"
                                     << now << " 600 Q Rw==\n"
                                     << now << " 600 M \n"
                                     << now << " 600 M !!!!\n-1 600 M Rw==\n"
                                     << now << " -600 M Rw==\n"
                                     << now << " 600  M Rw==\n"
                                     << now << " 9300000000 M Rw==\n"
                                     << now << " M Rw==\n";
  Clock.advance(days(1));
  {
    TStoreFailures failures(Path);
    EXPECT_EQ(failures.Failed(statusOfM1), minutes(30));
    Clock.advance(minutes(1));
    EXPECT_EQ(failures.Failed(m1), minutes(30));
    EXPECT_EQ(failures.Failed(m2), minutes(30));
    EXPECT_EQ(failures.Failed({"H", false}), minutes(10));
    EXPECT_EQ(failures.Failed({"G", false}), minutes(0));
    EXPECT_EQ(failures.Failed(old), minutes(0));
    Clock.advance(minutes(1));
    EXPECT_EQ(failures.Failed(m1), minutes(31));
    for (size_t i = 0; i < TStoreFailures::kMaxEntries - 6; ++i)
      failures.Failed({"N" + std::to_string(i), false});
    failures.Failed({"NEW", false});
    failures.Save();
  }
  {
    TStoreFailures failures(Path);
    EXPECT_EQ(failures.Failed(statusOfM1), minutes(0));
    EXPECT_EQ(failures.Failed(m1), minutes(31));
  }
  std::ofstream(Path, std::ios::app)
      << std::string(TStoreFailures::kMaxEntries * (TStoreFailures::kMaxLineBytes + 1), '\n');
  TStoreFailures failures(Path);
  EXPECT_EQ(failures.Failed(m1), minutes(0));
}

}  // namespace
}  // namespace kestrune
