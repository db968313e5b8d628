// The head-office calls of the agent's shell, on the wrappers: the set-up job's branch
// information and the reference-database job's refresh event. Kestrune registers one object.
#pragma once

#include "agent/fb_setup_job.hpp"
#include "agent/pr_job.hpp"

namespace kestrune {

class THeadOfficeShellCalls final : public IDeploymentBranchInformation, public IQfCorpLogEvents {
 public:
  /// GetDeploymentBranchInformation without log or short key, its answer in the agent's types.
  std::optional<TDeploymentBranchInformation> GetDeploymentBranchInformation(
      const std::string& clientId, const std::string& branchId, bool withMaxTaxCtrlId,
      bool allGenerations, ITransferMonitor* monitor) override;
  /// The module's ordered sender.
  void WriteToQfCorpLogAsync(const TStationLogEvent& event) override;
};

/// Registers the object with both jobs; nullptr: none.
void SetHeadOfficeShellCalls(THeadOfficeShellCalls* calls);

}  // namespace kestrune
