// The catalogue tables' generated pattern on the real server, over databases made from the
// generated scripts: primary keys against class keys, lookups in key order, clipping writes and
// binary blobs.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "bo/bo_field.hpp"
#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "support/map_values.hpp"
#include "support/store_databases.hpp"
#include "tables/catalogue/characteristics.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/reference.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/catalogue/stock_counts.hpp"
#include "tables/catalogue/transfers.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/store/branches.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

using TKeys = std::map<std::string, std::vector<std::string>>;

// Fixture over the pr() and pw() store databases from test::TStoreDatabasesTest. Its two helpers
// return the same TKeys shape, so a test can compare what the server declares with what the
// registered classes declare using one operator==.
class CatalogueSchemaDatabase : public test::TStoreDatabasesTest {
 protected:
  /// The primary-key columns of every table of a database, by segment position.
  static TKeys DatabaseKeys(test::TFbTestDatabase& db) {
    // Keyed by table name; std::map keeps the tables sorted, so two TKeys are equal only when they
    // hold the same tables, each with the same column names in the same order.
    TKeys keys;
    // Each row comes back as "TABLE.COLUMN". Ordering by relation name and then segment position
    // makes each table's columns arrive in key-segment order. TRIM strips the blanks the system
    // tables pad names with.
    for (const std::string& row : db.Rows(
             "SELECT TRIM(RC.RDB$RELATION_NAME) || '.' || TRIM(S.RDB$FIELD_NAME) "
             "FROM RDB$RELATION_CONSTRAINTS RC JOIN RDB$INDEX_SEGMENTS S "
             "ON S.RDB$INDEX_NAME = RC.RDB$INDEX_NAME WHERE RC.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' "
             "ORDER BY RC.RDB$RELATION_NAME, S.RDB$FIELD_POSITION")) {
      // Splits at the first dot: the table name is before it and the column name after it.
      const std::size_t dot = row.find('.');
      // operator[] creates a table's entry on its first key column. Later columns of the same
      // table are appended after it, keeping segment order.
      keys[row.substr(0, dot)].push_back(row.substr(dot + 1));
    }
    return keys;
  }
  /// The key columns of every class of an alias, in key order.
  static TKeys ClassKeys(const std::string& alias) {
    TKeys keys;
    // Only declarations with the given alias are kept, so the result covers just the tables of one
    // database.
    for (const TTableDecl* decl : AllTableDecls()) {
      if (decl->alias != alias) continue;
      // Reads the key names from the registered class info, not from the declaration's column
      // list. A mismatch therefore points at the class side.
      keys[decl->table] = TableClassInfo(decl->table)->PKStructure.fieldNames;
    }
    return keys;
  }
};

// Compares whole databases at once: an extra table, a missing key, or a key column in another
// position makes the maps differ.
TEST_F(CatalogueSchemaDatabase, PrimaryKeysAreTheClassKeysInOrder) {
  EXPECT_EQ(DatabaseKeys(pr()), ClassKeys("BO_PR"));
  EXPECT_EQ(DatabaseKeys(pw()), ClassKeys("BO_PW"));
}

TEST_F(CatalogueSchemaDatabase, TaxDefinitionFoundInKeyOrder) {
  // Inserts with plain SQL, so the row exists only in the database and the lookup below must read
  // it.
  pr().Exec(
      {"INSERT INTO PRTAXCLASSDEFBYZONE (TAXCLASSID, CUSTTAXZONEID, BRANCHTAXZONEID, "
       "TAXDEFID) VALUES ('T', 'QC', 'ON', 'D1')"});
  // The arguments follow key order: TAXCLASSID, CUSTTAXZONEID, BRANCHTAXZONEID. With
  // anfNilIfNotInDb a missing row yields nullptr.
  TBoPRTAXCLASSDEFBYZONE* found =
      TBoPRTAXCLASSDEFBYZONE::getInstance("T", "QC", "ON", anfNilIfNotInDb, afNothing);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->TAXDEFID_Field().AsString(), "D1");
  // Swapping the two zones names a different key, for which no row exists, so the lookup must not
  // match on the set of values regardless of position.
  EXPECT_EQ(TBoPRTAXCLASSDEFBYZONE::getInstance("T", "ON", "QC", anfNilIfNotInDb, afNothing),
            nullptr);
}

