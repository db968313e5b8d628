// Single events for the head office's corporate log, on the calling thread or, in order, on one
// sender thread of the module. The sender is what the station log falls back on when its row
// cannot be written.
#pragma once

#include <chrono>
#include <string>

#include "agent/transfer_monitor.hpp"
#include "exchange/soap_envelope.hpp"
#include "tables/store/station_log.hpp"

namespace kestrune {

/// "info", "debug", "warning", "critical" (trimmed, any case) to their levels; any other text
/// (also "error" and empty) is clError.
TQfCorpLogLevel TextToQfCorpLogLevel(const std::string& text);

/// Sends the event with the service's fixed password; the answer's result code, or 0 when the
/// answer has no result block or anything fails (nothing is raised). `failure`, when given,
/// takes the kind of a failure that gave 0.
int WriteToQfCorpLogSync(const TStationLogEvent& event, ITransferMonitor* monitor = nullptr,
                         soap::TCallFailure* failure = nullptr);

/// Queues the event for the sender thread (started on first use) and returns at once; events
/// are sent in the order queued and failures are dropped.
void WriteToQfCorpLogAsync(const TStationLogEvent& event);

/// Ends the sender thread: a send under way is cancelled, queued events are dropped, and the
/// thread is joined. Returns false when it did not end within `bound` (it is then left to end
/// on its own and owns nothing of the caller's).
bool StopQfCorpLogSender(std::chrono::milliseconds bound);

}  // namespace kestrune
