// The foreign-key map read from the system tables of a small database on the real server.
#include "bo/model_util.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/ib_database.hpp"
#include "db/ibx_utils.hpp"
#include "support/fb_test_database.hpp"

namespace kestrune {
namespace {

class ForeignKeyMap : public ::testing::Test {
 protected:
  // Four tables give two referring tables: LINE, with a one-column and a two-column foreign key,
  // and NOTE, with one; HEAD and ITEM refer to nothing.
  void SetUp() override {
    // LINE refers to HEAD by one column and to ITEM by two; NOTE refers to HEAD.
    db.Exec({"CREATE TABLE HEAD (HEADID INTEGER NOT NULL PRIMARY KEY)",
             "CREATE TABLE ITEM (CODE VARCHAR(10) NOT NULL, SIZE_ VARCHAR(4) NOT NULL, "
             "PRIMARY KEY (CODE, SIZE_))",
             "CREATE TABLE LINE (LINEID INTEGER NOT NULL PRIMARY KEY, HEADREF INTEGER, "
             "ITEMCODE VARCHAR(10), ITEMSIZE VARCHAR(4), "
             "CONSTRAINT FK_LINE_HEAD FOREIGN KEY (HEADREF) REFERENCES HEAD (HEADID), "
             "CONSTRAINT FK_LINE_ITEM FOREIGN KEY (ITEMCODE, ITEMSIZE) REFERENCES ITEM (CODE, "
             "SIZE_))",
             "CREATE TABLE NOTE (NOTEID INTEGER NOT NULL PRIMARY KEY, HEADID INTEGER, "
             "CONSTRAINT FK_NOTE_HEAD FOREIGN KEY (HEADID) REFERENCES HEAD (HEADID))"});
    // FillTablesFKs needs both a connection and its default transaction, as the second test shows
    // with its two errors.
    connection->DefaultTransaction = &CreateIBTransaction(*connection, false, false);
    map.FConnection = connection.get();
  }

  // Declared before connection, so the database outlives the connection that db.Connect opens on
  // it, since members are destroyed in reverse order.
  test::TFbTestDatabase db{"fkmap"};
  std::unique_ptr<TIBDatabase> connection = db.Connect();
  TModelUtil map;
};

TEST_F(ForeignKeyMap, TablesConstraintsAndColumnPairs) {
  // Loading twice must give the same map, without duplicate entries, and must leave the default
  // transaction closed.
  map.FillTablesFKs();
  // A second load finds the same.
  map.FillTablesFKs();
  EXPECT_TRUE(map.Loaded());
  EXPECT_FALSE(connection->DefaultTransaction->InTransaction());

  std::vector<std::string> tables;
  // Only tables that hold a foreign key appear, in name order; HEAD is only referenced, so it is
  // absent and TableFKs returns null for it.
  for (const auto& entry : map.TablesInfo()) tables.push_back(entry.first);
  EXPECT_EQ(tables, (std::vector<std::string>{"LINE", "NOTE"}));

  const TMUTableFKs& line = *map.TableFKs("LINE");
  std::vector<std::string> members;
  for (const auto& entry : line) members.push_back(entry.first);
  // Each entry is named by the referring columns joined with underscores, followed by the
  // referenced table.
  EXPECT_EQ(members, (std::vector<std::string>{"HEADREF_HEAD", "ITEMCODE_ITEMSIZE_ITEM"}));
  const TMURefInfo& item = *line.at("ITEMCODE_ITEMSIZE_ITEM");
  EXPECT_EQ(item.referencedTable, "ITEM");
  EXPECT_EQ(item.referer, "LINE");
  EXPECT_EQ(item.constraintName, "FK_LINE_ITEM");
  // Each mapping pairs a referring column with its referenced column as "column=referenced", in
  // the key's column order.
  EXPECT_EQ(item.fieldsMapping, (std::vector<std::string>{"ITEMCODE=CODE", "ITEMSIZE=SIZE_"}));
  EXPECT_EQ(line.at("HEADREF_HEAD")->fieldsMapping, std::vector<std::string>{"HEADREF=HEADID"});

  // The last constraint read is named like every other.
  const TMURefInfo& note = *map.TableFKs("NOTE")->at("HEADID_HEAD");
  EXPECT_EQ(note.referer, "NOTE");
  EXPECT_EQ(note.constraintName, "FK_NOTE_HEAD");
  EXPECT_EQ(map.TableFKs("HEAD"), nullptr);
}

TEST(ForeignKeyMapWithout, ConnectionOrDefaultTransaction) {
  // A fresh TModelUtil with no connection, so the first call fails before any query.
  TModelUtil map;
  try {
    map.FillTablesFKs();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Connection must be assign to ModelUtil in call to FillTablesFKs.");
  }
  TIBDatabase unconnected;
  map.FConnection = &unconnected;
  try {
    map.FillTablesFKs();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "DefaultTransaction must be assign to connection in call to FillTablesFKs.");
  }
  // Neither failure marks the map loaded, and the global gModelUtil, a separate instance, stays
  // empty.
  EXPECT_FALSE(map.Loaded());
  EXPECT_TRUE(gModelUtil().TablesInfo().empty());
}

}  // namespace
}  // namespace kestrune
