// On the real server, over the generated reference database: the product's coordinate group,
// SKUs by dimensions, colour, characteristic values, rental types, warranties, pictures and
// embroidery source SKUs; characteristic display values and template lists.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bo/bo_exceptions.hpp"
#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "bo/check_bo_columns.hpp"
#include "common/format_settings.hpp"
#include "common/text_utils.hpp"
#include "db/bo_connections.hpp"
#include "kept_list_check.hpp"
#include "support/fb_test_database.hpp"
#include "support/generated_scripts.hpp"
#include "support/map_values.hpp"
#include "support/store_databases.hpp"
#include "tables/catalogue/characteristics.hpp"
#include "tables/catalogue/pictures.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

// Like CatalogueDatabase, except that Connect and Disconnect are separate so a test can drop the
// connection part-way, and every test starts with subclass C1/S1 in warranty group 3; the helpers
// insert products, SKUs and positions with plain SQL.
class CatalogueLists : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = new test::TFbTestDatabase("lists");
    database->Exec(test::ScriptStatements("pr.sql"));
  }
  static void TearDownTestSuite() {
    delete database;
    database = nullptr;
  }
  void SetUp() override {
    RegisterTableClasses();
    ResetClassVariables();
    gStripMSecondsInWhere = false;
    Connect();
    Exec(
        {"INSERT INTO PRPSUBCLASS (PCLASSID, PSUBCLASSID, TAXCLASSID, WARRGROUPID) "
         "VALUES ('C1', 'S1', 'T', 3)"});
  }
  // Objects are freed before disconnecting, and every table the tests write is emptied.
  void TearDown() override {
    gBORepository.RemoveAllBOFromMemory();
    Disconnect();
    for (const char* table :
         {"PRPSUBCLASS", "PRPRODUCT", "PRSKU", "PRSCARACTVALUE", "PRSCARACTELEMENTS",
          "PRPRODUCTADMISSIBLESCARACT", "PRPCARACTVALUE", "PRPCARACT", "PRPCARACTGROUP",
          "PRCLKVALS", "PRPCTEMPLATE", "PRPCTEMPLATECARACTS", "PRRENTALTYPE", "PRPRODRENTALTYPE",
          "PRPSUBCRENTALTYPE", "PRWARR", "PRWARRGROUPWARR", "PICTURE"}) {
      database->Exec({std::string("DELETE FROM ") + table});
    }
  }
  void Connect() {
    connection = database->Connect();
    RegisterBOConnection("BO_PR", *connection);
  }
  void Disconnect() {
    UnregisterBOConnection("BO_PR", *connection);
    connection.reset();
  }
  void Exec(const std::vector<std::string>& statements) { database->Exec(statements); }
  // columns and values are appended after the fixed ones, so callers start each with a comma; the
  // product code is the id itself.
  void Product(const std::string& id, const std::string& columns = "",
               const std::string& values = "") {
    Exec({"INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT" + columns +
          ") VALUES ('" + id + "', '" + id + "', 'C1', 'S1', 'D'" + values + ")"});
  }
  /// A SKU of the product with its colour, size and third element (none when empty), the
  /// product's positions COL, SIZ and `third`.
  void Sku(const std::string& skuId, const std::string& productId,
           const std::vector<std::string>& elements, const std::string& third = "EMB") {
    Exec(
        {"INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
         "SALESBOCORP) VALUES ('" +
         skuId + "', '" + productId + "', 0, 0, 0, 0)"});
    // elements may hold at most three entries, one per kind; an empty entry is skipped but keeps
    // its place, so each inserted ORDERINDEX is its position plus one.
    const char* kinds[] = {"COL", "SIZ", third.c_str()};
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (elements[i].empty()) continue;
      Exec(
          {"INSERT INTO PRSCARACTVALUE (SKUID, SELEMID, PRODUCTID, SCARACTID, ORDERINDEX) "
           "VALUES ('" +
           skuId + "', '" + elements[i] + "', '" + productId + "', '" + kinds[i] + "', " +
           std::to_string(i + 1) + ")"});
    }
  }
  // Makes COL, SIZ and third the product's admissible characteristics at ORDERINDEX 1, 2 and 3.
  void Positions(const std::string& productId, const std::string& third) {
    const std::string kinds[] = {"COL", "SIZ", third};
    for (int i = 0; i < 3; ++i) {
      Exec({"INSERT INTO PRPRODUCTADMISSIBLESCARACT (PRODUCTID, SCARACTID, ORDERINDEX) VALUES ('" +
            productId + "', '" + kinds[i] + "', " + std::to_string(i + 1) + ")"});
    }
  }
  TBoPRPRODUCT* Load(const std::string& id) {
    return TBoPRPRODUCT::getInstance(id, anfLoadFromDB, afNothing);
  }
  // The BOKeys of a map's objects as a set, so checks ignore order.
  static std::set<std::string> Keys(TBOMap* map) {
    std::set<std::string> keys;
    for (std::size_t i = 0; i < map->count(); ++i) keys.insert(map->getItem(i)->BOKey());
    return keys;
  }
  // COUNT(*) of a table as text, such as 2.
  std::string Count(const std::string& table) {
    return database->Rows("SELECT COUNT(*) FROM " + table).at(0);
  }

  static test::TFbTestDatabase* database;
  std::unique_ptr<TIBDatabase> connection;
};