TEST_F(CatalogueSchemaDatabase, ClippingWriteCutsTextColumnsButNotTextBlobs) {
  // 300 characters is longer than the assertions below let CAPTION_1 keep.
  const std::string longText(300, 'x');
  // Creates a new PRPRODUCT row in memory with key P1 under the BO_PR alias.
  auto product = test::NewRow<TBoPRPRODUCT>({TPKValue(std::string("P1"))}, "BO_PR");
  // Puts the same one-letter value into four more product columns; their content is not checked
  // afterwards.
  for (const char* column : {"PRODUCTCODE", "PCLASSID", "PSUBCLASSID", "DEPT"}) {
    product->FieldByName(column).SetAsString("A");
  }
  // Writes 50 characters; the assertion below expects 40 stored, so the clipping write cuts this
  // column.
  product->CAPTION_1_Field().SetAsString(std::string(50, 'c'));
  product->TEXT_1_Field().SetAsString(longText);
  // The trailing flags select the clipping write this test is about. BinaryNotesRoundTripWithZeros
  // uses the two-argument form.
  product->WriteToDB(boukInsert, false, true, true);

  // PRPROMORULE has an integer key, unlike the text-keyed product and transfer.
  auto rule = test::NewRow<TBoPRPROMORULE>({TPKValue(1)}, "BO_PR");
  rule->RULETYPE_Field().SetAsString("R");
  rule->RULESCRIPT_Field().SetAsString(longText);
  rule->WriteToDB(boukInsert, false, true, true);

  // No alias is passed, so the class default applies. The assertion reads PWTRANSFER from pw(), so
  // the row lands in the BO_PW database.
  auto transfer = test::NewRow<TBoPWTRANSFER>({TPKValue(std::string("T1"))});
  transfer->TRANSSTAT_Field().SetAsString("0");
  transfer->TRANSPORTTYPE_Field().SetAsString("TR");
  transfer->SHIPPINGLABEL_Field().SetAsString(longText);
  transfer->WriteToDB(boukInsert, false, true, true);

  // Joins both lengths with '/' so one row checks both columns: the 50-character caption is stored
  // as 40, and the 300-character TEXT_1 is stored whole.
  EXPECT_EQ(pr().Rows("SELECT CHAR_LENGTH(CAPTION_1) || '/' || CHAR_LENGTH(TEXT_1) FROM PRPRODUCT"),
            std::vector<std::string>{"40/300"});
  // RULESCRIPT is a string field that reports isBlob (see the schema test), and it keeps all 300
  // characters.
  EXPECT_EQ(pr().Rows("SELECT CHAR_LENGTH(RULESCRIPT) FROM PRPROMORULE"),
            std::vector<std::string>{"300"});
  EXPECT_EQ(pw().Rows("SELECT CHAR_LENGTH(SHIPPINGLABEL) FROM PWTRANSFER"),
            std::vector<std::string>{"300"});
}

// The zeros at the start, middle and end would be lost by any path that treats the value as
// zero-terminated text.
TEST_F(CatalogueSchemaDatabase, BinaryNotesRoundTripWithZeros) {
  const TBytes notes{0x00, 0x41, 0x00, 0xFF, 0x00};
  auto written = test::NewRow<TBoPRPRICELIST>({TPKValue(std::string("A1"))}, "BO_PR");
  written->PUBLICNOTES_Field().SetAsVariant(TDbValue(notes));
  written->WriteToDB(boukInsert, false);
  // Reads back by key through the repository with anfLoadFromDB.
  TBoPRPRICELIST* read = TBoPRPRICELIST::getInstance("A1", anfLoadFromDB, afNothing);
  // Compares all five bytes, including the three zeros.
  EXPECT_EQ(read->PUBLICNOTES_Field().AsStream(), notes);
}

