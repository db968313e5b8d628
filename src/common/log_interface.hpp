// The log as other code is handed it, without knowing the log file class.
#pragma once

#include <string>

namespace kestrune {

/// Implemented by the log file; the framework and the head-office wrappers write to it.
class ILogInterface {
 public:
  virtual ~ILogInterface() = default;
  /// Writes the message to the file at once as one line, bypassing the buffer.
  virtual void LogDirect(const std::string& msg) = 0;
  virtual void LogTrace(const std::string& msg) = 0;
  virtual void LogError(const std::string& msg) = 0;
  virtual void Indent(int spaces) = 0;
  virtual void Unindent(int spaces) = 0;
};

}  // namespace kestrune