test::TFbTestDatabase* CatalogueLists::database = nullptr;

// Codes NA, -, blanks and empty all count as no group: the map is empty, not even holding the
// product itself, and no master is found even though OTHER is master of code NA.
TEST_F(CatalogueLists, NoGroupWithoutACode) {
  const std::pair<std::string, std::string> products[] = {
      {"PNA", "NA"}, {"PDASH", "-"}, {"PBLANK", "   "}, {"PEMPTY", ""}};
  for (const auto& [id, code] : products) {
    Product(id, ", COORDINATEGRP", ", '" + code + "'");
  }
  Product("OTHER", ", COORDINATEGRP, MASTER_OF_COORDGRP", ", 'NA', 'Y'");
  for (const auto& [id, code] : products) {
    TBoPRPRODUCT* product = Load(id);
    EXPECT_EQ(product->getCoordGrpProductMapRef()->count(), 0u) << id;
    EXPECT_EQ(product->getMasterCoordGrpProduct(), nullptr) << id;
  }
}

TEST_F(CatalogueLists, GroupsUpTo249MembersLoad) {
  for (const auto& [group, size] : {std::pair<std::string, int>{"G249", 249}, {"G250", 250}}) {
    // The block inserts size products whose ids are the group's digits followed by i, so G249
    // gives 2490, 2491 and so on, and its master, i = 7, is 2497.
    Exec({"EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < " + std::to_string(size) +
          ") DO BEGIN INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, "
          "DEPT, COORDINATEGRP, MASTER_OF_COORDGRP) VALUES ('" +
          group.substr(1) + "' || :i, 'X', 'C1', 'S1', 'D', '" + group +
          "', IIF(:i = 7, 'Y', 'N')); i = i + 1; END END"});
  }
  TBoPRPRODUCT* member = Load("2490");
  // A group of 249 loads whole; one of 250 loads nothing at all, not even a master.
  EXPECT_EQ(member->getCoordGrpProductMapRef()->count(), 249u);
  ASSERT_NE(member->getMasterCoordGrpProduct(), nullptr);
  EXPECT_EQ(member->getMasterCoordGrpProduct()->PRODUCTID_Field().AsString(), "2497");
  EXPECT_EQ(Load("2500")->getCoordGrpProductMapRef()->count(), 0u);
  EXPECT_EQ(Load("2500")->getMasterCoordGrpProduct(), nullptr);
}

TEST_F(CatalogueLists, OneLoadServesTheGroupAndAFailedLoadIsRetried) {
  // O'HARA carries a quote, doubled in the SQL, and the group code must reach the query intact for
  // A and B to find each other.
  Product("A", ", COORDINATEGRP", ", 'O''HARA'");
  Product("B", ", COORDINATEGRP, MASTER_OF_COORDGRP", ", 'O''HARA', 'Y'");
  Product("C", ", COORDINATEGRP", ", 'OTHER'");
  TBoPRPRODUCT* a = Load("A");
  TBoPRPRODUCT* b = Load("B");
  TBoPRPRODUCT* c = Load("C");

  // Without a connection the load fails and nothing is marked loaded.
  Disconnect();
  EXPECT_ANY_THROW(c->getCoordGrpProductMapRef());
  Connect();
  // Alone in its group, C's map holds only C.
  EXPECT_EQ(Keys(c->getCoordGrpProductMapRef()), (std::set<std::string>{c->BOKey()}));

  EXPECT_EQ(Keys(a->getCoordGrpProductMapRef()), (std::set<std::string>{a->BOKey(), b->BOKey()}));
  // The second member answers from its own map, filled by the first one's load.
  Exec({"DELETE FROM PRPRODUCT"});
  EXPECT_EQ(Keys(b->getCoordGrpProductMapRef()), (std::set<std::string>{a->BOKey(), b->BOKey()}));
  // The master found from A is B, the one member with MASTER_OF_COORDGRP Y.
  EXPECT_EQ(a->getMasterCoordGrpProduct(), b);
}

