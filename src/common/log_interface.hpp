// The log as other code is handed it, without knowing the log file class.
#pragma once

#include <string>

namespace kestrune {

/// Implemented by the log file; the framework and the head-office wrappers write to it when their
/// caller passes one. None of these calls raises.
class ILogInterface {
 public:
  virtual ~ILogInterface() = default;
  /// Writes the message to the file at once as one line, bypassing the buffer.
  virtual void LogDirect(const std::string& msg) = 0;
  /// Buffers the message as a trace ("TRC") line of the calling thread.
  virtual void LogTrace(const std::string& msg) = 0;
  /// Buffers the message as an error ("ERR") line of the calling thread.
  virtual void LogError(const std::string& msg) = 0;
  /// Opens an indentation level of the calling thread without writing.
  virtual void Indent(int spaces) = 0;
  /// Closes a level and writes its duration as a "STK" line.
  virtual void Unindent(int spaces) = 0;
};

/// The log as handed to code that writes from several threads; the same operations.
class IThreadedLogInterface : public ILogInterface {};

/// Levelled messages whose sender is the writing class's name. None of these calls raises.
class ILogger {
 public:
  virtual ~ILogger() = default;
  /// Buffers a trace ("TRC") line.
  virtual void LogVerbose(const std::string& MessageToLog, const std::string& ClassName) = 0;
  /// Buffers a warning ("WRN") line.
  virtual void LogWarning(const std::string& MessageToLog, const std::string& ClassName) = 0;
  /// Buffers an error ("ERR") line.
  virtual void LogError(const std::string& MessageToLog, const std::string& ClassName) = 0;
};

}  // namespace kestrune
