// The memory of store failures: what it answers as the clocks move, and its file read back.
#include "pns/store_failures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_clock.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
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

// A first failure in the future (the wall clock set back) counts as now: the day begins again
// rather than waiting for the clock to come back.
TEST_F(StoreFailures, AFirstFailureInTheFutureCountsAsNow) {
  TStoreFailures failures(Path);
  EXPECT_EQ(failures.Failed({"M1", false}), hours(0));
  Clock.advance(minutes(50));
  EXPECT_EQ(failures.Failed({"M1", false}), minutes(50));
  Clock.step(-hours(48));
  Clock.advance(minutes(50));
  EXPECT_EQ(failures.Failed({"M1", false}), hours(0));
  Clock.advance(minutes(50));
  EXPECT_EQ(failures.Failed({"M1", false}), minutes(50));
}

// The file keeps each message's first failure, a status update's apart from its message's, and
// drops what did not fail for an hour; past the bound of entries the one that failed longest ago
// goes. A line that cannot be read is left out, and a file past its bound is read as none.
TEST_F(StoreFailures, TheFileKeepsTheFirstFailures) {
  {
    TStoreFailures failures(Path);
    failures.Failed({"M1", false});
    failures.Failed({"OLD", false});
    Clock.advance(minutes(30));
    failures.Failed({"M1", false});
    failures.Failed({"M1", true});
    failures.Failed({"M 2\n", false});
    Clock.advance(minutes(31));
    failures.Save();
  }
  // "Rw==": the id "G".
  std::ofstream(Path, std::ios::app) << "x M Rw==\n12 Q Rw==\n12 M \n12 M !!!!\n-1 M Rw==\n";
  Clock.advance(minutes(29));
  {
    TStoreFailures failures(Path);
    EXPECT_EQ(failures.Failed({"M1", true}), minutes(60));
    Clock.advance(minutes(1));
    EXPECT_EQ(failures.Failed({"M1", false}), minutes(91));
    EXPECT_EQ(failures.Failed({"M 2\n", false}), minutes(61));
    EXPECT_EQ(failures.Failed({"OLD", false}), hours(0));
    EXPECT_EQ(failures.Failed({"G", false}), hours(0));
    for (size_t i = 0; i < TStoreFailures::kMaxEntries - 5; ++i)
      failures.Failed({"N" + std::to_string(i), false});
    failures.Failed({"NEW", false});
    failures.Save();
  }
  {
    TStoreFailures failures(Path);
    EXPECT_EQ(failures.Failed({"M1", true}), hours(0));
    EXPECT_EQ(failures.Failed({"M1", false}), minutes(91));
  }
  std::ofstream(Path, std::ios::app)
      << std::string(TStoreFailures::kMaxEntries * (TStoreFailures::kMaxLineBytes + 1), '\n');
  TStoreFailures failures(Path);
  EXPECT_EQ(failures.Failed({"M1", false}), hours(0));
}

}  // namespace
}  // namespace kestrune