TEST_F(CatalogueLists, SkusByDimensions) {
  Product("P1");
  Positions("P1", "EMB");
  Sku("K1", "P1", {"RED", "M", "EMBNA"});
  Sku("K2", "P1", {"RED", "m", "LOGO"});
  Sku("K3", "P1", {"BLU", "L", ""});
  TBoPRPRODUCT* product = Load("P1");
  auto id = [](TBoPRSKU* sku) { return sku != nullptr ? sku->SKUID_Field().AsString() : "-"; };
  // Arguments are trimmed, so " RED " matches RED, but compared with their case: red finds nothing
  // while m finds K2. An empty third argument matches both K1's EMBNA and K3's missing third
  // element.
  EXPECT_EQ(id(product->getSkuMatchingDims(" RED ", " M ", "")), "K1");
  EXPECT_EQ(id(product->getSkuMatchingDims("RED", "M", " LOGO")), "-");
  EXPECT_EQ(id(product->getSkuMatchingDims("RED", "m", " LOGO")), "K2");
  EXPECT_EQ(id(product->getSkuMatchingDims("BLU", "L", "")), "K3");
  EXPECT_EQ(id(product->getSkuMatchingDims("red", "M", "")), "-");
  // The test expects 2 from the sizes M, m and L.
  EXPECT_EQ(product->getDistinctSizeCount(), 2);
}

TEST_F(CatalogueLists, ColourAbbreviationWhenAllSkusShareOne) {
  Exec({"INSERT INTO PRSCARACTELEMENTS (SELEMID, SCARACTID, ABBR_1) VALUES ('RED', 'COL', 'RD')",
        "INSERT INTO PRSCARACTELEMENTS (SELEMID, SCARACTID, ABBR_1) VALUES ('BLU', 'COL', 'BL')"});
  Product("ONE");
  Sku("O1", "ONE", {"RED", "S"});
  Sku("O2", "ONE", {"RED", "M"});
  Product("TWO");
  Sku("T1", "TWO", {"RED", "S"});
  Sku("T2", "TWO", {"BLU", "S"});
  Product("NONE");
  Sku("N1", "NONE", {"", "S"});
  // ONE's SKUs share RED, so its ABBR_1 RD is given; TWO has two colours and NONE none, so both
  // give empty text.
  EXPECT_EQ(Load("ONE")->getDim1DescIfUniqueDim1(), "RD");
  EXPECT_EQ(Load("TWO")->getDim1DescIfUniqueDim1(), "");
  EXPECT_EQ(Load("NONE")->getDim1DescIfUniqueDim1(), "");
  // Queried once per object.
  Exec({"UPDATE PRSCARACTELEMENTS SET ABBR_1 = 'XX'"});
  EXPECT_EQ(Load("ONE")->getDim1DescIfUniqueDim1(), "RD");
}

TEST_F(CatalogueLists, CharacteristicValuesOfAProduct) {
  Product("P1");
  Sku("K1", "P1", {});
  Exec({"INSERT INTO PRPCARACT (PCARACTID, VALUETYPE, PCARACTGROUPID) VALUES (1, 'F', 1)",
        "INSERT INTO PRPCARACT (PCARACTID, VALUETYPE, PCARACTGROUPID) VALUES (2, 'S', 1)",
        "INSERT INTO PRPCARACTVALUE (PRODUCTID, PCARACTID, VALUEFLOAT) VALUES ('P1', 1, 2.5)",
        "INSERT INTO PRPCARACTVALUE (PRODUCTID, PCARACTID, VALUESTR) VALUES ('P1', 2, "
        "'dark BLUE')"});
  TBoPRPRODUCT* product = Load("P1");
  // The float 2.5 is shown as 2.5 and a string as stored; getAttrDisplayValue with true puts it in
  // capitals and small letters.
  EXPECT_EQ(product->getAttrVal(1), "2.5");
  EXPECT_EQ(product->getAttrVal(2), "dark BLUE");
  EXPECT_EQ(product->getAttrDisplayValue(2, false), "dark BLUE");
  EXPECT_EQ(product->getAttrDisplayValue(2, true), "Dark Blue");
  // No value: empty, and nothing is written.
  EXPECT_EQ(product->getAttrVal(9), "");
  EXPECT_EQ(product->getAttrDisplayValue(9, true), "");
  // Asking for a missing characteristic writes no row: the table still holds only the two inserted
  // ones.
  EXPECT_EQ(Count("PRPCARACTVALUE"), "2");
  TBoPRSKU* sku = TBoPRSKU::getInstance("K1", anfLoadFromDB, afNothing);
  // K1 has no values of its own and gives its product's.
  EXPECT_EQ(sku->getAttrDisplayValue(2, true), "Dark Blue");
  EXPECT_EQ(sku->getAttrVal(1), "2.5");
}

