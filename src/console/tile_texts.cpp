#include "console/tile_texts.hpp"

#include <cmath>

#include "common/format_settings.hpp"

namespace kestrune {

namespace {

std::string whole(double v) { return std::to_string(static_cast<long long>(std::trunc(v))); }

// `h` is the span in hours; `ago` picks the past form, else the "in" form.
std::string spanSuffix(double h, bool ago) {
  auto form = [ago](const std::string& count, const std::string& unit) {
    return ago ? " (" + count + unit + " ago)" : " (in " + count + unit + ")";
  };
  if (h > 2) return form(whole(h), " hours");
  if (std::trunc(h) == 1)
    return form(
        "1", " hour " + std::to_string(static_cast<long long>(std::trunc(h * 60)) % 60) + " min");
  const double m = h * 60;
  if (m > 2) return form(whole(m), " min.");
  if (std::trunc(m) == 1) return form("1", " min.");
  return form(whole(m * 60), " sec.");
}

// The span in hours, taken in whole milliseconds first: day fractions would turn exactly two
// hours into 1:59:59.999.
double hoursBetween(TDateTime from, TDateTime to) {
  return static_cast<double>(std::llround((to - from) * kMSecsPerDay)) / 3'600'000.0;
}

}  // namespace

std::string ConsoleDateTimeText(TDateTime dt) {
  return FormatDateTime("ddd, mmm d, yyyy - hh:nn:ss am/pm", dt);
}

std::optional<std::string> LastCheckText(TDateTime lastRun, TDateTime now) {
  if (lastRun.Value == 0) return std::nullopt;
  return "Last check: \t" + ConsoleDateTimeText(lastRun) +
         spanSuffix(hoursBetween(lastRun, now), true);
}

std::optional<std::string> NextCheckText(TDateTime nextRun, TDateTime now) {
  if (nextRun.Value == 0) return std::nullopt;
  return "Next check: \t" + ConsoleDateTimeText(nextRun) +
         spanSuffix(hoursBetween(now, nextRun), false);
}

std::string ActualVersionText(const std::string& version) { return "Actual version: \t" + version; }

}  // namespace kestrune
