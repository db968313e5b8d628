// The services interface on the Firebird server: a forced shutdown frees a database that another
// connection holds, the database comes back to normal use, and a wrong port is a failure.
#include "db/fb_services.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "common/stored_password.hpp"
#include "db/ib_database.hpp"
#include "db/ib_error.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "support/fb_test_database.hpp"
#include "support/test_env.hpp"

namespace kestrune::test {
namespace {

/// The file path of a test database's connection text ("host/port:path").
std::string fileOf(const TFbTestDatabase& db) {
  const std::string& text = db.ConnectionText();
  return text.substr(text.find(':') + 1);
}

class FbServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("ISC_PASSWORD").empty()) << "start tests/peers/firebird and source its env";
    SetDefaultDbAdminPassword(Env("ISC_PASSWORD"));
  }
  std::vector<std::string> Lines;
  TFbServicesLog Log = [this](const std::string& line) { Lines.push_back(line); };
};

TEST_F(FbServices, ForcedShutdownFreesAHeldDatabaseUntilItIsBroughtOnline) {
  // Made and dropped here: the shutdown also ends the test database's own connection.
  const std::string file =
      Env("KESTRUNE_FB_SCRATCH") + "/shutdown_" + std::to_string(getpid()) + ".fdb";
  const auto connect = [&](bool create) {
    auto db = std::make_unique<TIBDatabase>();
    db->DatabaseName = Env("KESTRUNE_FB_HOST") + "/" + Env("KESTRUNE_FB_PORT") + ":" + file;
    db->UserName = Env("ISC_USER");
    db->Password = Env("ISC_PASSWORD");
    create ? db->CreateDatabase() : db->Open();
    return db;
  };
  auto holder = connect(true);
  const TFbServerAdmin server = LocalServerAdmin(Env("KESTRUNE_FB_PORT"));
  EXPECT_EQ(server.ServiceManager, "127.0.0.1/" + Env("KESTRUNE_FB_PORT") + ":service_mgr");
  ASSERT_TRUE(IsFirebirdDatabaseOpen(server, file));

  ASSERT_TRUE(ShutdownFirebirdDatabase(server, file, Log, 0));
  EXPECT_EQ(Lines, (std::vector<std::string>{
                       "Activating access to server...",
                       "Access to server activated successfully. Posting Clean Shutdown Request "
                       "(Force shutdown in 1 min if not available)...",
                       "Clean Database Shutdown successful."}));
  EXPECT_FALSE(IsFirebirdDatabaseOpen(server, file));
  TIBTransaction& trx = holder->AddTransaction();
  trx.Params = {"read"};
  EXPECT_THROW(trx.StartTransaction(), EIBError) << "the holder was disconnected";
  EXPECT_THROW(connect(false), EIBError) << "nobody attaches to a database that is shut down";

  BringFirebirdDatabaseOnline(server, file);
  auto again = connect(false);
  EXPECT_TRUE(IsFirebirdDatabaseOpen(server, file));
  again->DropDatabase();
}

TEST_F(FbServices, WrongPortIsReportedAsFailure) {
  TFbTestDatabase db("shutdown_port");
  ASSERT_FALSE(ShutdownFirebirdDatabase(LocalServerAdmin("1"), fileOf(db), Log, 0));
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Lines[1].rfind("Cannot access the interbase Server (this can happen if the Server "
                           "service is not running).\r\nDetail: ",
                           0),
            0u);
  EXPECT_NE(Lines[1].find("\r\n(Resumed to be able to complete the next step (restart of "
                          "services))"),
            std::string::npos);
  EXPECT_THROW(IsFirebirdDatabaseOpen(LocalServerAdmin("1"), fileOf(db)), EIBError);
  // The database itself was never touched.
  EXPECT_NO_THROW(db.Connect());
}

TEST_F(FbServices, ShutdownOfAFileTheServerDoesNotKnowFails) {
  ASSERT_FALSE(ShutdownFirebirdDatabase(LocalServerAdmin(Env("KESTRUNE_FB_PORT")),
                                        Env("KESTRUNE_FB_SCRATCH") + "/no_such_file.fdb", Log, 0));
  EXPECT_EQ(Lines.back().rfind("Cannot shut down the database.\r\nDetail: ", 0), 0u)
      << Lines.back();
}

}  // namespace
}  // namespace kestrune::test
