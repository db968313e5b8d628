// The test environment that scripts/test exports (peer addresses, accounts, scratch folders).
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kestrune::test {

/// The variable's value; empty when unset (a test then says which peer to start).
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

/// The variable's value; throws when it is unset or empty, naming the variable.
inline std::string RequireEnv(const char* name) {
  std::string v = Env(name);
  if (v.empty())
    throw std::runtime_error(std::string(name) +
                             " is not set: start its peer and source its env file");
  return v;
}

}  // namespace kestrune::test
