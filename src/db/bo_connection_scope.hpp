// A connection registered for the calling thread under an alias for as long as a scope lasts.
#pragma once

#include <string>

namespace kestrune {

class TIBDatabase;

/// Registers a connection for the calling thread while it lives (RegisterBOConnection), and
/// unregisters it at the end whatever happens.
class TBOConnectionScope {
 public:
  TBOConnectionScope(std::string aAlias, TIBDatabase& aConnection);
  ~TBOConnectionScope();
  TBOConnectionScope(const TBOConnectionScope&) = delete;
  TBOConnectionScope& operator=(const TBOConnectionScope&) = delete;

 private:
  std::string FAlias;
  TIBDatabase& FConnection;
};

}  // namespace kestrune
