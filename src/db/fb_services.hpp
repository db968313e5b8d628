// Firebird's services interface on the local server: forced shutdown of one database file, its
// return to normal use, and whether the server still has the file open.
#pragma once

#include <functional>
#include <string>

namespace kestrune {

/// The local server's services manager and the administrator login it is used with.
struct TFbServerAdmin {
  /// "127.0.0.1/<port>:service_mgr", or without "/<port>" when the port is empty.
  std::string ServiceManager;
  std::string UserName;
  /// Never logged.
  std::string Password;
};

/// The local server on the station's FB_PORT, as its administrator ("SYSDBA" with the configured
/// administrator password).
TFbServerAdmin LocalServerAdmin(const std::string& fbPort);

/// Receives the lines a services call logs, in order.
using TFbServicesLog = std::function<void(const std::string& line)>;

/// Shuts the database file down for everyone (full shutdown), disconnecting the attachments that
/// remain after `forceAfterSec` seconds. Logs its steps and failures through `log` and answers
/// whether the shutdown succeeded; never raises.
bool ShutdownFirebirdDatabase(const TFbServerAdmin& server, const std::string& file,
                              const TFbServicesLog& log, int forceAfterSec = 60);

/// Brings a database that was shut down back to normal use. Raises EIBError.
void BringFirebirdDatabaseOnline(const TFbServerAdmin& server, const std::string& file);

/// True while the server holds the file open for some attachment. Raises EIBError when the
/// server cannot be asked.
bool IsFirebirdDatabaseOpen(const TFbServerAdmin& server, const std::string& file);

}  // namespace kestrune
