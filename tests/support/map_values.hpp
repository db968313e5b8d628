// The values of one column over the objects of a map, for comparing a map's rows in tests.
#pragma once

#include <set>
#include <string>

#include "bo/bo_map.hpp"
#include "bo/business_object.hpp"

namespace kestrune::test {

/// The texts of `column` of the map's objects, each once.
inline std::set<std::string> ColumnValues(TBOMap* map, const std::string& column) {
  std::set<std::string> values;
  for (std::size_t i = 0; i < map->count(); ++i) {
    values.insert(map->getItem(i)->FieldByName(column).AsString());
  }
  return values;
}

}  // namespace kestrune::test
