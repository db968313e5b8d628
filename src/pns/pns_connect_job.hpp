// The connect job's run: on the central station, opens the store database for its thread and
// connects the window's push link.
#pragma once

#include <memory>

#include "agent/job_thread.hpp"

namespace kestrune {

class TPnsClient;

/// Seconds until the next connect attempt after one that ended without a link.
inline constexpr int kPnsConnectRetrySec = 120;

class TPnsConnectJobThread final : public TJobThread {
 public:
  /// The run keeps the link alive, also when it is killed and abandoned.
  explicit TPnsConnectJobThread(std::shared_ptr<TPnsClient> client) : FClient(std::move(client)) {}

 protected:
  void Execute() override;

 private:
  std::shared_ptr<TPnsClient> FClient;
};

}  // namespace kestrune
