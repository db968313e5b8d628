// The HTTP exchange under every SOAP call and document fetch: one libcurl handle per thread,
// https always verified, proxies from the environment ignored. Waits are cut to three quarters
// of the calling job's stall time-out; data moving is the job's sign of life, but only until the
// exchange's deadline; the job's stop request aborts the exchange, and an answer may grow only to
// its cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "agent/transfer_monitor.hpp"
#include "exchange/soap_descriptor.hpp"

namespace kestrune::soap {

/// Status and body of an HTTP answer.
struct THttpAnswer {
  long status = 0;
  std::string body;
};

/// Bounds of every exchange, whatever the server sends. Process-wide; tests shorten them.
struct THttpLimits {
  /// The most an answer's body may hold: some ten times the largest real answer (a head-office
  /// pull of a day's changed reference rows, a few MB), and small enough that reading it cannot
  /// exhaust the station's memory.
  std::size_t maxAnswerBytes = std::size_t{32} << 20;
  /// Each exchange, from its connection to its answer's last byte: a Manage call, whose three
  /// waits (connecting, sending, receiving) may each last ten minutes, and any other call or
  /// document.
  std::chrono::milliseconds manageDeadline = std::chrono::minutes(30);
  std::chrono::milliseconds standardDeadline = std::chrono::minutes(5);
};
extern THttpLimits gHttpLimits;

/// GET when postBody is null, else POST of *postBody with the given header lines. Raises
/// ESoapTimeOut past the deadline or the silence limit once the request went out,
/// ESoapCallFailed for an answer beyond its cap or a connection lost once some of the request
/// went out (libcurl's sending it again then finding no connection, or a 502, 503 or 504),
/// ESoapTransportError for any other way no whole answer arrives (no connection,
/// time-out before anything moved, stop request). monitor may be nullptr.
THttpAnswer HttpExchange(const std::string& url, const std::string* postBody,
                         const std::vector<std::string>& headers, TCallTimeouts timeouts,
                         ITransferMonitor* monitor);

}  // namespace kestrune::soap
