// Small helpers the sales rules classes share.
#pragma once

#include <string>
#include <vector>

#include "bo/bo_map.hpp"

namespace kestrune {

/// The objects of a map in its order, cast to their class; none for a null map.
template <typename T>
std::vector<T*> Rows(TBOMap* map) {
  std::vector<T*> rows;
  if (map == nullptr) return rows;
  for (std::size_t i = 0; i < map->count(); ++i) rows.push_back(static_cast<T*>(map->getItem(i)));
  return rows;
}

}  // namespace kestrune
