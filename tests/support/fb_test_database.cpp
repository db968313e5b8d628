#include "support/fb_test_database.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "support/test_env.hpp"

namespace kestrune::test {

namespace {

void login(TIBDatabase& db) {
  db.UserName = RequireEnv("ISC_USER");
  db.Password = RequireEnv("ISC_PASSWORD");
}

}  // namespace

std::filesystem::path NewScratchFolder(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const std::filesystem::path folder =
      std::filesystem::path(RequireEnv("KESTRUNE_FB_SCRATCH")) /
      (prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter));
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  return folder;
}

TFbTestDatabase::TFbTestDatabase(const std::string& name, const std::string& folder) {
  static std::atomic<int> counter{0};
  const std::string file = folder.empty() ? RequireEnv("KESTRUNE_FB_SCRATCH") + "/" + name + "_" +
                                                std::to_string(getpid()) + "_" +
                                                std::to_string(++counter) + ".fdb"
                                          : folder + "/" + name + ".fdb";
  FOwner.DatabaseName =
      RequireEnv("KESTRUNE_FB_HOST") + "/" + RequireEnv("KESTRUNE_FB_PORT") + ":" + file;
  login(FOwner);
  FOwner.CreateDatabase();
}

TFbTestDatabase::~TFbTestDatabase() {
  try {
    if (!FOwner.Connected()) FOwner.Open();
    FOwner.DropDatabase();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "dropping " << FOwner.DatabaseName << ": " << e.what();
  }
}

std::unique_ptr<TIBDatabase> TFbTestDatabase::Connect() const {
  auto db = std::make_unique<TIBDatabase>();
  db->DatabaseName = FOwner.DatabaseName;
  login(*db);
  db->Open();
  return db;
}

void TFbTestDatabase::Exec(const std::vector<std::string>& statements) {
  if (!FOwner.Connected()) FOwner.Open();
  TIBTransaction& t = FOwner.AddTransaction();
  t.Params = {"write", "read_committed", "rec_version", "nowait"};
  for (const auto& text : statements) {
    t.StartTransaction();
    TIBSQL sql(FOwner, &t);
    sql.SetSQL(text);
    sql.ExecQuery();
    t.Commit();
  }
  FOwner.FreeTransaction(t);
}

std::vector<std::string> TFbTestDatabase::Rows(const std::string& query) const {
  auto db = Connect();
  TIBTransaction& trx = db->AddTransaction();
  trx.Params = {"read", "read_committed", "rec_version"};
  trx.StartTransaction();
  std::vector<std::string> rows;
  {
    TIBSQL sql(*db, &trx);
    sql.SetSQL(query);
    for (sql.ExecQuery(); !sql.Eof(); sql.Next())
      rows.push_back(sql.Field(0).IsNull() ? "<null>" : sql.Field(0).AsString());
  }
  trx.Commit();
  return rows;
}

}  // namespace kestrune::test
