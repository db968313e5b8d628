#include "pns/store_failures.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "agent/manifest.hpp"
#include "common/base64.hpp"
#include "common/date_time.hpp"

namespace kestrune {

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Whole seconds a line may hold: some 270 years, within the range of the clocks' nanoseconds.
constexpr int64_t kMaxSeconds = int64_t{1} << 33;

// One line of the file, or none when it cannot be read.
bool ParseLine(std::string_view line, TStoreFailures::TKey& key, system_clock::time_point& last,
               seconds& failing) {
  if (line.size() > TStoreFailures::kMaxLineBytes) return false;
  int64_t numbers[2] = {};
  for (int64_t& number : numbers) {
    const char* const end = line.data() + line.size();
    const auto [next, error] = std::from_chars(line.data(), end, number);
    if (error != std::errc() || next == end || *next != ' ' || number < 0 || number > kMaxSeconds)
      return false;
    line.remove_prefix(next - line.data() + 1);
  }
  if (line.size() < 3 || (line[0] != 'M' && line[0] != 'S') || line[1] != ' ') return false;
  try {
    key = {DecodeBase64(line.substr(2)), line[0] == 'S'};
  } catch (const EBase64Error&) {
    return false;
  }
  last = system_clock::time_point(seconds(numbers[0]));
  failing = seconds(numbers[1]);
  return !key.first.empty();
}

}  // namespace

void TStoreFailures::Load() {
  if (FLoaded) return;
  FLoaded = true;
  std::vector<std::string> lines;
  try {
    lines = ReadFileLines(FPath, kMaxEntries * (kMaxLineBytes + 1));
  } catch (const std::exception&) {
    // A file that cannot be read remembers nothing: the days begin again, nothing is passed.
    return;
  }
  for (const std::string& line : lines) {
    if (FRecords.size() == kMaxEntries) break;
    TKey key;
    TRecord record;
    seconds failing;
    if (!ParseLine(line, key, record.last, failing)) continue;
    record.failing = failing;
    FRecords.emplace(std::move(key), record);
  }
  DropOld(ClockNow());
}

bool TStoreFailures::DropOld(system_clock::time_point now) {
  const auto steadyNow = SteadyNow();
  bool dropped = false;
  for (auto record = FRecords.begin(); record != FRecords.end();) {
    // A last failure in the future (the clock set back, or not yet set) is kept as it stands:
    // written back as now, a later step of the clock to the right time would drop it. One that
    // failed lately in this run is young whatever the wall clock said then.
    const auto& last = record->second.steadyLast;
    const bool lately = last && steadyNow - *last <= kDropAfter;
    if (!lately && now - std::min(record->second.last, now) > kDropAfter) {
      record = FRecords.erase(record);
      dropped = true;
    } else {
      ++record;
    }
  }
  return dropped;
}

std::chrono::steady_clock::duration TStoreFailures::Failed(const TKey& key) {
  const auto now = ClockNow();
  const auto steadyNow = SteadyNow();
  std::lock_guard lock(FLock);
  Load();
  auto record = FRecords.find(key);
  if (record == FRecords.end()) {
    if (FRecords.size() >= kMaxEntries)
      FRecords.erase(std::min_element(FRecords.begin(), FRecords.end(), [](auto& a, auto& b) {
        return a.second.last < b.second.last;
      }));
    record = FRecords.emplace(key, TRecord{}).first;
  } else if (record->second.steadyLast) {
    record->second.failing += std::min<std::chrono::steady_clock::duration>(
        steadyNow - *record->second.steadyLast, kGapCountedAtMost);
  }
  record->second.steadyLast = steadyNow;
  record->second.last = std::max(record->second.last, now);
  FChanged = true;
  return record->second.failing;
}

void TStoreFailures::Forget(const TKey& key) {
  std::lock_guard lock(FLock);
  Load();
  if (FRecords.erase(key) != 0) FChanged = true;
}

void TStoreFailures::Save() {
  const auto now = ClockNow();
  std::lock_guard lock(FLock);
  if (!FLoaded) return;
  FChanged |= DropOld(now);
  if (!FChanged) return;
  const auto count = [](auto duration) {
    return std::to_string(std::chrono::duration_cast<seconds>(duration).count());
  };
  std::string text;
  for (const auto& [key, record] : FRecords)
    text += count(record.last.time_since_epoch()) + " " + count(record.failing) +
            (key.second ? " S " : " M ") + EncodeBase64(key.first) + "\n";
  ReplaceFileText(FPath, text);
  FChanged = false;
}

}  // namespace kestrune