// OWN's own rental type wins over the subclass's; INH has none and gets both of subclass C1/S1's.
TEST_F(CatalogueLists, RentalTypesOwnElseTheSubclasss) {
  Product("OWN");
  Product("INH");
  Exec({"INSERT INTO PRRENTALTYPE (RENTALTYPEID) VALUES ('DAY')",
        "INSERT INTO PRRENTALTYPE (RENTALTYPEID) VALUES ('WEEK')",
        "INSERT INTO PRRENTALTYPE (RENTALTYPEID) VALUES ('MONTH')",
        "INSERT INTO PRPRODRENTALTYPE (RENTALTYPEID, PRODUCTID) VALUES ('DAY', 'OWN')",
        "INSERT INTO PRPSUBCRENTALTYPE (RENTALTYPEID, PCLASSID, PSUBCLASSID) "
        "VALUES ('WEEK', 'C1', 'S1')",
        "INSERT INTO PRPSUBCRENTALTYPE (RENTALTYPEID, PCLASSID, PSUBCLASSID) "
        "VALUES ('MONTH', 'C1', 'S1')"});
  auto types = [](TBOMap* map) { return test::ColumnValues(map, "RENTALTYPEID"); };
  TBoPRPRODUCT* own = Load("OWN");
  EXPECT_EQ(types(own->getRentalTypes()), (std::set<std::string>{"DAY"}));
  EXPECT_EQ(types(Load("INH")->getRentalTypes()), (std::set<std::string>{"WEEK", "MONTH"}));
  // Loaded once, until marked not loaded.
  Exec({"INSERT INTO PRPRODRENTALTYPE (RENTALTYPEID, PRODUCTID) VALUES ('WEEK', 'OWN')"});
  own->PRPRODRENTALTYPE_Map("", true);
  // The kept list does not change when the product's rental-type map is asked for again; only
  // setRentalTypesLoaded(false) makes the next call read the new row.
  EXPECT_EQ(own->getRentalTypes()->count(), 1u);
  own->setRentalTypesLoaded(false);
  EXPECT_EQ(types(own->getRentalTypes()), (std::set<std::string>{"DAY", "WEEK"}));
}

TEST_F(CatalogueLists, WarrantiesOfTheSubclasssGroupSoldAsSkus) {
  Product("P1", ", WARRGROUPID", ", 0");
  Product("P2", ", WARRGROUPID", ", 4");
  Exec({"INSERT INTO PRWARR (WARRID, WARRANTYCODE, SKUID) VALUES (1, 'A', 'W1')",
        "INSERT INTO PRWARR (WARRID, WARRANTYCODE, SKUID) VALUES (2, 'A', '')",
        "INSERT INTO PRWARR (WARRID, WARRANTYCODE) VALUES (3, 'A')",
        "INSERT INTO PRWARR (WARRID, WARRANTYCODE, SKUID) VALUES (4, 'A', 'W4')",
        "INSERT INTO PRWARRGROUPWARR (WARRGROUPID, WARRID) VALUES (3, 1)",
        "INSERT INTO PRWARRGROUPWARR (WARRGROUPID, WARRID) VALUES (3, 2)",
        "INSERT INTO PRWARRGROUPWARR (WARRGROUPID, WARRID) VALUES (3, 3)",
        "INSERT INTO PRWARRGROUPWARR (WARRGROUPID, WARRID) VALUES (4, 4)"});
  auto skus = [](TBOMap* map) { return test::ColumnValues(map, "SKUID"); };
  // P1's group 0 falls back to the subclass's group 3, while P2's own 4 is used.
  EXPECT_EQ(Load("P1")->getEffectiveWarrGroupId(), 3);
  // Of group 3's warranties only 1 has a SKU; the empty and null SKUIDs of 2 and 3 are left out.
  EXPECT_EQ(skus(Load("P1")->warrMap()), (std::set<std::string>{"W1"}));
  EXPECT_EQ(skus(Load("P2")->warrMap()), (std::set<std::string>{"W4"}));
}

