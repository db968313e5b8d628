// The job status rows of the store database's agent-status table.
#pragma once

#include "agent/main_form.hpp"

namespace kestrune {

/// Writes one row per status key, on the thread's registered "BO_PW" connection or, without one,
/// on a connection of its own to the station's "pw.fdb" for the time of the write.
class TPwAgentStatusWriter final : public IAgentStatusWriter {
 public:
  /// Raises when a connection of its own cannot be opened (the caller decides); logs and
  /// swallows every failure of the write itself.
  void PostAgentStatusInPW(TJobThread& thread, const std::string& agentStatusId,
                           TDateTime aLastStatusDateTime, const std::string& StatusCode,
                           const std::string& SummaryLine, const std::string& detailmsg) override;
};

}  // namespace kestrune
