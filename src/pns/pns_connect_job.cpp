#include "pns/pns_connect_job.hpp"

#include <filesystem>

#include "agent/main_form.hpp"
#include "agent/station_databases.hpp"
#include "agent/thread_connection.hpp"
#include "db/local_database.hpp"
#include "pns/pns_client.hpp"

namespace kestrune {

namespace {
constexpr int kRetrySec = 120;
}  // namespace

void TPnsConnectJobThread::Execute() {
  std::string centralPWPath;
  Form().mainThread().invokeSync([&] { centralPWPath = Form().centralPWPath; });
  if (centralPWPath.empty()) {
    Log("Central PW path not determined. Please run the PR database job before attempting this "
        "job.");
    // The reference-database job finds the path later; waiting for it must not take a day.
    RequestJob(Job(), kRetrySec);
    return;
  }
  const std::string file = getPwLocalFileNameExpected();
  if (!std::filesystem::exists(file)) {
    Log(file + kPwMissingText);
    RequestJob(Job(), kRetrySec);
    return;
  }
  if (!isPwCentralDatabase()) {
    Log("This is not the central station.");
    return;
  }
  Log("This is the central station. Connecting to local central PW database (" +
      getPwConnectionString() + ")...");
  const TThreadBOConnection store("BO_PW", CreateLocalConnection(getParamValue("FB_PORT"), file));
  Log("Connected successfully to local central PW. Connecting to PNS... (TSLAPI)");
  try {
    FClient->ConnectToPNS(*this);
  } catch (...) {
    RequestJob(Job(), kRetrySec);
    throw;
  }
  if (!FClient->ClientId().empty()) Log("Connected successfully to PNS.");
  RequestJob(*Form().SendReceiveMessagesJob(), 1);
}

}  // namespace kestrune