// Two maps over one child table each hold only the rows linked by their own columns.
TEST_F(CatalogueSchemaDatabase, TwoMapsOverOneChild) {
  // T1 holds the crossdock row's TRANSFERID and T2 its CROSS_TRANSFERID, so the one child row
  // belongs to a different map on each transfer.
  pw().Exec(
      {"INSERT INTO PWTRANSFER (TRANSFERID, TRANSSTAT, TRANSPORTTYPE) VALUES ('T1', '0', 'TR')",
       "INSERT INTO PWTRANSFER (TRANSFERID, TRANSSTAT, TRANSPORTTYPE) VALUES ('T2', '0', 'TR')",
       "INSERT INTO PWTRCROSSDOCK (TRANSFERID, CROSS_TRANSFERID) VALUES ('T1', 'T2')"});
  TBoPWTRANSFER* first = TBoPWTRANSFER::getInstance("T1", anfLoadFromDB, afNothing);
  TBoPWTRANSFER* second = TBoPWTRANSFER::getInstance("T2", anfLoadFromDB, afNothing);
  // Each map filters PWTRCROSSDOCK by its own column only. T1 therefore sees the row through
  // TRANSFERID and not through CROSS_TRANSFERID, and T2 the reverse.
  EXPECT_EQ(first->TRANSFERID_PWTRCROSSDOCK_Map()->count(), 1u);
  EXPECT_EQ(first->CROSS_TRANSFERID_PWTRCROSSDOCK_Map()->count(), 0u);
  EXPECT_EQ(second->TRANSFERID_PWTRCROSSDOCK_Map()->count(), 0u);
  ASSERT_EQ(second->CROSS_TRANSFERID_PWTRCROSSDOCK_Map()->count(), 1u);
  // Both maps must hold the same object pointer, so the one child row is shared by the two masters
  // rather than loaded twice.
  EXPECT_EQ(second->CROSS_TRANSFERID_PWTRCROSSDOCK_Map()->getItem(0),
            first->TRANSFERID_PWTRCROSSDOCK_Map()->getItem(0));

  pr().Exec({"INSERT INTO PRALSOPURCHASED (PRODUCTID, ALSOPURCHPRODUCTID) VALUES ('P1', 'P2')"});
  // The products are created empty, because no PRPRODUCT row is inserted here. Their maps still
  // read PRALSOPURCHASED by the product id.
  auto product = [](const std::string& id) {
    return TBoPRPRODUCT::getInstance(id, anfCreateEmpty, afNothing);
  };
  EXPECT_EQ(product("P1")->PRODUCTID_PRALSOPURCHASED_Map()->count(), 1u);
  EXPECT_EQ(product("P1")->ALSOPURCHPRODUCTID_PRALSOPURCHASED_Map()->count(), 0u);
  EXPECT_EQ(product("P2")->PRODUCTID_PRALSOPURCHASED_Map()->count(), 0u);
  EXPECT_EQ(product("P2")->ALSOPURCHPRODUCTID_PRALSOPURCHASED_Map()->count(), 1u);
}

// Detail maps whose child columns are named otherwise than the master's key.
TEST_F(CatalogueSchemaDatabase, MapsOverRenamedColumns) {
  // R1 and R2 share SKU_FILT_CL but differ in SKU_FILT_SCL. R3 and R4 link through BILLASSKUID and
  // the integer OPT_REPAIRTEMPLATEID.
  pr().Exec(
      {"INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, SKU_FILT_CL, SKU_FILT_SCL) "
       "VALUES ('R1', 'C1', 'S1')",
       "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, SKU_FILT_CL, SKU_FILT_SCL) "
       "VALUES ('R2', 'C1', 'S2')",
       "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, BILLASSKUID) VALUES ('R3', 'K1')",
       "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, OPT_REPAIRTEMPLATEID) VALUES ('R4', 5)"});
  // Collects the REPAIRTYPEID values into a set, so the comparisons ignore the order in which rows
  // load.
  auto ids = [](TBOMap* map) { return test::ColumnValues(map, "REPAIRTYPEID"); };
  // The subclass (C1, S1) must get only R1, so both child columns must match, not just the first.
  // R2 shares C1 and would otherwise be included.
  EXPECT_EQ(
      ids(TBoPRPSUBCLASS::getInstance("C1", "S1", anfCreateEmpty, afNothing)->PRREPAIRTYPE_Map()),
      std::set<std::string>{"R1"});
  EXPECT_EQ(ids(TBoPRSKU::getInstance("K1", anfCreateEmpty, afNothing)->PRREPAIRTYPE_Map()),
            std::set<std::string>{"R3"});
  // Here the master key is the integer 5, matched against the integer column OPT_REPAIRTEMPLATEID.
  EXPECT_EQ(ids(TBoPRPCTEMPLATE::getInstance(5, anfCreateEmpty, afNothing)->PRREPAIRTYPE_Map()),
            std::set<std::string>{"R4"});
}

