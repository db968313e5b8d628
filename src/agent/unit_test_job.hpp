// The test job: numbered steps with pauses, one long enough for the stall check to kill it.
#pragma once

#include "agent/job_thread.hpp"

namespace kestrune {

class TUnitTestJobThread final : public TJobThread {
 protected:
  void Execute() override;
};

}  // namespace kestrune
