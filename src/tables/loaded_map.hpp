// A list a rules class loads once and keeps. Its map drops a member the repository frees, so a
// list that only remembered "loaded" would stay short for good; this one counts as loaded only
// while every member it was filled with is still there, and is loaded again otherwise.
#pragma once

#include <atomic>
#include <cstddef>

#include "bo/bo_map.hpp"

namespace kestrune {

class TLoadedMap {
 public:
  TLoadedMap() = default;
  TLoadedMap(const TLoadedMap&) = delete;
  TLoadedMap& operator=(const TLoadedMap&) = delete;

  /// The list, observing objects the repository owns.
  TBOMap& map() { return FMap; }
  /// Filled and no member freed since.
  bool isLoaded() { return FLoaded.load() && FMap.count() >= FCount.load(); }
  /// Marks the list as filled with what it holds now.
  void setLoaded() {
    FCount.store(FMap.count());
    FLoaded.store(true);
  }
  /// The next read loads again.
  void Reset() { FLoaded.store(false); }

 private:
  TBOMap FMap{false, true};
  std::atomic<bool> FLoaded{false};
  std::atomic<std::size_t> FCount{0};
};

}  // namespace kestrune