// Only PRODUCT pictures with REFID P1 are taken, and among them OPTYPE D is left out while U and
// null are kept.
TEST_F(CatalogueLists, PicturesMarkedDeletedAreLeftOut) {
  Product("P1");
  Exec(
      {"INSERT INTO PICTURE (PICTUREID, ENTITYTYPE, REFID, FILENAMEONLY) "
       "VALUES ('1', 'PRODUCT', 'P1', 'a.jpg')",
       "INSERT INTO PICTURE (PICTUREID, ENTITYTYPE, REFID, FILENAMEONLY, OPTYPE) "
       "VALUES ('2', 'PRODUCT', 'P1', 'b.jpg', 'U')",
       "INSERT INTO PICTURE (PICTUREID, ENTITYTYPE, REFID, FILENAMEONLY, OPTYPE) "
       "VALUES ('3', 'PRODUCT', 'P1', 'c.jpg', 'D')",
       "INSERT INTO PICTURE (PICTUREID, ENTITYTYPE, REFID, FILENAMEONLY) "
       "VALUES ('4', 'PRODUCT', 'P2', 'd.jpg')",
       "INSERT INTO PICTURE (PICTUREID, ENTITYTYPE, REFID, FILENAMEONLY) "
       "VALUES ('5', 'BRAND', 'P1', 'e.jpg')"});
  TBOMap* pictures = Load("P1")->PictureMap();
  std::set<std::string> names;
  for (std::size_t i = 0; i < pictures->count(); ++i) {
    names.insert(static_cast<TBoPICTURE*>(pictures->getItem(i))->getPictureSource().lanSource);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.jpg", "b.jpg"}));
}

TEST_F(CatalogueLists, ListsLoadAgainWhenTheRepositoryFreesAMember) {
  Product("P1", ", COORDINATEGRP, WARRGROUPID", ", 'G', 3");
  Product("P2", ", COORDINATEGRP", ", 'G'");
  Exec({"INSERT INTO PRRENTALTYPE (RENTALTYPEID) VALUES ('DAY')",
        "INSERT INTO PRRENTALTYPE (RENTALTYPEID) VALUES ('WEEK')",
        "INSERT INTO PRPRODRENTALTYPE (RENTALTYPEID, PRODUCTID) VALUES ('DAY', 'P1')",
        "INSERT INTO PRPRODRENTALTYPE (RENTALTYPEID, PRODUCTID) VALUES ('WEEK', 'P1')",
        "INSERT INTO PRWARR (WARRID, WARRANTYCODE, SKUID) VALUES (1, 'A', 'W1')",
        "INSERT INTO PRWARR (WARRID, WARRANTYCODE, SKUID) VALUES (2, 'A', 'W2')",
        "INSERT INTO PRWARRGROUPWARR (WARRGROUPID, WARRID) VALUES (3, 1)",
        "INSERT INTO PRWARRGROUPWARR (WARRGROUPID, WARRID) VALUES (3, 2)",
        "INSERT INTO PICTURE (PICTUREID, ENTITYTYPE, REFID, FILENAMEONLY) "
        "VALUES ('1', 'PRODUCT', 'P1', 'a.jpg')",
        "INSERT INTO PICTURE (PICTUREID, ENTITYTYPE, REFID, FILENAMEONLY) "
        "VALUES ('2', 'PRODUCT', 'P1', 'b.jpg')"});
  // Each list function loads P1 again, so after a freeing it finds the product anew; the
  // repository is emptied between lists so each check starts fresh.
  const auto product = [this] { return Load("P1"); };
  const test::TKeptList lists[] = {
      {"coordinate group", [&] { return product()->getCoordGrpProductMapRef(); },
       [&]() -> TBusinessObject* { return product(); }},
      {"rental types", [&] { return product()->getRentalTypes(); }},
      {"warranties", [&] { return product()->warrMap(); }},
      {"pictures", [&] { return product()->PictureMap(); }}};
  for (const test::TKeptList& list : lists) {
    test::ExpectReadAgainOnlyWhenAMemberIsFreed(list);
    gBORepository.RemoveAllBOFromMemory();
  }
}

// A new product that is not in the database, and a characteristic whose group row was never
// inserted: the test expects EBOException from both lookups instead of empty results.
TEST_F(CatalogueLists, UnfilledMastersRaiseAClearError) {
  auto product = test::NewRow<TBoPRPRODUCT>({"NEW"}, "BO_PR");
  EXPECT_THROW(product->getRentalTypes(), EBOException);
  auto caract = test::NewRow<TBoPRPCARACT>({7}, "BO_PR");
  for (const char* name : {"GROUP_CAPTION_1", "GROUP_CAPTION_2"}) {
    EXPECT_THROW(caract->getStrValue(name), EBOException) << name;
  }
}

// SRC, with EMBNA as third element, is its own source; FIN is matched to SRC by colour and size;
// ORPHAN's BLU/M has no source SKU; PLAIN's product has XYZ, not EMB, in third position, so it is
// not embroidery compatible.
TEST_F(CatalogueLists, EmbroiderySourceSku) {
  Product("P1");
  Positions("P1", "EMB");
  Sku("SRC", "P1", {"RED", "M", "EMBNA"});
  Sku("FIN", "P1", {"RED", "M", "LOGO"});
  Sku("ORPHAN", "P1", {"BLU", "M", "LOGO"});
  Product("P2");
  Positions("P2", "XYZ");
  Sku("PLAIN", "P2", {"RED", "M", "ZZ"}, "XYZ");
  auto sku = [](const std::string& id) {
    return TBoPRSKU::getInstance(id, anfLoadFromDB, afNothing);
  };
  EXPECT_EQ(sku("SRC")->getEmbroiderySourceSku(), sku("SRC"));
  EXPECT_EQ(sku("FIN")->getEmbroiderySourceSku(), sku("SRC"));
  for (const auto& [id, text] :
       {std::pair<std::string, std::string>{
            "ORPHAN", "Could not find generic source SKU for final SKU ORPHAN."},
        {"PLAIN",
         "Could not resolve the embroidery source SKU for SKU PLAIN since it is not embroidery "
         "compatible."}}) {
    try {
      sku(id)->getEmbroiderySourceSku();
      ADD_FAILURE() << id;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

TEST_F(CatalogueLists, CharacteristicDisplayValuePerType) {
  Product("P1");
  Exec(
      {"INSERT INTO PRCLKVALS (LOOKUPGROUPID, LKVAL_ID, CAPTION_1, CAPTION_2) "
       "VALUES (9, 7, 'Seven', 'Sept')"});
  struct TCase {
    const char* type;
    const char* columns;  // the value row's columns after PRODUCTID, PCARACTID
    const char* values;
    std::string expected;
  };
  const TCase cases[] = {
      {"I", ", VALUEINT", ", 42", "42"},
      {"I", "", "", "0"},
      {"F", ", VALUEFLOAT", ", 2.25", "2.25"},
      {"D", ", VALUEDATE", ", '2026-03-10'", DateToStr(TDateTime(46091))},
      {"L", ", VALUESTR, VALUEINT", ", 'x', 7", "Seven"},
      {"L", ", VALUESTR, VALUEINT", ", 'x', 8", "x"},
      {"L", ", VALUESTR", ", ''", ""},
      {"L", ", VALUESTR", ", 'kept'", "kept"},
      {"B", ", VALUESTR", ", 'Y'", "Yes"},
      {"B", ", VALUESTR", ", 'N'", "No"},
      {"B", ", VALUESTR", ", 'y'", ""},
      {"B", "", "", ""},
      {"M", ", VALUEMEMO, VALUESTR", ", 'long text', 's'", "long text"},
      {"S", ", VALUESTR, VALUEINT", ", 'plain', 3", "plain"},
  };
  int id = 0;
  for (const TCase& c : cases) {
    ++id;
    const std::string caract = std::to_string(id);
    Exec({"INSERT INTO PRPCARACT (PCARACTID, VALUETYPE, PCARACTGROUPID, LOOKUPGROUPID) VALUES (" +
              caract + ", '" + c.type + "', 1, 9)",
          std::string("INSERT INTO PRPCARACTVALUE (PRODUCTID, PCARACTID") + c.columns +
              ") VALUES ('P1', " + caract + c.values + ")"});
    TBoPRPCARACTVALUE* value = TBoPRPCARACTVALUE::getInstance("P1", id, anfLoadFromDB, afNothing);
    EXPECT_EQ(value->displayValue(), c.expected) << c.type << c.columns << c.values;
  }
  // The characteristic row must exist.
  Exec({"INSERT INTO PRPCARACTVALUE (PRODUCTID, PCARACTID, VALUESTR) VALUES ('P1', 99, 'v')"});
  // A value row whose characteristic 99 has no row raises EBONotFoundInDB.
  EXPECT_THROW(TBoPRPCARACTVALUE::getInstance("P1", 99, anfLoadFromDB, afNothing)->displayValue(),
               EBONotFoundInDB);
}

TEST_F(CatalogueLists, TemplateListsStopNearNinetyCharacters) {
  Exec(
      {"INSERT INTO PRPCARACTGROUP (PCARACTGROUPID, CAPTION_1, CAPTION_2) "
       "VALUES (1, 'Size', 'Taille')",
       "INSERT INTO PRPCTEMPLATE (PCTEMPLATEID, CAPTION_1) VALUES (1, 'Long')",
       "INSERT INTO PRPCTEMPLATE (PCTEMPLATEID, CAPTION_1) VALUES (2, 'Short')",
       "INSERT INTO PRPCTEMPLATE (PCTEMPLATEID, CAPTION_1) VALUES (3, 'Empty')"});
  // Twenty characters each, accents making them longer in bytes.
  for (int i = 10; i < 22; ++i) {
    const std::string caract = std::to_string(i);
    // Captions are Épaisseur de la vis followed by the id's last digit, twenty characters each;
    // only 10 gets HIDEATPOS Y in upper case.
    Exec(
        {"INSERT INTO PRPCARACT (PCARACTID, VALUETYPE, PCARACTGROUPID, CAPTION_1, CAPTION_2, "
         "HIDEATPOS) VALUES (" +
             caract + ", 'S', 1, 'Épaisseur de la vis" + caract.substr(1) + "', 'C" + caract +
             "', '" + (i == 10 ? "Y" : "y") + "')",
         "INSERT INTO PRPCTEMPLATECARACTS (PCTEMPLATEID, PCARACTID) VALUES (1, " + caract + ")"});
  }
  Exec({"INSERT INTO PRPCTEMPLATECARACTS (PCTEMPLATEID, PCARACTID) VALUES (2, 10)",
        "INSERT INTO PRPCTEMPLATECARACTS (PCTEMPLATEID, PCARACTID) VALUES (2, 11)"});
  auto names = [](int templ, const std::string& valueName) {
    // Loads the template by id and asks for its names text, built from the template's
    // characteristic rows.
    return TBoPRPCTEMPLATE::getInstance(templ, anfLoadFromDB, afNothing)->getStrValue(valueName);
  };
  const std::string longList = names(1, "VAL_CHARACT_NAMES_1");
  // 113 is five names of 20 characters, four separators of two and the five characters of ", ...".
  EXPECT_EQ(Utf8Length(longList), 113u) << longList;
  EXPECT_EQ(longList.substr(longList.size() - 5), ", ...");
  // Template 2's two CAPTION_2 texts are short and listed in full; template 3 has no
  // characteristics and gives empty text.
  EXPECT_EQ(names(2, "VAL_CHARACT_NAMES_2"), "C10, C11");
  EXPECT_EQ(names(3, "VAL_CHARACT_NAMES_1"), "");

  TBoPRPCARACT* caract = TBoPRPCARACT::getInstance(10, anfLoadFromDB, afNothing);
  // Only upper-case Y counts for HideAtPos.
  EXPECT_TRUE(caract->HideAtPos());
  EXPECT_FALSE(TBoPRPCARACT::getInstance(11, anfLoadFromDB, afNothing)->HideAtPos());
  EXPECT_EQ(caract->getStrValue("GROUP_CAPTION_2"), "Taille");
  TBoPRPCTEMPLATECARACTS* row =
      TBoPRPCTEMPLATECARACTS::getInstance(2, 11, anfLoadFromDB, afNothing);
  // The template row's texts come from its template and its characteristic.
  EXPECT_EQ(row->getStrValue("TEMPLATE_CAPTION_1"), "Short");
  EXPECT_EQ(row->getStrValue("CARACT_CAPTION_2"), "C11");
}

}  // namespace
}  // namespace kestrune