// A master over text and integer columns, and a fixed-width text key padded by the database.
TEST_F(CatalogueSchemaDatabase, MastersReachTheRepositorysObjects) {
  pr().Exec(
      {"INSERT INTO PRPRODUCTADMISSIBLESCARACT (PRODUCTID, SCARACTID, ORDERINDEX) "
       "VALUES ('P1', 'COL', 2)",
       "INSERT INTO PRSCARACTVALUE (SKUID, SELEMID, PRODUCTID, SCARACTID, ORDERINDEX) "
       "VALUES ('S1', 'RED', 'P1', 'COL', 2)",
       "INSERT INTO PRBRAND (BRANDID, CAPTION_1) VALUES ('NIKE', 'Nike')",
       "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT, BRANDID) "
       "VALUES ('P1', 'A', 'C', 'S', 'D', 'NIKE')"});
  TBoPRSCARACTVALUE* value =
      TBoPRSCARACTVALUE::getInstance("S1", "P1", "COL", 2, anfLoadFromDB, afNothing);
  // The master is reached through three child columns, two text and one integer (ORDERINDEX).
  TBusinessObject* master =
      value->PRODUCTID_SCARACTID_ORDERINDEX_PRPRODUCTADMISSIBLESCARACT(anfLoadFromDB, afNothing);
  TBusinessObject* direct =
      TBoPRPRODUCTADMISSIBLESCARACT::getInstance("P1", "COL", 2, anfLoadFromDB, afNothing);
  // Pointer equality: the master call and the direct lookup must return the single repository
  // object for key (P1, COL, 2).
  EXPECT_EQ(master, direct);

  // BRANDID is read from the loaded product and used to find the brand.
  TBoPRBRAND* brand = TBoPRPRODUCT::getInstance("P1", anfLoadFromDB, afNothing)
                          ->BRANDID_PRBRAND(anfLoadFromDB, afNothing);
  ASSERT_NE(brand, nullptr);
  // The padded text the database gives and the plain id name one object.
  EXPECT_EQ(brand, TBoPRBRAND::getInstance("NIKE", anfLoadFromDB, afNothing));
  EXPECT_EQ(brand->CAPTION_1_Field().AsString(), "Nike");
}

// A zone's two branch maps, one per zone column of the branch.
TEST_F(CatalogueSchemaDatabase, PriceZoneBranchMapsHoldTheirOwnRows) {
  // B1 and B3 have zone 01 in PRICEZONEID, and B2 has it in ALTPRICEZONEID. B3 has no alternate
  // zone at all.
  pr().Exec(
      {"INSERT INTO PRSALESBRANCH (BRANCHID, PRICEZONEID, ALTPRICEZONEID, CURRENCYID) "
       "VALUES ('B1', '01', '02', 'CAD')",
       "INSERT INTO PRSALESBRANCH (BRANCHID, PRICEZONEID, ALTPRICEZONEID, CURRENCYID) "
       "VALUES ('B2', '02', '01', 'CAD')",
       "INSERT INTO PRSALESBRANCH (BRANCHID, PRICEZONEID, CURRENCYID) VALUES ('B3', '01', 'CAD')"});
  auto ids = [](TBOMap* map) { return test::ColumnValues(map, "BRANCHID"); };
  // The zone is created empty; its maps still read PRSALESBRANCH.
  TBoPRPRICEZONE* zone = TBoPRPRICEZONE::getInstance("01", anfCreateEmpty, afNothing);
  // The zone's PRICEZONEID map must hold B1 and B3 but not B2, which names the zone only in its
  // other column.
  EXPECT_EQ(ids(zone->PRICEZONEID_PRSALESBRANCH_Map()), (std::set<std::string>{"B1", "B3"}));
  EXPECT_EQ(ids(zone->ALTPRICEZONEID_PRSALESBRANCH_Map()), std::set<std::string>{"B2"});
}

// A zone whose currency is cleared drops the currency and no longer hears from it.
TEST_F(CatalogueSchemaDatabase, ZoneWithoutCurrencyStopsListeningToIt) {
  pr().Exec({"INSERT INTO PRCURRENCY (CURRENCYID, RETEXCHRATE) VALUES ('CAD', 1)",
             "INSERT INTO PRPRICEZONE (PRICEZONEID, CURRENCYID) VALUES ('01', 'CAD')"});
  TBoPRPRICEZONE* zone = TBoPRPRICEZONE::getInstance("01", anfLoadFromDB, afNothing);
  // Fetching the currency through the zone is the step the test expects to register the zone as a
  // listener on it.
  TBoPRCURRENCY* currency = zone->CURRENCYID_PRCURRENCY(anfLoadFromDB, afNothing);
  ASSERT_NE(currency, nullptr);
  // After Clear, the next master call returns nullptr instead of the earlier currency.
  zone->CURRENCYID_Field().Clear();
  EXPECT_EQ(zone->CURRENCYID_PRCURRENCY(anfLoadFromDB, afNothing), nullptr);
  // Were the freed zone still listening, this would call into it (the sanitizer reports it).
  gBORepository.RemoveBO(zone);
  // Notifies the currency's listeners after the zone has been removed.
  currency->NotifyBoListeners(ctUpdate, nullptr);
  // The currency itself stays in the repository and is still returned for CAD.
  EXPECT_EQ(TBoPRCURRENCY::getInstance("CAD", anfNilIfNotInDb, afNothing), currency);
}

