// On the real server, over the generated reference database: SKU texts from the grid, the caches
// of rows the repository frees, the warranty set, and the reference rows' texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bo/bo_exceptions.hpp"
#include "bo/bo_repository.hpp"
#include "bo/check_bo_columns.hpp"
#include "db/bo_connections.hpp"
#include "support/fb_test_database.hpp"
#include "support/generated_scripts.hpp"
#include "tables/catalogue/grid.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/reference.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/catalogue/units.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

// Each test registers the table classes, resets class variables, opens its own connection under
// BO_PR and inserts the base rows below; the database itself is shared by the whole suite.
class CatalogueDatabase : public ::testing::Test {
 protected:
  // Static, so the schema script runs once for all tests of the suite; the rows each test adds are
  // removed in TearDown instead.
  static void SetUpTestSuite() {
    database = new test::TFbTestDatabase("catalogue");
    database->Exec(test::ScriptStatements("pr.sql"));
  }
  static void TearDownTestSuite() {
    delete database;
    database = nullptr;
  }
  void SetUp() override {
    RegisterTableClasses();
    ResetClassVariables();
    connection = database->Connect();
    RegisterBOConnection("BO_PR", *connection);
    // Product A100 in subclass C1/S1 of class C1 in department 7; SKU S100 is BLACK and XL.
    Exec({"INSERT INTO PRPMERCHDEPT (MERCHDEPTID, CAPTION_1) VALUES (7, 'TOOLS')",
          "INSERT INTO PRPCLASS (PCLASSID, CAPTION_1, MERCHDEPTID, TAXCLASSID) "
          "VALUES ('C1', 'HAND TOOLS', 7, 'T')",
          "INSERT INTO PRPSUBCLASS (PCLASSID, PSUBCLASSID, CAPTION_1, TAXCLASSID, BINABLE) "
          "VALUES ('C1', 'S1', 'HAMMERS', 'T', 'Y')",
          "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, CAPTION_1, PCLASSID, PSUBCLASSID, DEPT) "
          "VALUES ('P1', 'A100', 'POLO SHIRT', 'C1', 'S1', 'D')",
          "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
          "SALESBOCORP) VALUES ('S100', 'P1', 0, 0, 0, 0)",
          "INSERT INTO PRSCARACTELEMENTS (SELEMID, SCARACTID, CAPTION_1, ORDERINDEX) "
          "VALUES ('BLK', 'COL', 'BLACK', 3)",
          "INSERT INTO PRSCARACTELEMENTS (SELEMID, SCARACTID, CAPTION_1, CAPTION_2, ORDERINDEX) "
          "VALUES ('XL', 'SIZ', 'XL', 'TG', 12)",
          "INSERT INTO PRSCARACTVALUE (SKUID, SELEMID, PRODUCTID, SCARACTID, ORDERINDEX) "
          "VALUES ('S100', 'BLK', 'P1', 'COL', 1)",
          "INSERT INTO PRSCARACTVALUE (SKUID, SELEMID, PRODUCTID, SCARACTID, ORDERINDEX) "
          "VALUES ('S100', 'XL', 'P1', 'SIZ', 2)"});
  }
  // Objects are freed from the repository before the connection goes, and every table any test
  // writes is emptied, so each test starts from only the rows SetUp inserts.
  void TearDown() override {
    gBORepository.RemoveAllBOFromMemory();
    UnregisterBOConnection("BO_PR", *connection);
    connection.reset();
    for (const char* table :
         {"PRPMERCHDEPT", "PRPCLASS", "PRPSUBCLASS", "PRPRODUCT", "PRSKU", "PRSCARACTELEMENTS",
          "PRSCARACTVALUE", "PRPRODUCTADMISSIBLESCARACT", "PRSKUCODE", "PRWARR", "PRSUPPLIER",
          "PRUNITOFMEASURE", "PRUNITOFMEASURECONV", "PRELEM", "PRDIM", "PRDIMELEM"}) {
      database->Exec({std::string("DELETE FROM ") + table});
    }
  }
  void Exec(const std::vector<std::string>& statements) { database->Exec(statements); }
  TBoPRSKU* Sku(const std::string& skuId) {
    return TBoPRSKU::getInstance(skuId, anfLoadFromDB, afNothing);
  }

  // Shared by all tests of the suite, while connection is opened anew for each test.
  static test::TFbTestDatabase* database;
  std::unique_ptr<TIBDatabase> connection;
};

