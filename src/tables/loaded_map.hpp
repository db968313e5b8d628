// A list a rules class loads once and keeps. Its map drops a member the repository frees, so a
// list that only remembered "loaded" would stay short for good; this one counts as loaded only
// while its map reports no member freed since it was filled, and is filled again otherwise.
#pragma once

#include <atomic>

#include "bo/bo_map.hpp"

namespace kestrune {

class TLoadedMap {
 public:
  TLoadedMap() = default;
  TLoadedMap(const TLoadedMap&) = delete;
  TLoadedMap& operator=(const TLoadedMap&) = delete;

  /// The list, observing objects the repository owns.
  TBOMap& map() { return FMap; }
  /// Filled, and none of its members freed since.
  bool isLoaded() const { return FLoaded.load() && !FMap.MemberFreed(); }
  /// Filled at least once, whether or not a member was freed since.
  bool wasLoaded() const { return FLoaded.load(); }
  /// Marks the list as filled with what it holds now.
  void setLoaded() { FLoaded.store(true); }
  /// The next Load fills the list again.
  void Reset() { FLoaded.store(false); }

  /// The list; unless it is loaded, emptied and filled by fill(map) first. A fill that raises
  /// leaves it not loaded, so the next call tries again.
  template <typename TFill>
  TBOMap& Load(TFill&& fill) {
    if (isLoaded()) return FMap;
    FLoaded.store(false);
    // Emptying resets the map's signal: a member freed from here on is seen.
    FMap.Clear();
    fill(FMap);
    FLoaded.store(true);
    return FMap;
  }

 private:
  TBOMap FMap{false, true};
  std::atomic<bool> FLoaded{false};
};

}  // namespace kestrune