// Fixed-width text keys read by a table load name the object a lookup by plain ids returns.
TEST_F(CatalogueSchemaDatabase, LoadedFixedWidthKeysReachTheLookupsObject) {
  // PWINVSKUTR is looked up below by GROUPID and TRID alone, so the other six columns are plain
  // data.
  pw().Exec(
      {"INSERT INTO PWINVSKUTR (GROUPID, TRID, SKUTRTYPE, PRODUCTID, SKUID, DIM1, DIM2, DIM3) "
       "VALUES ('G1', 'T1', 'A', 'P1', 'S1', 'D1', 'D2', 'D3')"});
  // Loads every row of the table under BO_PW; the empty last argument applies no extra filter to
  // this load.
  TBOMap& loaded = gBORepository.MakeSureAllBoAreLoadedForTable("BO_PW", "PWINVSKUTR", false, "");
  ASSERT_EQ(loaded.count(), 1u);
  // The object created by the table load must be the one a plain-id lookup returns, not a second
  // copy under a padded key.
  EXPECT_EQ(TBoPWINVSKUTR::getInstance("G1", "T1", anfNilIfNotInDb, afNothing), loaded.getItem(0));
}

// The sale line's department: its SKU, the SKU's product, the product's class.
TEST_F(CatalogueSchemaDatabase, SkuReachesItsClassDepartment) {
  // Chain data: SKU K1 belongs to product P1, and P1 is in class C1, whose MERCHDEPTID is 7.
  pr().Exec(
      {"INSERT INTO PRPCLASS (PCLASSID, MERCHDEPTID, TAXCLASSID) VALUES ('C1', 7, 'T')",
       "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT) "
       "VALUES ('P1', 'A', 'C1', 'S', 'D')",
       "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, SALESBOCORP) "
       "VALUES ('K1', 'P1', 0, 0, 0, 0)"});
  TBoPRSKU* sku = TBoPRSKU::getInstance("K1", anfNilIfNotInDb, afNothing);
  ASSERT_NE(sku, nullptr);
  TBoPRPRODUCT* product = sku->PRODUCTID_PRPRODUCT(anfLoadFromDB, afNothing);
  ASSERT_NE(product, nullptr);
  // The class is looked up by the PCLASSID text read from the product, not through a master call.
  TBoPRPCLASS* pclass =
      TBoPRPCLASS::getInstance(product->PCLASSID_Field().AsString(), anfLoadFromDB, afNothing);
  ASSERT_NE(pclass, nullptr);
  EXPECT_EQ(pclass->MERCHDEPTID_Field().AsInteger(), 7);
  // With anfNilIfNotInDb an unknown SKU gives nullptr instead of an empty object.
  EXPECT_EQ(TBoPRSKU::getInstance("K2", anfNilIfNotInDb, afNothing), nullptr);
}

// A detail map asked not to load, not to be created, or to be emptied without a read.
TEST_F(CatalogueSchemaDatabase, DetailMapFlags) {
  pr().Exec({"INSERT INTO PRALSOPURCHASED (PRODUCTID, ALSOPURCHPRODUCTID) VALUES ('P1', 'P2')"});
  TBoPRPRODUCT* product = TBoPRPRODUCT::getInstance("P1", anfCreateEmpty, afNothing);
  // With these flags, and no map built yet, the call returns nullptr: no map is created.
  EXPECT_EQ(product->PRODUCTID_PRALSOPURCHASED_Map("", false, true, true), nullptr);
  // Changing only the last flag creates the map but does not read the table, so it starts empty
  // even though the child row exists.
  TBOMap* map = product->PRODUCTID_PRALSOPURCHASED_Map("", false, true, false);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->count(), 0u);
  // Passing true first returns the same map and fills it from the database: count goes from 0 to
  // 1.
  EXPECT_EQ(product->PRODUCTID_PRALSOPURCHASED_Map("", true), map);
  EXPECT_EQ(map->count(), 1u);
  // Adding a second true empties that same map without reading, so count drops back to 0.
  EXPECT_EQ(product->PRODUCTID_PRALSOPURCHASED_Map("", true, true), map);
  EXPECT_EQ(map->count(), 0u);
}

}  // namespace
}  // namespace kestrune