test::TFbTestDatabase* CatalogueDatabase::database = nullptr;

// dim1 and dim2 are the element ids in PRSCARACTVALUE ORDERINDEX order, and dim3 is empty since
// the SKU has only two elements.
TEST_F(CatalogueDatabase, SkuTextsFromTheGrid) {
  TBoPRSKU* sku = Sku("S100");
  EXPECT_EQ(sku->dim1(), "BLK");
  EXPECT_EQ(sku->dim2(), "XL");
  EXPECT_EQ(sku->dim3(), "");
  // skuDesc1 joins the CAPTION_1 texts in capitals and small letters; skuDesc2 takes CAPTION_2
  // where there is one (TG for XL) and CAPTION_1 otherwise (Black).
  EXPECT_EQ(sku->skuDesc1(), "Black, XL");
  EXPECT_EQ(sku->skuDesc2(), "Black, TG");
  EXPECT_EQ(sku->productAndSkuDesc(), "Polo Shirt - S100 - Black, XL");
  EXPECT_EQ(sku->prodAndSkuDescSimple(), "Polo Shirt - Black, XL");
  EXPECT_EQ(sku->getStrValue("VAL_PRODUCT_CODE"), "A100");
  EXPECT_EQ(sku->getStrValue("VAL_SKU_DESC"), "Black, XL");
  EXPECT_ANY_THROW(sku->getStrValue("val_sku_desc"));  // names are compared exactly
  // Each element adds its PRSCARACTELEMENTS ORDERINDEX padded to eight digits and its upper-case
  // caption, each followed by an underscore: 3 and BLACK give 00000003_BLACK_; the second key puts
  // department, class and subclass before the product code.
  EXPECT_EQ(sku->SortKeyByProductCodeElementOrders(), "A100_00000003_BLACK_00000012_XL_");
  EXPECT_EQ(sku->SortKeyByDeptClSclProductCodeElementOrders(),
            "7_C1_S1_A100_00000003_BLACK_00000012_XL_");
  EXPECT_TRUE(sku->isBinable());  // from the subclass
}

TEST_F(CatalogueDatabase, ElementsLeftOutOrShownById) {
  Exec(
      {"INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('S200', 'P1', 0, 0, 0, 0)",
       "INSERT INTO PRSCARACTELEMENTS (SELEMID, SCARACTID, CAPTION_1) VALUES ('E1', 'A', 'NA')",
       "INSERT INTO PRSCARACTELEMENTS (SELEMID, SCARACTID, CAPTION_1) VALUES ('E2', 'A', '?\?\?')",
       "INSERT INTO PRSCARACTELEMENTS (SELEMID, SCARACTID, CAPTION_1) VALUES ('E3', 'A', 'N/A')",
       "INSERT INTO PRSCARACTELEMENTS (SELEMID, SCARACTID, CAPTION_1) VALUES ('E4', 'A', 'na')",
       "INSERT INTO PRSCARACTELEMENTS (SELEMID, SCARACTID) VALUES ('NOCAP', 'A')",
       "INSERT INTO PRSCARACTVALUE (SKUID, SELEMID, PRODUCTID, SCARACTID, ORDERINDEX) "
       "VALUES ('S200', 'E1', 'P1', 'A', 1)",
       "INSERT INTO PRSCARACTVALUE (SKUID, SELEMID, PRODUCTID, SCARACTID, ORDERINDEX) "
       "VALUES ('S200', 'E2', 'P1', 'A', 2)",
       "INSERT INTO PRSCARACTVALUE (SKUID, SELEMID, PRODUCTID, SCARACTID, ORDERINDEX) "
       "VALUES ('S200', 'E3', 'P1', 'A', 3)",
       "INSERT INTO PRSCARACTVALUE (SKUID, SELEMID, PRODUCTID, SCARACTID, ORDERINDEX) "
       "VALUES ('S200', 'E4', 'P1', 'A', 4)",
       "INSERT INTO PRSCARACTVALUE (SKUID, SELEMID, PRODUCTID, SCARACTID, ORDERINDEX) "
       "VALUES ('S200', 'NOCAP', 'P1', 'A', 5)"});
  TBoPRSKU* sku = Sku("S200");
  EXPECT_EQ(sku->skuDesc1(), "Na, Nocap");
  EXPECT_EQ(sku->skuDesc2(), "Na");
}

