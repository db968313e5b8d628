// The install jobs: "Install Job", the station's health check that dispatches the reference
// database, Firebird set-up and POS install jobs and updates the sibling programs, and "POS
// Install Job", which installs or updates the POS.
#pragma once

#include "agent/job_thread.hpp"

namespace kestrune {

/// Seconds until the install job's next run, by what its run found.
inline constexpr int kInstallEveryRun = 900;
inline constexpr int kInstallRepairing = 300;
inline constexpr int kInstallPosMissing = 60;
inline constexpr int kInstallAfterError = 10800;
/// Seconds between two runs of the POS install job.
inline constexpr int kPosInstallEveryRun = 2700;

class TInstallJobThread : public TJobThread {
 protected:
  void Execute() override;
  /// True when the reference database answers a read of its generation time.
  virtual bool CanReadPRDatabase();
  /// The Firebird server's instance folder.
  virtual std::string FirebirdInstanceFolder();
};

class TPOSInstallJobThread : public TJobThread {
 protected:
  void Execute() override;
};

}  // namespace kestrune
