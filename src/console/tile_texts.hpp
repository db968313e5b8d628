// The texts of the console's status tiles: when a job last ran and when it runs next, with the
// elapsed or remaining time in words.
#pragma once

#include <optional>
#include <string>

#include "common/date_time.hpp"

namespace kestrune {

/// "Last check: ", a tab, the time and " (... ago)"; none while the job never ran (the label
/// keeps its text).
std::optional<std::string> LastCheckText(TDateTime lastRun, TDateTime now);
/// "Next check: ", a tab, the time and " (in ...)"; none while no next run is set. A time in the
/// past gives a negative count.
std::optional<std::string> NextCheckText(TDateTime nextRun, TDateTime now);
/// "Actual version: " and a tab before the version.
std::string ActualVersionText(const std::string& version);
/// The tiles' and the clock's date-time form, "ddd, mmm d, yyyy - hh:nn:ss am/pm".
std::string ConsoleDateTimeText(TDateTime dt);

}  // namespace kestrune
