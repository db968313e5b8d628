/*
 * Locates the store database pw.fdb in POSPR_LOCAL_DB_FOLDER and decides whether this station
 * holds the branch's central store database by comparing normalised connection texts.
 */
#include "agent/station_databases.hpp"

#include <filesystem>

#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "common/system_utils.hpp"
#include "common/text_utils.hpp"
#include "db/local_database.hpp"

namespace kestrune {

namespace {

void replaceFirst(std::string& text, const std::string& what, const std::string& with) {
  // Replaces only the first occurrence; a text that lacks it is left unchanged.
  if (const auto at = text.find(what); at != std::string::npos) text.replace(at, what.size(), with);
}

/// The default ports are written or left out at will: neither tells databases apart.
std::string withoutDefaultPorts(std::string text) {
  replaceFirst(text, "/3051", "");
  replaceFirst(text, "/3050", "");
  return text;
}

}  // namespace

bool IsCentralStoreDatabase(const std::string& localConnection, const std::string& centralPWPath,
                            const std::string& workstationName) {
  std::string local = UpperCase(localConnection);
  const std::string name = UpperCase(workstationName);
  // For example, on station "pos1" the local text "localhost/3050:X" becomes "POS1/3050:X" and
  // then "POS1:X", which matches a central text "pos1:x".
  replaceFirst(local, "127.0.0.1", name);
  replaceFirst(local, "LOCALHOST", name);
  return withoutDefaultPorts(local) == withoutDefaultPorts(UpperCase(centralPWPath));
}

std::string TJobThread::getPwLocalFileNameExpected() const {
  ValidateRequiredParam("POSPR_LOCAL_DB_FOLDER");
  std::string folder = getParamValue("POSPR_LOCAL_DB_FOLDER");
  // A slash is added only when the folder lacks one, so "/data" and "/data/" both give
  // "/data/pw.fdb".
  if (folder.back() != '/') folder += '/';
  return folder + "pw.fdb";
}

std::string TJobThread::getPwConnectionString() const {
  return GetLocalConnectionString(getParamValue("FB_PORT"), getPwLocalFileNameExpected());
}

bool TJobThread::isPwCentralDatabase() {
  const std::string file = getPwLocalFileNameExpected();
  // A missing file is logged and answers false without any comparison.
  if (!std::filesystem::exists(file)) {
    Log(file + kPwMissingText);
    return false;
  }
  std::string centralPWPath;
  // centralPWPath is read inside the main thread's synchronous call and copied out before the
  // comparison.
  Form().mainThread().invokeSync([&] { centralPWPath = Form().centralPWPath; });
  return IsCentralStoreDatabase(getPwConnectionString(), centralPWPath, GetWorkstationName());
}

}  // namespace kestrune