// A SKU with no grid has empty dimension texts, and productAndSkuDesc ends at the SKU id instead
// of adding an empty description.
TEST_F(CatalogueDatabase, SkuWithoutGridAndVendorBarcode) {
  Exec(
      {"INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('S300', 'P1', 0, 0, 0, 0)",
       "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('S400', 'P1', 0, 0, 0, 0)",
       "INSERT INTO PRSKUCODE (SKUCODE, SKUID) VALUES ('A', 'S100')",
       "INSERT INTO PRSKUCODE (SKUCODE, SKUID, VENDORBARCODE) VALUES ('B', 'S100', 'Y')",
       "INSERT INTO PRSKUCODE (SKUCODE, SKUID) VALUES ('S300', 'S300')",
       "INSERT INTO PRSKUCODE (SKUCODE, SKUID) VALUES ('A', 'S400')",
       "INSERT INTO PRSKUCODE (SKUCODE, SKUID) VALUES ('C', 'S400')"});
  TBoPRSKU* bare = Sku("S300");
  EXPECT_EQ(bare->dim1(), "");
  EXPECT_EQ(bare->skuDesc1(), "");
  EXPECT_EQ(bare->productAndSkuDesc(), "Polo Shirt - S300");
  // The barcode comes from PRSKUCODE: S100 gets the code flagged VENDORBARCODE Y, S300 its only
  // code, and S400, with two unflagged codes, is expected to give C rather than A.
  EXPECT_EQ(bare->getVendorBarcode(), "S300");
  EXPECT_EQ(Sku("S100")->getVendorBarcode(), "B");
  EXPECT_EQ(Sku("S400")->getVendorBarcode(), "C");
}

// The product's third admissible characteristic is EMB at ORDERINDEX 3, so S100's EMBNA and S500's
// LOGO both sit in the third position; the test expects EMBNA to mark a source SKU and LOGO a
// final one.
TEST_F(CatalogueDatabase, EmbroideryKinds) {
  Exec(
      {"INSERT INTO PRPRODUCTADMISSIBLESCARACT (PRODUCTID, SCARACTID, ORDERINDEX) "
       "VALUES ('P1', 'EMB', 3)",
       "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('S500', 'P1', 0, 0, 0, 0)",
       "INSERT INTO PRSCARACTELEMENTS (SELEMID, SCARACTID, CAPTION_1) VALUES ('EMBNA', 'EMB', '')",
       "INSERT INTO PRSCARACTELEMENTS (SELEMID, SCARACTID, CAPTION_1) VALUES ('LOGO', 'EMB', '')",
       "INSERT INTO PRSCARACTVALUE (SKUID, SELEMID, PRODUCTID, SCARACTID, ORDERINDEX) "
       "VALUES ('S100', 'EMBNA', 'P1', 'EMB', 3)",
       "INSERT INTO PRSCARACTVALUE (SKUID, SELEMID, PRODUCTID, SCARACTID, ORDERINDEX) "
       "VALUES ('S500', 'LOGO', 'P1', 'EMB', 3)"});
  TBoPRSKU* source = Sku("S100");
  TBoPRSKU* final = Sku("S500");
  EXPECT_EQ(source->dim3EleClass(), "EMB");
  EXPECT_TRUE(source->isEmbroiderySourceSku());
  EXPECT_FALSE(source->isEmbroideryFinalSku());
  EXPECT_TRUE(final->isEmbroideryFinalSku());
  EXPECT_TRUE(final->isEmbroideryCompatible());
}

// The grid texts are read once and kept, so deleting every PRSCARACTVALUE row leaves skuDesc1
// unchanged.
TEST_F(CatalogueDatabase, CachedRowsSurviveDeletionAndFreeing) {
  TBoPRSKU* sku = Sku("S100");
  EXPECT_EQ(sku->skuDesc1(), "Black, XL");
  ASSERT_NE(sku->getProduct(), nullptr);
  Exec({"DELETE FROM PRSCARACTVALUE"});
  EXPECT_EQ(sku->skuDesc1(), "Black, XL");
  // The repository frees the products: the SKU looks its product up again.
  gBORepository.RemoveFromMemoryAllBOForTable("PRPRODUCT");
  TBoPRPRODUCT* product = sku->getProduct();
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(product->PRODUCTCODE_Field().AsString(), "A100");
  EXPECT_EQ(sku->prodAndSkuDescSimple(), "Polo Shirt - Black, XL");
}

