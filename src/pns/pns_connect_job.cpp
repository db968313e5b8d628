#include "pns/pns_connect_job.hpp"

#include <filesystem>

#include "agent/main_form.hpp"
#include "agent/station_databases.hpp"
#include "agent/thread_connection.hpp"
#include "db/local_database.hpp"
#include "pns/pns_client.hpp"

namespace kestrune {

void TPnsConnectJobThread::Execute() {
  std::string centralPWPath;
  Form().mainThread().invokeSync([&] { centralPWPath = Form().centralPWPath; });
  if (centralPWPath.empty()) {
    Log("Central PW path not determined. Please run the PR database job before attempting this "
        "job.");
    // The reference-database job finds the path later; waiting for it must not take a day.
    RequestJob(Job(), kPnsConnectRetrySec);
    return;
  }
  const std::string file = getPwLocalFileNameExpected();
  if (!std::filesystem::exists(file)) {
    Log(file + kPwMissingText);
    RequestJob(Job(), kPnsConnectRetrySec);
    return;
  }
  if (!isPwCentralDatabase()) {
    Log("This is not the central station.");
    return;
  }
  // Whatever ends this run without a registered client (the store database not up yet, the
  // server gone, a cancel during the wait between attempts) asks for the next attempt.
  try {
    Log("This is the central station. Connecting to local central PW database (" +
        getPwConnectionString() + ")...");
    const TThreadBOConnection store("BO_PW", CreateLocalConnection(getParamValue("FB_PORT"), file));
    Log("Connected successfully to local central PW. Connecting to PNS... (TSLAPI)");
    FClient->ConnectToPNS(*this);
  } catch (...) {
    RequestJob(Job(), kPnsConnectRetrySec);
    throw;
  }
  if (FClient->ClientId().empty())
    RequestJob(Job(), kPnsConnectRetrySec);
  else
    Log("Connected successfully to PNS.");
  RequestJob(*Form().SendReceiveMessagesJob(), 1);
}

}  // namespace kestrune
