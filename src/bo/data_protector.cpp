/*
 * Holds the process's protector in a shared pointer guarded by one mutex; readers get their own
 * copy of the pointer, so a protector replaced meanwhile stays alive for callers still using it.
 */
#include "bo/data_protector.hpp"

#include <mutex>

namespace kestrune {

namespace {

std::mutex gDataProtectorLock;
std::shared_ptr<IDataProtector> gDataProtector = std::make_shared<TDataProtectorDefault>();

}  // namespace

std::shared_ptr<IDataProtector> GetDataProtector() {
  std::lock_guard lock(gDataProtectorLock);
  return gDataProtector;
}

void SetDataProtector(std::shared_ptr<IDataProtector> aProtector) {
  // Null is swapped for a default before locking, so the stored pointer is never null.
  if (!aProtector) aProtector = std::make_shared<TDataProtectorDefault>();
  std::lock_guard lock(gDataProtectorLock);
  gDataProtector = std::move(aProtector);
}

}  // namespace kestrune