// Unlike the missing SKU of a cycle count, a missing product is not remembered: getProduct asks
// again and finds P6 once it is inserted. Without a product the description is only the SKU id and
// the SKU is not binable.
TEST_F(CatalogueDatabase, MissingProductIsAskedAgain) {
  Exec(
      {"INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('S600', 'P6', 0, 0, 0, 0)"});
  TBoPRSKU* sku = Sku("S600");
  EXPECT_EQ(sku->getProduct(), nullptr);
  EXPECT_EQ(sku->productAndSkuDesc(), "S600");
  EXPECT_FALSE(sku->isBinable());
  Exec(
      {"INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, CAPTION_1, PCLASSID, PSUBCLASSID, DEPT) "
       "VALUES ('P6', 'A600', 'CAP', 'C1', 'S1', 'D')"});
  ASSERT_NE(sku->getProduct(), nullptr);
  EXPECT_EQ(sku->getProduct()->PRODUCTCODE_Field().AsString(), "A600");
}

TEST_F(CatalogueDatabase, WarrantySet) {
  Exec(
      {"INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('W1', 'P1', 0, 0, 0, 0)"});
  // The warranty row is inserted after the SKU is loaded and isWarrantySku still sees it, so the
  // warranty set is read at the first isWarrantySku call, not with the SKU.
  TBoPRSKU* warranty = Sku("W1");
  Exec({"INSERT INTO PRWARR (WARRID, WARRANTYCODE, SKUID) VALUES (1, 'W', 'W1')"});
  // A failed first load (no connection) raises; the next call loads again and answers right.
  UnregisterBOConnection("BO_PR", *connection);
  EXPECT_ANY_THROW(warranty->isWarrantySku());
  RegisterBOConnection("BO_PR", *connection);
  EXPECT_TRUE(warranty->isWarrantySku());
  EXPECT_FALSE(Sku("S100")->isWarrantySku());
  // After every object is freed, newly loaded SKUs give the same answers.
  gBORepository.RemoveAllBOFromMemory();
  EXPECT_TRUE(Sku("W1")->isWarrantySku());
  EXPECT_FALSE(Sku("S100")->isWarrantySku());
}

// Captions are turned from upper case into capitals and small letters, with a short word such as
// of kept small; a subclass whose class C9 has no row raises instead of giving an empty class
// name.
TEST_F(CatalogueDatabase, ReferenceTexts) {
  Exec(
      {"INSERT INTO PRPSUBCLASS (PCLASSID, PSUBCLASSID, CAPTION_1, TAXCLASSID) "
       "VALUES ('C9', 'S9', 'ORPHAN', 'T')",
       "INSERT INTO PRSUPPLIER (SUPPID, SUPPNAME) VALUES ('SUP', 'ACME TOOLS OF CANADA')"});
  auto* subclass = TBoPRPSUBCLASS::getInstance("C1", "S1", anfLoadFromDB, afNothing);
  EXPECT_EQ(subclass->getStrValue("VAL_SUBCLASS_DISPLAY_NAME"), "Hammers");
  EXPECT_EQ(subclass->getStrValue("VAL_CLASS_DISPLAY_NAME"), "Hand Tools");
  auto* pclass = TBoPRPCLASS::getInstance("C1", anfLoadFromDB, afNothing);
  EXPECT_EQ(pclass->getStrValue("VAL_MERCHDEPT_DISPLAY_NAME"), "Tools");
  auto* orphan = TBoPRPSUBCLASS::getInstance("C9", "S9", anfLoadFromDB, afNothing);
  EXPECT_ANY_THROW(orphan->getStrValue("VAL_CLASS_DISPLAY_NAME"));
  auto* supplier = TBoPRSUPPLIER::getInstance("SUP", anfLoadFromDB, afNothing);
  EXPECT_EQ(supplier->getStrValue("VAL_SUPP_NAME"), "Acme Tools of Canada");
}

