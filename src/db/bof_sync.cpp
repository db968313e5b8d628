/*
 * Binds the process-wide gBofSync reference to a file-local critical section.
 */
#include "db/bof_sync.hpp"

namespace kestrune {

namespace {
TQFCriticalSection gBofSyncObject;
}

ISyncObject& gBofSync = gBofSyncObject;

}  // namespace kestrune
