// The framework's errors. The family itself (EBOException and its subclasses) is declared in
// db/bo_exception.hpp, because the database layer raises EBoDbError and
// EBOMultipleRecordsAffected; framework code includes this header.
#pragma once

#include <stdexcept>
#include <string>

#include "db/bo_exception.hpp"

namespace kestrune {

/// Adds text to the message of an exception passing through a handler that raises it again;
/// its class and, for the framework's errors, its bo and boField stay as they were.
void AppendToMessage(std::runtime_error& e, const std::string& suffix);
/// Puts context in front of the message, likewise.
void PrependToMessage(std::runtime_error& e, const std::string& prefix);

}  // namespace kestrune
