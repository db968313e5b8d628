#include "bo/bo_exceptions.hpp"

namespace kestrune {

// Assigning to the std::runtime_error base replaces only the message; the object keeps its
// dynamic type and every member of the derived class.
void AppendToMessage(std::runtime_error& e, const std::string& suffix) {
  e = std::runtime_error(e.what() + suffix);
}

void PrependToMessage(std::runtime_error& e, const std::string& prefix) {
  e = std::runtime_error(prefix + e.what());
}

}  // namespace kestrune
