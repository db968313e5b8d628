/*
 * Keeps the Firebird client's master, util and dispatcher interfaces as lazily initialised
 * statics, and turns the client's FbException into EIBError with its formatted text and error
 * codes.
 */
#include "db/fb_api.hpp"

#include <string>
#include <vector>

#include "db/ib_error.hpp"

namespace kestrune::fb {

using namespace Firebird;

IMaster* Master() {
  // A function-local static is initialised once, on first call, even when threads race to it.
  static IMaster* master = fb_get_master_interface();
  return master;
}

IUtil* Util() {
  static IUtil* util = Master()->getUtilInterface();
  return util;
}

IProvider* Provider() {
  static IProvider* provider = Master()->getDispatcher();
  return provider;
}

void RaiseIBError(const FbException& e) {
  std::string text(8192, '\0');
  text.resize(Util()->formatStatus(text.data(), static_cast<unsigned>(text.size()), e.getStatus()));
  std::vector<long> codes;
  // Walk the argument vector: each entry is a type word followed by its arguments.
  for (const intptr_t* p = e.getStatus()->getErrors(); *p != isc_arg_end;) {
    const intptr_t type = *p++;
    // isc_arg_cstring carries a length and a pointer, so it skips one extra word; the step below
    // skips each type's single argument.
    if (type == isc_arg_gds)
      codes.push_back(static_cast<long>(*p));
    else if (type == isc_arg_cstring)
      ++p;
    ++p;
  }
  throw EIBError(text, std::move(codes));
}

}  // namespace kestrune::fb
