// The framework's process-wide lock: one re-entrant lock behind read and write entries, guarding
// the connection registry here and the repository and business objects above.
#pragma once

#include "common/sync_objects.hpp"

namespace kestrune {

extern ISyncObject& gBofSync;

}  // namespace kestrune
