// A job's own connection to a database of the local server, registered under an alias for the
// calling thread while it lives.
#pragma once

#include <memory>
#include <string>

#include "db/bo_connections.hpp"
#include "db/ib_database.hpp"

namespace kestrune {

class TThreadBOConnection {
 public:
  /// Opens the connection and registers it for the calling thread; raises when it cannot open.
  TThreadBOConnection(std::string alias, std::unique_ptr<TIBDatabase> db)
      : FAlias(std::move(alias)), FDb(std::move(db)) {
    FDb->Open();
    RegisterBOConnection(FAlias, *FDb);
  }
  ~TThreadBOConnection() {
    try {
      UnregisterBOConnection(FAlias, *FDb);
      FDb->Close();
    } catch (...) {
      // Giving a connection back is best effort: the job's outcome is already decided.
    }
  }
  TThreadBOConnection(const TThreadBOConnection&) = delete;
  TThreadBOConnection& operator=(const TThreadBOConnection&) = delete;

 private:
  std::string FAlias;
  std::unique_ptr<TIBDatabase> FDb;
};

}  // namespace kestrune
