#include "db/bo_connection_scope.hpp"

#include <utility>

#include "db/bo_connections.hpp"

namespace kestrune {

TBOConnectionScope::TBOConnectionScope(std::string aAlias, TIBDatabase& aConnection)
    : FAlias(std::move(aAlias)), FConnection(aConnection) {
  RegisterBOConnection(FAlias, FConnection);
}

TBOConnectionScope::~TBOConnectionScope() {
  try {
    UnregisterBOConnection(FAlias, FConnection);
  } catch (...) {
    // The connection goes with its owner in any case.
  }
}

}  // namespace kestrune