TEST_F(CatalogueDatabase, Conversions) {
  Exec({"INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID, CAPTION_1) VALUES ('KG', 'kilogram')",
        "INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID, CAPTION_1, PROMPTATSCAN) "
        "VALUES ('G', 'gram', 'Y')",
        "INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID) VALUES ('A')",
        "INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID) VALUES ('B')",
        "INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID) VALUES ('C')",
        "INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID) VALUES ('D')",
        "INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID) VALUES ('E')",
        "INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID) VALUES ('F')",
        "INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID) VALUES ('Z1')",
        "INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID) VALUES ('Z2')",
        "INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID) VALUES ('Z3')",
        "INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID) VALUES ('Z4')",
        "INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID, CAPTION_1, PROMPTATSCAN) "
        "VALUES ('BIG', 'units', 'Y')",
        "INSERT INTO PRUNITOFMEASURECONV VALUES ('KG', 'G', 1000)",
        "INSERT INTO PRUNITOFMEASURECONV VALUES ('A', 'B', 2)",
        "INSERT INTO PRUNITOFMEASURECONV VALUES ('B', 'C', 3)",
        "INSERT INTO PRUNITOFMEASURECONV VALUES ('D', 'E', 2)",
        "INSERT INTO PRUNITOFMEASURECONV VALUES ('F', 'E', 4)",
        "INSERT INTO PRUNITOFMEASURECONV VALUES ('Z1', 'Z2', 0)",
        "INSERT INTO PRUNITOFMEASURECONV VALUES ('Z3', 'Z4', 0)",
        "INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID) VALUES ('H')",
        "INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID, CAPTION_1, PROMPTATSCAN) "
        "VALUES ('I', 'half', 'Y')",
        "INSERT INTO PRUNITOFMEASURECONV VALUES ('H', 'I', 2.5)",
        "INSERT INTO PRUNITOFMEASURECONV VALUES ('A', 'BIG', 1234.5678)"});
  auto unit = [](const char* id) {
    return TBoPRUNITOFMEASURE::getInstance(id, anfLoadFromDB, afNothing);
  };
  struct Case {
    const char* from;
    const char* to;
    double factor;
  };
  // The first call only looks in memory, and still finds the direct row.
  for (const Case& c : std::vector<Case>{{"KG", "G", 1000},
                                         {"G", "KG", 0.001},
                                         {"A", "C", 6},
                                         {"D", "F", 0.5},
                                         {"Z1", "Z2", 0},
                                         {"Z4", "Z3", 1},
                                         {"A", "F", 1},
                                         {"A", "A", 1}}) {
    // KG to G uses the direct row and G to KG its inverse; A to C chains 2 × 3 = 6; D to F goes D
    // to E (2) and then back along F to E (1 / 4), giving 0.5; a 0 factor stays 0 forward but
    // gives 1 backward instead of dividing by zero; with no path (A to F) or the same unit the
    // factor is 1.
    EXPECT_DOUBLE_EQ(TBoPRUNITOFMEASURE::getConversionFactor(unit(c.from), unit(c.to), anfNothing),
                     c.factor)
        << c.from << "->" << c.to;
  }
  // A null source unit also gives 1.
  EXPECT_DOUBLE_EQ(TBoPRUNITOFMEASURE::getConversionFactor(nullptr, unit("G"), anfNothing), 1);

  // Shown in the prompting unit, with its name; a long factor; no prompting unit at all.
  EXPECT_EQ(TBoPRUNITOFMEASURE::getQtyDesc(3, unit("H"), unit("I"), anfNothing, true), "7.5 half");
  // 3 × 1000 = 3000, grouped with a comma.
  EXPECT_EQ(TBoPRUNITOFMEASURE::getQtyDesc(3, unit("KG"), unit("G"), anfNothing, true),
            "3,000 gram");
  // 1 × 1234.5678 is rounded to three decimals, and with the last argument false no unit name
  // follows.
  EXPECT_EQ(TBoPRUNITOFMEASURE::getQtyDesc(1, unit("A"), unit("BIG"), anfNothing, false),
            "1,234.568");
  // C does not prompt at scan, so the 3 stays unconverted (it would be 18) and has no name.
  EXPECT_EQ(TBoPRUNITOFMEASURE::getQtyDesc(3, unit("A"), unit("C"), anfNothing, true), "3");
  // From a unit to itself the quantity is unchanged and the unit's caption still follows.
  EXPECT_EQ(TBoPRUNITOFMEASURE::getQtyDesc(3, unit("G"), unit("G"), anfNothing, true), "3 gram");
}

