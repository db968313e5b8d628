// The upload run's groups of the branch's central station: the store messages up and down through
// the interim service (when messages take that route rather than the push link), then the agenda
// time slots and events up.
//
// Messages come down in passes, each from the users' pivots (the agent's PWMSGREQUEST2 rows);
// the pivots move only when every message and recipient of the pass was stored, so a message that
// cannot be stored is fetched again by the next run.
#pragma once

#include "exchange/upload_groups.hpp"

namespace kestrune {

/// Messages up and down when `interimMessages`, then the agenda; raises EUploadCancelled on a
/// cancellation and lets the head office's failures through.
void RunCentralGroups(TUploadRun& run, bool interimMessages);

}  // namespace kestrune
