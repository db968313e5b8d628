/*
 * Adapts the head-office wrappers to the two interfaces the agent's jobs call. The
 * branch-information query and the log sender each forward to the wrapper function of the same
 * name, and SetHeadOfficeShellCalls registers one object for both.
 */
#include "exchange/shell_calls.hpp"

#include "exchange/ho_api_wrapper.hpp"
#include "exchange/interim_wrapper_core.hpp"

namespace kestrune {

std::optional<TDeploymentBranchInformation> THeadOfficeShellCalls::GetDeploymentBranchInformation(
    const std::string& clientId, const std::string& branchId, bool withMaxTaxCtrlId,
    bool allGenerations, ITransferMonitor* monitor) {
  const hoapi::TGetDeploymentBranchInformationOutput answer =
      kestrune::GetDeploymentBranchInformation(clientId, branchId, nullptr, withMaxTaxCtrlId,
                                               allGenerations, "", monitor);
  TDeploymentBranchInformation out;
  out.MaxTaxlCtrlID = answer.MaxTaxlCtrlID;
  // Each cash Z keeps its unit, id and status, in the order the wrapper returned them.
  for (const hoapi::TSimpleCashZ& z : answer.LatestCashzList)
    out.LatestCashzList.push_back({z.CashUnit, z.CashZId, z.ZStat});
  return out;
}

void THeadOfficeShellCalls::WriteToQfCorpLogAsync(const TStationLogEvent& event) {
  kestrune::WriteToQfCorpLogAsync(event);
}

void SetHeadOfficeShellCalls(THeadOfficeShellCalls* calls) {
  SetDeploymentBranchInformation(calls);
  SetQfCorpLogEvents(calls);
}

}  // namespace kestrune
