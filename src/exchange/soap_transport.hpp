// The HTTP exchange under every SOAP call and document fetch: one libcurl handle per call,
// https always verified, proxies from the environment ignored. Waits are cut to three quarters
// of the calling job's stall time-out; data moving is the job's sign of life, and the job's stop
// request aborts the exchange.
#pragma once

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

/// GET when postBody is null, else POST of *postBody with the given header lines. Raises
/// ESoapTransportError when no answer arrives (connection, time-out, stop request). monitor may
/// be nullptr.
THttpAnswer HttpExchange(const std::string& url, const std::string* postBody,
                         const std::vector<std::string>& headers, TCallTimeouts timeouts,
                         ITransferMonitor* monitor);

}  // namespace kestrune::soap
