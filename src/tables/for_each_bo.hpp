// Walking a collection's objects as their table class.
#pragma once

#include <cstddef>

#include "bo/bo_map.hpp"

namespace kestrune {

/// Calls visit with each object of the map, in load order, as a T.
template <typename T, typename TVisit>
void ForEach(TBOMap* map, TVisit&& visit) {
  for (std::size_t i = 0; i < map->count(); ++i) visit(static_cast<T*>(map->getItem(i)));
}

}  // namespace kestrune
