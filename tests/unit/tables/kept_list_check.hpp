// The check every list a rules class loads once and keeps must pass: it is not read again while
// none of its members was freed, and once the repository freed one it is read again, whole,
// even when a caller put an object of its own into it meanwhile (so that its count is the
// count it was loaded with).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune::test {

/// One kept list: its name, how the rules class gives it, and a member that must not be freed
/// (the list's own object when it is a member; null for none).
struct TKeptList {
  const char* name;
  std::function<TBOMap*()> read;
  std::function<TBusinessObject*()> keep = [] { return nullptr; };
};

/// The BOKeys of the map's objects.
inline std::set<std::string> Keys(TBOMap* map) {
  std::set<std::string> keys;
  for (std::size_t i = 0; i < map->count(); ++i) keys.insert(map->getItem(i)->BOKey());
  return keys;
}

/// Runs the check on a list that holds at least one member it may free.
inline void ExpectReadAgainOnlyWhenAMemberIsFreed(const TKeptList& list) {
  SCOPED_TRACE(list.name);
  TBOMap* first = list.read();
  const std::set<std::string> loaded = Keys(first);
  ASSERT_FALSE(loaded.empty());
  // An object of the caller's: a list read again would have dropped it.
  auto own = NewRow<TBoPWMSG>({"CALLERS"});
  first->AddBO(own.get(), true);
  std::set<std::string> withOwn = loaded;
  withOwn.insert(own->BOKey());
  EXPECT_EQ(Keys(list.read()), withOwn) << "read again while nothing was freed";

  TBusinessObject* member = nullptr;
  TBOMap* held = list.read();
  for (std::size_t i = 0; i < held->count() && member == nullptr; ++i) {
    TBusinessObject* candidate = held->getItem(i);
    if (candidate != own.get() && candidate != list.keep()) member = candidate;
  }
  ASSERT_NE(member, nullptr) << "the list holds no member to free";
  gBORepository.RemoveBO(member);
  // Read again: the caller's object is gone and every member is back (rows stored since may
  // join them).
  const std::set<std::string> again = Keys(list.read());
  EXPECT_EQ(again.count(own->BOKey()), 0u) << "not read again after a member was freed";
  for (const std::string& key : loaded) EXPECT_EQ(again.count(key), 1u) << key << " missing";
}

}  // namespace kestrune::test
