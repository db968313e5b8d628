#include <fmt/core.h>

#include "common/system_utils.hpp"
#include "platform/system_mutex.hpp"

int main() {
  // Held until the process ends; the kernel lets the name go then, also after a crash.
  const kestrune::TSystemMutex instance(kestrune::kAgentMutexName);
  if (!instance.Acquired()) {
    fmt::print(stderr, "{}\n", kestrune::kAgentAlreadyRunningText);
    return 1;
  }
  fmt::print("Kestrune {}\n", KESTRUNE_VERSION);
  fmt::print("log folder: {}logs/\n", kestrune::GetExeFolder());
  return 0;
}