// P1's display unit XX has no row, so display falls back to the storage unit KG and the price
// stays 12.5; its coordinate group NA counts as no group.
TEST_F(CatalogueDatabase, ProductUnits) {
  Exec({"INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID, PROMPTATSCAN) VALUES ('KG', 'Y')",
        "INSERT INTO PRUNITOFMEASURE (UNITOFMEASUREID) VALUES ('G')",
        "INSERT INTO PRUNITOFMEASURECONV VALUES ('G', 'KG', 0.001)",
        "UPDATE PRPRODUCT SET UNITOFMEASURE = 'KG', DISPUOFM = 'XX', COORDINATEGRP = 'NA'",
        "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT, "
        "UNITOFMEASURE, DISPUOFM, COORDINATEGRP) VALUES ('P2', 'A200', 'C1', 'S1', 'D', 'KG', "
        "'G', 'GRP')",
        "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT, "
        "UNITOFMEASURE, COORDINATEGRP) VALUES ('P3', 'A300', 'C1', 'S1', 'D', 'G', 'GRP')"});
  auto* missingDisplay = TBoPRPRODUCT::getInstance("P1", anfLoadFromDB, afNothing);
  EXPECT_EQ(missingDisplay->dispUofM(), missingDisplay->storageUofM());
  EXPECT_DOUBLE_EQ(missingDisplay->dispUofMPrice(12.5), 12.5);
  EXPECT_TRUE(missingDisplay->isSpecialUnitOfMeasure());
  EXPECT_FALSE(missingDisplay->isExplodableToOtherUofM());  // no group
  auto* grams = TBoPRPRODUCT::getInstance("P2", anfLoadFromDB, afNothing);
  // P2 stores KG and displays G: 2000 per kilogram × 0.001 = 2 per gram.
  EXPECT_DOUBLE_EQ(grams->dispUofMPrice(2000), 2);
  EXPECT_FALSE(grams->isExplodableToOtherUofM());  // P3 of its group stores grams
  auto* other = TBoPRPRODUCT::getInstance("P3", anfLoadFromDB, afNothing);
  EXPECT_TRUE(other->isExplodableToOtherUofM());  // P2 of its group stores kilograms
}

// BLK's caption comes from PRELEM as stored, in upper case, while the dimension-element texts are
// recased: CAPTION_1 texts in capitals and small letters with small words kept small, CAPTION_2
// texts with only the first letter capitalized.
TEST_F(CatalogueDatabase, ElementDictionaryAndDimensionCaptions) {
  Exec(
      {"INSERT INTO PRDIM (DIMID, CAPTION_1, CAPTION_2) "
       "VALUES ('WI', 'WAIST AND INSEAM', 'TAILLE ET ENTREJAMBE')",
       "INSERT INTO PRELEM (ELEMID, CAPTION_1, CAPTION_2, ELECLASS) "
       "VALUES ('BLK', 'JET BLACK', 'NOIR DE JAIS', 'COL')",
       "INSERT INTO PRDIMELEM (DIMID, ELEMID) VALUES ('WI', 'BLK')"});
  auto* black = TBoPRSCARACTELEMENTS::getInstance("BLK", anfLoadFromDB, afNothing);
  EXPECT_EQ(black->getStrValue("VAL_SCARACTELEMENTS_CAPTION_1"), "JET BLACK");
  // A missing dictionary row is asked for once: a row added later stays unseen.
  auto* xl = TBoPRSCARACTELEMENTS::getInstance("XL", anfLoadFromDB, afNothing);
  EXPECT_EQ(xl->getElem(), nullptr);
  Exec({"INSERT INTO PRELEM (ELEMID, CAPTION_1, ELECLASS) VALUES ('XL', 'EXTRA', 'SIZ')"});
  EXPECT_EQ(xl->getElem(), nullptr);
  EXPECT_EQ(xl->getStrValue("VAL_SCARACTELEMENTS_CAPTION_1"), "");

  auto* dimElem = TBoPRDIMELEM::getInstance("WI", "BLK", anfLoadFromDB, afNothing);
  EXPECT_EQ(dimElem->getStrValue("VAL_DIMCAPTION1"), "Waist and Inseam");
  EXPECT_EQ(dimElem->getStrValue("VAL_DIMCAPTION2"), "Taille et entrejambe");
  EXPECT_EQ(dimElem->getStrValue("VAL_ELEMCAPTION1"), "Jet Black");
  EXPECT_EQ(dimElem->getStrValue("VAL_ELEMCAPTION2"), "Noir de jais");
}

}  // namespace
}  // namespace kestrune
