// The caches of the catalogue rules classes: read and stored under gBofSync, but computed with
// the lock released, so that no query ever runs while a job thread holds it.
#pragma once

#include <string>

#include "bo/bo_cache_ref.hpp"
#include "db/bof_sync.hpp"

namespace kestrune {

/// The object held by `cache`, looked up by `lookup` while not looked up. With keepNone false a
/// missing object is not stored, so the next call asks again.
template <typename T, typename TLookup>
T* CachedObject(TBOCacheRef<T>& cache, TLookup&& lookup, bool keepNone = true) {
  {
    TSyncWriteGuard guard(gBofSync);
    if (cache.LookedUp() && (keepNone || cache.get() != nullptr)) return cache.get();
  }
  T* found = lookup();
  TSyncWriteGuard guard(gBofSync);
  if (found != nullptr || keepNone) cache.set(found);
  return found;
}

/// The text held by `cache` while it differs from `notComputed`, else compute()'s answer, kept
/// unless it equals `notComputed`.
template <typename TCompute>
std::string CachedText(std::string& cache, const std::string& notComputed, TCompute&& compute) {
  {
    TSyncWriteGuard guard(gBofSync);
    if (cache != notComputed) return cache;
  }
  std::string value = compute();
  TSyncWriteGuard guard(gBofSync);
  cache = value;
  return value;
}

}  // namespace kestrune
