// The station's short key set the way the agent sets it: by reading the reference database's
// information as the reference-database job does.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/pr_database_info.hpp"
#include "db/local_database.hpp"
#include "platform/fake_service_control.hpp"
#include "support/fb_test_database.hpp"
#include "support/test_env.hpp"

namespace kestrune::test {

/// Gives cash "0203" of branch "02" the short key (none when empty) in the reference database
/// `pr` (a file `prFile` holding PRDATABASEINFO) and reads it into the agent.
inline void SetStationShortKey(TFbTestDatabase& pr, const std::string& prFile,
                               const std::string& shortKey) {
  pr.Exec({"DELETE FROM PRCASHUNITS",
           "INSERT INTO PRCASHUNITS (CASHID, BRANCHID, SHORTKEY) VALUES ('0203', '02', " +
               (shortKey.empty() ? std::string("null") : "'" + shortKey + "'") + ")"});
  SetAgentDbUser({Env("ISC_USER"), Env("ISC_PASSWORD")});
  TFakeServiceControl services;
  services.SetState("FbServer", TServiceState::Running);
  services.SetState("FbGuardian", TServiceState::Running);
  TPRDatabaseArgs args;
  args.databaseFile = prFile;
  args.fbPort = Env("KESTRUNE_FB_PORT");
  args.cashId = "0203";
  args.branchId = "02";
  args.serverService = "FbServer";
  args.guardianService = "FbGuardian";
  TPRDatabaseInfo info;
  ReadPRDatabaseInfo(services, nullptr, nullptr, kNoNode, args, TPRInfoMode::ReadInfo, nullptr,
                     info);
  ASSERT_EQ(CashShortKey(), shortKey);
}

}  // namespace kestrune::test
