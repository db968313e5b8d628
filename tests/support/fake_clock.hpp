// A local clock a test sets and moves by hand; every "now" of the program, and the steady clock of
// its time-outs, read it while it lives.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>

#include "common/date_time.hpp"

namespace kestrune::test {

/// Today at `hour`:00 local time.
inline std::chrono::system_clock::time_point TodayAt(int hour) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = hour, tm.tm_min = 0, tm.tm_sec = 0, tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class FakeClock {
 public:
  /// Starts at 2026-03-10 10:00:00 local time (a Tuesday).
  FakeClock() {
    std::tm tm{};
    tm.tm_year = 126, tm.tm_mon = 2, tm.tm_mday = 10, tm.tm_hour = 10, tm.tm_isdst = -1;
    start(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
  }
  explicit FakeClock(std::chrono::system_clock::time_point now) { start(now); }
  ~FakeClock() {
    SetClock(nullptr);
    SetSteadyClock(nullptr);
  }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  /// Time passes: the wall clock and the steady clock move together.
  void advance(std::chrono::milliseconds d) {
    FNow = FNow.load() + d;
    FSteady = FSteady.load() + d;
  }
  /// The wall clock is set forward or back (an NTP step, summer time); the steady clock stays.
  void step(std::chrono::milliseconds d) { FNow = FNow.load() + d; }

 private:
  void start(std::chrono::system_clock::time_point now) {
    FNow = now;
    FSteady = std::chrono::steady_clock::now();
    SetClock([this] { return FNow.load(); });
    SetSteadyClock([this] { return FSteady.load(); });
  }
  std::atomic<std::chrono::system_clock::time_point> FNow;
  std::atomic<std::chrono::steady_clock::time_point> FSteady;
};

}  // namespace kestrune::test
