// The test environment that scripts/test exports (peer addresses, accounts, scratch folders).
#pragma once

#include <cstdlib>
#include <string>

namespace kestrune::test {

/// The variable's value; empty when unset (a test then says which peer to start).
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace kestrune::test
