// The Firebird set-up job: makes sure the station runs a Firebird server of version 2.5 or later
// with the agent's database user, upgrading a station that still holds the legacy store database
// only once head office confirms its cash days are closed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/job_thread.hpp"

namespace kestrune {

/// One cash day (Z report) of a branch as head office knows it; ZStat "X" is closed.
struct TSimpleCashZ {
  std::string CashUnit;
  std::string CashZId;
  std::string ZStat;
};

/// Head office's answer about a branch's deployment.
struct TDeploymentBranchInformation {
  std::string MaxTaxlCtrlID;
  std::vector<TSimpleCashZ> LatestCashzList;
};

/// The head-office call the set-up needs; the head-office wrappers implement it.
class IDeploymentBranchInformation {
 public:
  virtual ~IDeploymentBranchInformation() = default;
  /// Raises when the service cannot be reached or refuses; nothing for an empty answer. The
  /// calling job's monitor bounds the call and can stop it.
  virtual std::optional<TDeploymentBranchInformation> GetDeploymentBranchInformation(
      const std::string& clientId, const std::string& branchId, bool withMaxTaxCtrlId,
      bool allGenerations, ITransferMonitor* monitor) = 0;
};

/// Registers the head-office call (at start-up, before any job runs); none: the call raises.
void SetDeploymentBranchInformation(IDeploymentBranchInformation* source);

class TFBSetupJobThread : public TJobThread {
 protected:
  void Execute() override;

 private:
  bool IsFirebirdSetupRequired();
  void RunFirebirdSetup();
  void FinishFirebirdConfiguration(bool servicesWereInstalled, TLogNode parentNode);
  /// Adds the agent's database user unless the server has it and connects as that user. Logs
  /// its failures unless `quiet`.
  bool ConfigureDatabaseUser(bool quiet, TLogNode parentNode);
  /// The checks of the legacy database; false when its upgrade must wait.
  bool CheckLegacyDatabase(const std::string& serverName);
  void StopDatabaseServicesViaGuard(TLogNode parentNode);
  void StartSetupProgram(const std::string& setupProgram, TLogNode node);
};

}  // namespace kestrune
