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

using std::chrono::system_clock;

// One line of the file, or none when it cannot be read.
bool ParseLine(std::string_view line, TStoreFailures::TKey& key, system_clock::time_point& since) {
  if (line.size() > TStoreFailures::kMaxLineBytes) return false;
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4 || line[space + 2] != ' ')
    return false;
  int64_t seconds = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + space, seconds);
  if (error != std::errc() || end != line.data() + space || seconds < 0) return false;
  const char kind = line[space + 1];
  if (kind != 'M' && kind != 'S') return false;
  try {
    key = {DecodeBase64(line.substr(space + 3)), kind == 'S'};
  } catch (const EBase64Error&) {
    return false;
  }
  since = system_clock::time_point(std::chrono::seconds(seconds));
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
  const auto now = SteadyNow();
  for (const std::string& line : lines) {
    if (FRecords.size() == kMaxEntries) break;
    TKey key;
    system_clock::time_point since;
    if (ParseLine(line, key, since)) FRecords.emplace(std::move(key), TRecord{since, now});
  }
}

system_clock::duration TStoreFailures::Failed(const TKey& key) {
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
    record = FRecords.emplace(key, TRecord{now, steadyNow}).first;
  } else if (steadyNow - record->second.last > kForgetAfter || record->second.since > now) {
    record->second.since = now;
  }
  record->second.last = steadyNow;
  FChanged = true;
  return now - record->second.since;
}

void TStoreFailures::Forget(const TKey& key) {
  std::lock_guard lock(FLock);
  Load();
  if (FRecords.erase(key) != 0) FChanged = true;
}

void TStoreFailures::Save() {
  const auto steadyNow = SteadyNow();
  std::lock_guard lock(FLock);
  if (!FLoaded) return;
  FChanged |= std::erase_if(FRecords, [&](const auto& record) {
                return steadyNow - record.second.last > kForgetAfter;
              }) != 0;
  if (!FChanged) return;
  std::string text;
  for (const auto& [key, record] : FRecords)
    text += std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(record.since.time_since_epoch())
                    .count()) +
            (key.second ? " S " : " M ") + EncodeBase64(key.first) + "\n";
  ReplaceFileText(FPath, text);
  FChanged = false;
}

}  // namespace kestrune
