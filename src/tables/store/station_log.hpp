// The station log: per GMT day, module, message and result code, how often an event occurred,
// kept marked for sending until the upload job has passed it on to the head office's log service.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kestrune {

/// The level of a station-log event (the head-office log service's levels).
enum TQfCorpLogLevel { clUnknown, clError, clCritical, clWarning, clInfo, clDebug };

/// The LOGLEVEL text of a level: clUnknown and clError both give "error".
std::string QfCorpLogLevelText(TQfCorpLogLevel level);
/// The level of a LOGLEVEL text; any other text is clError.
TQfCorpLogLevel QfCorpLogLevelFromText(const std::string& text);

/// One event as the head office's log service takes it.
struct TStationLogEvent {
  std::string moduleName;
  std::string message;
  std::string detail;
  std::string version;
  std::string clientId;
  std::string branchId;
  std::string cashId;
  TQfCorpLogLevel level = clUnknown;
  std::int32_t resultCode = 0;
};

/// Sends an event straight to the head office, without waiting for the answer.
using TStationLogFallback = std::function<void(const TStationLogEvent&)>;
/// Installs the fallback (an empty function: none, the state at start-up). The exchange installs
/// its asynchronous log-service call.
void SetStationLogFallback(TStationLogFallback fallback);

/// Counts the event in the day's PWSTATIONLOG row of the alias (GMT day, module, message, result
/// code), marked for sending. An empty module name means the executable's file name, an empty
/// version its file version. When the row cannot be written (a std::exception), the event goes
/// to the installed fallback if `fallback` is set, else it is dropped; nothing is raised.
void WriteStationLog(const std::string& aBOAlias, const std::string& msgType,
                     const std::string& detail, TQfCorpLogLevel level, const std::string& clientId,
                     const std::string& branchId, const std::string& cashId,
                     std::int32_t resultCode, const std::string& moduleName,
                     const std::string& version, bool fallback);

}  // namespace kestrune
