// A second station for the record-lock tests: a process that claims another computer's name,
// takes record locks on the test database when told to, reports each outcome on stdout and
// gives its locks back when told to.
//
// Usage: record_lock_holder <connection text> <computer name> <table> <key>...
// Lines out: "READY", then per key "ACQUIRED <key>", "PLOCK <key> <message>" or
// "ERROR <key> <message>", then "DONE", and "RELEASED" at the end. Lines in: one to start, one
// to release. "NOHOST" (exit 3) when the process cannot have a computer name of its own.
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bo/bo_exceptions.hpp"
#include "bo/bo_repository.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_database.hpp"
#include "tables/record_lock.hpp"
#include "tables/table_decl.hpp"

namespace {

/// A host name of this process's own, so that its locks belong to another computer.
bool ClaimComputerName(const std::string& name) {
  if (unshare(CLONE_NEWUTS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) return false;
  return sethostname(name.c_str(), name.size()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrune;
  if (argc < 5) {
    std::cerr << "usage: record_lock_holder <connection> <computer> <table> <key>...\n";
    return 2;
  }
  if (!ClaimComputerName(argv[2])) {
    std::cout << "NOHOST" << std::endl;
    return 3;
  }
  const std::string table = argv[3];
  const std::vector<std::string> keys(argv + 4, argv + argc);
  RegisterTableClasses();
  TIBDatabase connection;
  connection.DatabaseName = argv[1];
  connection.UserName = std::getenv("ISC_USER") ? std::getenv("ISC_USER") : "";
  connection.Password = std::getenv("ISC_PASSWORD") ? std::getenv("ISC_PASSWORD") : "";
  connection.Open();
  RegisterBOConnection("BO_RQ7745", connection);

  std::string line;
  std::cout << "READY" << std::endl;
  std::getline(std::cin, line);
  std::vector<std::string> acquired;
  for (const std::string& key : keys) {
    try {
      AcquireEntity(table, key);
      acquired.push_back(key);
      std::cout << "ACQUIRED " << key << std::endl;
    } catch (const EBOPLock& e) {
      std::cout << "PLOCK " << key << " " << e.what() << std::endl;
    } catch (const std::exception& e) {
      std::cout << "ERROR " << key << " " << e.what() << std::endl;
    }
  }
  std::cout << "DONE" << std::endl;
  std::getline(std::cin, line);
  for (const std::string& key : acquired) ReleaseEntity(table, key);
  gBORepository.RemoveAllBOFromMemory();
  UnregisterBOConnection("BO_RQ7745", connection);
  std::cout << "RELEASED" << std::endl;
  return 0;
}
