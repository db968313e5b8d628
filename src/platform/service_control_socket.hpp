// A service's control socket: how a user-defined control code reaches a running service (the
// Windows service manager's "control" call). The service listens on a Unix stream
// socket, one request per connection.
//
// Request: the code in decimal and "\n". Reply: "0\n" when the service accepted the code, else the
// error code in decimal and "\n" (kServiceErrorCannotAcceptControl for a code it does not know).
// Who may send is decided by the socket file's permissions (0660, the service's group).
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>

namespace kestrune {

/// Sends the code to the service listening on `socketPath`. Raises EServiceError:
/// kServiceErrorNotActive when nothing listens there, the service's answer when it refuses.
void SendControlCode(const std::filesystem::path& socketPath, int code);

/// The listening side, run by the service.
class TServiceControlServer {
 public:
  /// Answers one code with 0 (accepted) or an error code.
  using THandler = std::function<int(int code)>;

  /// Listens on `socketPath`, replacing a file left by a service that has ended. Raises
  /// std::system_error when it cannot listen, or when another service listens there.
  TServiceControlServer(std::filesystem::path socketPath, THandler handler);
  ~TServiceControlServer();
  TServiceControlServer(const TServiceControlServer&) = delete;
  TServiceControlServer& operator=(const TServiceControlServer&) = delete;

  /// Serves requests one at a time until `stop` is requested.
  void Serve(std::stop_token stop);

 private:
  std::filesystem::path FPath;
  THandler FHandler;
  int FSocket = -1;
};

}  // namespace kestrune
