#include "db/ib_error.hpp"

#include <algorithm>

namespace kestrune {

bool EIBError::HasErrorCode(long code) const {
  return std::find(FErrorCodes.begin(), FErrorCodes.end(), code) != FErrorCodes.end();
}

}  // namespace kestrune
