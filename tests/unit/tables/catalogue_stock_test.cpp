// On the real server: availability to sell with kits, corporate sums, bins, and a product's
// stock per branch.
#include <gtest/gtest.h>

#include <string>

#include "bo/bo_exceptions.hpp"
#include "bo/bo_map.hpp"
#include "catalogue_pr_fixture.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/catalogue/stock.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {
namespace {

// Wraps text in single quotes to form SQL string literals for the ids these tests pass.
std::string Q(const std::string& text) { return "'" + text + "'"; }

class CatalogueStock : public test::TCataloguePrTest {
 protected:
  // Adds a sales branch in price zone '01' and currency CAD. Ship permission and branch type can
  // be overridden; CorporateSums uses "N" and later type 'W'.
  void Branch(const std::string& id, const std::string& canShip = "Y",
              const std::string& type = "S") {
    Exec(
        {"INSERT INTO PRSALESBRANCH (BRANCHID, PRICEZONEID, CURRENCYID, CANSHIP, BRANCHTYPE) "
         "VALUES (" +
         Q(id) + ", '01', 'CAD', " + Q(canShip) + ", " + Q(type) + ")"});
  }
  // Adds a product whose code equals its id, with on-hand 40. Extra goes into INVCREATESTAT, or
  // NULL when empty; SellingLocation passes "X" and "K".
  void Product(const std::string& id, const std::string& explodeKit = "N",
               const std::string& extra = "") {
    Exec(
        {"INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT, "
         "EXPLODEKITATSALE, ONHAND, INVCREATESTAT) VALUES (" +
         Q(id) + ", " + Q(id) + ", 'C1', 'S1', 'D', " + Q(explodeKit) + ", 40, " +
         (extra.empty() ? "NULL" : Q(extra)) + ")"});
  }
  // Adds a SKU of the product with the given corporate on-hand; the other corporate figures are
  // zero.
  void Sku(const std::string& id, const std::string& product, int onHandCorp = 0) {
    Exec(
        {"INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
         "SALESBOCORP) VALUES (" +
         Q(id) + ", " + Q(product) + ", " + std::to_string(onHandCorp) + ", 0, 0, 0)"});
  }
  // Quarantine is spliced in as raw SQL, so callers pass "NULL" or a number as text.
  void Stock(const std::string& sku, const std::string& branch, int onHand, int reserved = 0,
             int salesBo = 0, const std::string& quarantine = "NULL", int onOrder = 0) {
    Exec(
        {"INSERT INTO PRSKUBYBRANCH (SKUID, BRANCHID, ONHAND, RESERVED, SALESBO, ONORDER, "
         "QUARANTINE) VALUES (" +
         Q(sku) + ", " + Q(branch) + ", " + std::to_string(onHand) + ", " +
         std::to_string(reserved) + ", " + std::to_string(salesBo) + ", " +
         std::to_string(onOrder) + ", " + quarantine + ")"});
  }
  // Records that one unit of the kit product holds qty units of the given SKU.
  void Kit(const std::string& product, const std::string& sku, int qty) {
    Exec({"INSERT INTO PRKIT (PRODUCTID, SKUID, QTY) VALUES (" + Q(product) + ", " + Q(sku) + ", " +
          std::to_string(qty) + ")"});
  }
  /// A kit product K<n> with its SKU KS<n>.
  void KitSku(const std::string& n) {
    Product("K" + n, "Y");
    Sku("KS" + n, "K" + n);
  }
  TBoPRSKUBYBRANCH* Row(const std::string& sku, const std::string& branch) {
    // Loads the stock row for the SKU and branch from the database.
    return TBoPRSKUBYBRANCH::getInstance(sku, branch, anfLoadFromDB, afNothing);
  }
};

TEST_F(CatalogueStock, OwnAvailability) {
  Branch("01");
  Product("P1");
  const struct {
    const char* sku;
    const char* quarantine;
    int expected;
  } cases[] = {{"S1", "NULL", 7}, {"S2", "7", 0}, {"S3", "9", -2}};
  for (const auto& c : cases) {
    Sku(c.sku, "P1");
    Stock(c.sku, "01", 10, 2, 1, c.quarantine);
    EXPECT_EQ(Row(c.sku, "01")->availableToSell(), c.expected) << c.sku;
  }
  // No product: its own figure.
  Stock("ORPHAN", "01", 4);
  EXPECT_EQ(Row("ORPHAN", "01")->availableToSell(), 4);
  EXPECT_EQ(Row("S1", "01")->getStrValue("VAL_SBB_AVAIL_TO_SELL"), "7");
}

TEST_F(CatalogueStock, KitAvailability) {
  Branch("01");
  Product("P1");
  for (const char* sku : {"C5", "C4", "CM3", "C0"}) Sku(sku, "P1");
  Stock("C5", "01", 5);
  Stock("C4", "01", 4);
  // CM3 has nothing on hand and 3 reserved, so its availability is -3.
  Stock("CM3", "01", 0, 3);
  Stock("C0", "01", 0);

  // KS1: C5 gives 5 / 2 = 2 kits and C4 gives 4 / 1 = 4, so availability is the smaller, 2, not
  // the kit's own 9 - 1.
  KitSku("1");  // 5 div 2, 4 div 1
  Kit("K1", "C5", 2);
  Kit("K1", "C4", 1);
  // KS2: -3 / 2 truncates to -1, below C4's 4, so availability is -1, while the kit-compatible
  // on-hand is 0.
  KitSku("2");  // -3 div 2
  Kit("K2", "CM3", 2);
  Kit("K2", "C4", 1);
  // A zero-quantity kit row counts for nothing, so KS3 falls back to its own 9 - 1 = 8 available
  // and 9 on hand.
  KitSku("3");  // no counted kit row: own
  Kit("K3", "C5", 0);
  // A component with no stock row at the branch makes the kit yield 0.
  KitSku("4");  // a component without stock row
  Kit("K4", "C5", 1);
  Kit("K4", "NOROW", 1);
  KitSku("5");  // a kit of kits: K1 gives 2
  Kit("K5", "KS1", 1);
  Kit("K5", "C4", 1);
  // KS6 and KS7 hold each other; the expectations require the lookup to end and give 0 available
  // with the kits' own 9 on hand.
  KitSku("6");  // A and B contain each other
  KitSku("7");
  Kit("K6", "KS7", 1);
  Kit("K7", "KS6", 1);
  for (const char* n : {"1", "2", "3", "4", "5", "6", "7"}) {
    Stock(std::string("KS") + n, "01", 9, 1);
  }
  const struct {
    const char* sku;
    int available;
    int onHandKitCompatible;
  } cases[] = {{"KS1", 2, 2}, {"KS2", -1, 0}, {"KS3", 8, 9}, {"KS4", 0, 0},
               {"KS5", 2, 4}, {"KS6", 0, 9},  {"KS7", 0, 9}};
  for (const auto& c : cases) {
    EXPECT_EQ(Row(c.sku, "01")->availableToSell(), c.available) << c.sku;
    EXPECT_EQ(Row(c.sku, "01")->onHandKitCompatible(), c.onHandKitCompatible) << c.sku;
  }
}

// Branch 99 has no PRSALESBRANCH row: availability and the branch display name raise, while the
// kit-compatible on-hand still returns the row's 3.
TEST_F(CatalogueStock, MissingBranchRaises) {
  Product("P1");
  Sku("S1", "P1");
  Stock("S1", "99", 3);
  EXPECT_THROW(Row("S1", "99")->availableToSell(), EBONotFoundInDB);
  EXPECT_THROW(Row("S1", "99")->getStrValue("VAL_SBB_BR_DISPLAYNAME"), EBONotFoundInDB);
  EXPECT_EQ(Row("S1", "99")->onHandKitCompatible(), 3);
}

TEST_F(CatalogueStock, DaysOfStock) {
  Branch("01");
  Stock("S1", "01", 20);
  TBoPRSKUBYBRANCH* row = Row("S1", "01");
  const struct {
    int isoSales, isoDays;
    double days;
  } cases[] = {{10, 30, 60}, {0, 30, 600}, {0, 0, 600}, {40, 20, 10}};
  for (const auto& c : cases) {
    row->sd_isosales = c.isoSales;
    row->sd_isodays = c.isoDays;
    EXPECT_DOUBLE_EQ(row->getSkuDaysOfStock(), c.days) << c.isoSales << "/" << c.isoDays;
  }
  // ClearSdVariables resets the sales counters but leaves sd_lastFetch, as the two checks below
  // show.
  row->sd_lastFetch = TDateTime(5);
  row->ClearSdVariables();
  EXPECT_EQ(row->sd_isosales, 0);
  EXPECT_EQ(row->sd_lastFetch, TDateTime(5));
}

TEST_F(CatalogueStock, CorporateSums) {
  Branch("01", "Y");
  Branch("02", "N");
  Branch("03", "Y");
  Product("P1");
  Sku("S1", "P1");
  // Per-branch availability: 01 is 5, 02 is 4 - 1 = 3, 03 is 0 - 1 - 1 = -2.
  Stock("S1", "01", 5, 0, 0, "NULL", 2);
  Stock("S1", "02", 4, 1, 0);
  Stock("S1", "03", 0, 1, 1);
  Stock("S1", "77", 9, 4, 0);  // a branch that does not exist
  TBoPRSKU* sku = TBoPRSKU::getInstance("S1", anfLoadFromDB, afNothing);
  // Branch 77 counts nowhere but in the availability of every row, which raises for it.
  EXPECT_THROW(sku->getCorpAvailToSell(), EBONotFoundInDB);
  Exec({"DELETE FROM PRSKUBYBRANCH WHERE BRANCHID = '77'"});
  // Drops cached business objects so getInstance reloads the SKU and its branch rows after the SQL
  // change.
  gBORepository.RemoveAllBOFromMemory();
  sku = TBoPRSKU::getInstance("S1", anfLoadFromDB, afNothing);
  // Only ship-enabled branches 01 and 03 count; the result 5 shows 03's -2 is not subtracted.
  EXPECT_EQ(sku->getCorpAvailableToShip(), 5);  // 03 is -2
  // 5 + 3 = 8, matching the negative branch 03 counting as zero.
  EXPECT_EQ(sku->getCorpAvailToSell(), 8);
  EXPECT_EQ(sku->getCorpAvailForPreSale(), -3);  // no warehouse
  Exec({"UPDATE PRSALESBRANCH SET BRANCHTYPE = 'W' WHERE BRANCHID = '01'"});
  gBORepository.RemoveAllBOFromMemory();
  sku = TBoPRSKU::getInstance("S1", anfLoadFromDB, afNothing);
  EXPECT_EQ(sku->getCorpAvailForPreSale(), 4);
  // With this flag set, getCorpAvailToSell returns tempCorpAvail instead of summing branches.
  sku->tempCorpAvailSetFromHo = true;
  sku->tempCorpAvail = 42;
  EXPECT_EQ(sku->getCorpAvailToSell(), 42);
}

TEST_F(CatalogueStock, BinCounts) {
  Exec({"INSERT INTO PRBIN (BINID, BRANCHID, DESCRIPTION) VALUES ('B1', '01', 'Shelf')",
        "INSERT INTO PRBIN (BINID, BRANCHID) VALUES ('B2', '01')",
        "INSERT INTO PRBINSKU (BINID, SKUID, BINLEVEL, BRANCHID) VALUES ('B1', 'S1', 3, '01')",
        "INSERT INTO PRBINSKU (BINID, SKUID, BINLEVEL, BRANCHID) VALUES ('B1', 'S2', 4, '01')",
        "INSERT INTO PRBINSKU (BINID, SKUID, BINLEVEL, BRANCHID) VALUES ('B1', 'S3', 8, '02')"});
  TBOPRBin* bin = TBOPRBin::getInstance("B1", anfLoadFromDB, afNothing);
  // Sums BINLEVEL of B1's branch-01 rows, 3 + 4 = 7; the branch-02 row for S3 is left out.
  EXPECT_EQ(bin->expectedCount(), 7);
  Exec({"UPDATE PRBINSKU SET BINLEVEL = 6 WHERE SKUID = 'S2'"});
  // The count is read again on each call, so 3 + 6 = 9 after the update.
  EXPECT_EQ(bin->expectedCount(), 9);  // read again
  // A set value is returned as is, ignoring database changes, until InvalidateExpectedCount; then
  // it reads 3 + 1 = 4.
  bin->setExpectedCount(5);
  Exec({"UPDATE PRBINSKU SET BINLEVEL = 1 WHERE SKUID = 'S2'"});
  EXPECT_EQ(bin->expectedCount(), 5);
  bin->InvalidateExpectedCount();
  EXPECT_EQ(bin->expectedCount(), 4);
  EXPECT_EQ(bin->getStrValue("VAL_BIN_DESC"), "Shelf");

  // The map holds all three PRBINSKU rows, including branch 02's, and manualCount adds 2 + 3 + 1 =
  // 6 over them.
  TBOMap* rows = bin->PRBINSKU_Map();
  ASSERT_EQ(rows->count(), 3u);
  const int counts[] = {2, 3, 1};
  for (std::size_t i = 0; i < rows->count(); ++i) {
    static_cast<TBoPRBINSKU*>(rows->getItem(i))->manualcount = counts[i];
  }
  EXPECT_EQ(bin->manualCount(), 6);

  TBOPRBin* empty = TBOPRBin::getInstance("B2", anfLoadFromDB, afNothing);
  EXPECT_EQ(empty->expectedCount(), 0);
  EXPECT_EQ(empty->manualCount(), 0);
}

TEST_F(CatalogueStock, BinSkuBranchFromItsBin) {
  Exec({"INSERT INTO PRBIN (BINID, BRANCHID, DESCRIPTION) VALUES ('B1', '04', 'Back')",
        "INSERT INTO PRBINSKU (BINID, SKUID, BINLEVEL, BRANCHID) VALUES ('B1', 'S1', 3, '')",
        "INSERT INTO PRBINSKU (BINID, SKUID, BINLEVEL, BRANCHID) VALUES ('GONE', 'S1', 3, '')"});
  // This row's BRANCHID is empty, so it takes branch 04 from bin B1. No PRSKU or PRPRODUCT rows
  // exist, so getSKU and getProduct return nullptr.
  TBoPRBINSKU* row = TBoPRBINSKU::getInstance("B1", "S1", anfLoadFromDB, afNothing);
  EXPECT_EQ(row->BRANCHID_Field().AsString(), "04");
  EXPECT_EQ(row->getStrValue("VAL_BIN_DESC"), "Back");
  EXPECT_EQ(row->getSKU(), nullptr);
  EXPECT_EQ(row->getProduct(), nullptr);
  EXPECT_EQ(row->getBin(), TBOPRBin::getInstance("B1", anfLoadFromDB, afNothing));
  // Loading a bin-SKU row whose bin does not exist raises.
  EXPECT_THROW(TBoPRBINSKU::getInstance("GONE", "S1", anfLoadFromDB, afNothing), EBONotFoundInDB);
}

TEST_F(CatalogueStock, SyncOnHand) {
  Product("P1");
  Product("P2");
  Sku("S1", "P1");
  Sku("S2", "P1");
  Stock("S1", "01", 3);
  Stock("S2", "01", 4);
  Stock("S2", "02", 50);
  Exec({"INSERT INTO PRPRODBYBRANCH (PRODUCTID, BRANCHID, ONHAND) VALUES ('P1', '01', 0)",
        "INSERT INTO PRPRODBYBRANCH (PRODUCTID, BRANCHID, ONHAND) VALUES ('P2', '01', 5)"});
  const std::string p1 = "SELECT ONHAND FROM PRPRODBYBRANCH WHERE PRODUCTID = 'P1'";
  TBoPRPRODBYBRANCH* row = TBoPRPRODBYBRANCH::getInstance("P1", "01", anfLoadFromDB, afNothing);
  // Writes the sum of P1's SKU on-hand at branch 01, 3 + 4 = 7; branch 02's 50 is not counted.
  row->SyncOnHandFromSkuByBranchInDatabase();
  EXPECT_EQ(Rows(p1), std::vector<std::string>{"7"});
  // In line already: nothing is written over another station's change.
  Exec({"UPDATE PRPRODBYBRANCH SET ONHAND = 99 WHERE PRODUCTID = 'P1'"});
  // The object already holds 7, which matches the sum, so nothing is written and the 99 set by SQL
  // stays.
  row->SyncOnHandFromSkuByBranchInDatabase();
  EXPECT_EQ(Rows(p1), std::vector<std::string>{"99"});

  // Changed by another attachment since it was read: written once more.
  TBoPRPRODBYBRANCH* other = TBoPRPRODBYBRANCH::getInstance("P2", "01", anfLoadFromDB, afNothing);
  Exec({"UPDATE PRPRODBYBRANCH SET ONHAND = 6, STOCKFLAG = 'Y' WHERE PRODUCTID = 'P2'"});
  // P2 was read with 5 and has no SKUs, so 0 is written over the 6. STOCKFLAG keeps the 'Y' set
  // meanwhile.
  other->SyncOnHandFromSkuByBranchInDatabase();
  EXPECT_EQ(Rows("SELECT ONHAND || STOCKFLAG FROM PRPRODBYBRANCH WHERE PRODUCTID = 'P2'"),
            std::vector<std::string>{"0Y"});
}

TEST_F(CatalogueStock, ProductOnHandByDimensions) {
  Product("P1");
  // S1 RED/M, S2 RED/L, S3 BLUE/M.
  const struct {
    const char* sku;
    const char* colour;
    const char* size;
    int atBranch, corp;
  } skus[] = {{"S1", "RED", "M", 1, 10}, {"S2", "RED", "L", 2, 20}, {"S3", "BLUE", "M", 4, 40}};
  for (const auto& s : skus) {
    Sku(s.sku, "P1", s.corp);
    Stock(s.sku, "01", s.atBranch);
    Exec({"INSERT INTO PRSCARACTVALUE (SKUID, SELEMID, PRODUCTID, SCARACTID, ORDERINDEX) VALUES (" +
              Q(s.sku) + ", " + Q(s.colour) + ", 'P1', 'COL', 1)",
          "INSERT INTO PRSCARACTVALUE (SKUID, SELEMID, PRODUCTID, SCARACTID, ORDERINDEX) VALUES (" +
              Q(s.sku) + ", " + Q(s.size) + ", 'P1', 'SIZ', 2)"});
  }
  Exec({"INSERT INTO PRPRODBYBRANCH (PRODUCTID, BRANCHID, ONHAND) VALUES ('P1', '01', 50)"});
  TBoPRPRODUCT* product = TBoPRPRODUCT::getInstance("P1", anfLoadFromDB, afNothing);
  const struct {
    const char *branch, *dim1, *dim2;
    int inStore, corp;
  } cases[] = {{"01", "*", "*", 50, 40},  {"01", "*", "M", 5, 50},    {"01", "RED", "*", 3, 30},
               {"01", "RED", "L", 2, 20}, {"01", "GREEN", "*", 0, 0}, {"02", "*", "*", 0, 40},
               {"02", "*", "M", 0, 50}};
  for (const auto& c : cases) {
    EXPECT_EQ(product->getTotalInStoreOnHand(c.branch, c.dim1, c.dim2, "*"), c.inStore)
        << c.branch << " " << c.dim1 << "/" << c.dim2;
    EXPECT_EQ(product->getTotalCorpOnHand(c.dim1, c.dim2, "*"), c.corp) << c.dim1 << "/" << c.dim2;
  }
}

TEST_F(CatalogueStock, ProdByBranch) {
  Product("P1");
  Exec({"INSERT INTO PRPRODBYBRANCH (PRODUCTID, BRANCHID, ONHAND) VALUES ('P1', '01', 1)",
        "INSERT INTO PRPRODBYBRANCH (PRODUCTID, BRANCHID, ONHAND) VALUES ('P1', '02', 2)"});
  TBoPRPRODUCT* product = TBoPRPRODUCT::getInstance("P1", anfLoadFromDB, afNothing);
  // Asking for 01 again after 02 checks that each call returns the row for the branch asked, not
  // the last one found.
  for (const char* branch : {"01", "02", "01"}) {
    TBoPRPRODBYBRANCH* row = product->prodByBranch(branch);
    ASSERT_NE(row, nullptr) << branch;
    EXPECT_EQ(row->BRANCHID_Field().AsString(), branch);
  }
  EXPECT_EQ(product->prodByBranch("03"), nullptr);
  ASSERT_NE(product->prodByBranch("02"), nullptr);
  EXPECT_EQ(product->prodByBranch("02")->ONHAND_Field().AsInteger(), 2);
}

TEST_F(CatalogueStock, BinLevelsInTheStore) {
  Product("P1");
  Sku("S1", "P1");
  Sku("S2", "P1");
  Exec({"INSERT INTO PRBINSKU (BINID, SKUID, BINLEVEL, BRANCHID) VALUES ('B1', 'S1', 0, '01')",
        "INSERT INTO PRBINSKU (BINID, SKUID, BINLEVEL, BRANCHID) VALUES ('B2', 'S2', 3, '02')"});
  TBoPRPRODUCT* product = TBoPRPRODUCT::getInstance("P1", anfLoadFromDB, afNothing);
  // B1's row for branch 01 has level 0; here the result for 01 depends on the second argument.
  EXPECT_FALSE(product->hasBinLevelsInTheStore("01", false, false));
  EXPECT_TRUE(product->hasBinLevelsInTheStore("01", true, false));
  // Another branch without refresh still sees its rows.
  EXPECT_TRUE(product->hasBinLevelsInTheStore("02", false, false));
  EXPECT_FALSE(product->hasBinLevelsInTheStore("03", true, false));
  EXPECT_FALSE(product->hasBinLevelsInTheStore("", true, false));
  Exec({"INSERT INTO PRBINSKU (BINID, SKUID, BINLEVEL, BRANCHID) VALUES ('B3', 'S2', 1, '03')"});
  // The row for 03 is added after the earlier calls; with the third argument true the new row is
  // seen.
  EXPECT_TRUE(product->hasBinLevelsInTheStore("03", false, true));
}

TEST_F(CatalogueStock, SellingLocation) {
  Branch("01");
  Branch("02");
  Branch("03");
  Product("P1");
  Product("PX", "N", "X");
  Product("PK", "N", "K");
  Exec(
      {"INSERT INTO PRPRODBYBRANCH (PRODUCTID, BRANCHID, ONHAND, STOCKFLAG) VALUES "
       "('P1', '01', 0, 'N')",
       "INSERT INTO PRPRODBYBRANCH (PRODUCTID, BRANCHID, ONHAND, STOCKFLAG) VALUES "
       "('P1', '02', 0, 'Y')"});
  const struct {
    const char* product;
    const char* branch;  // nullptr: no location
    bool allowed;
  } cases[] = {{"PK", nullptr, false}, {"PX", "03", false}, {"P1", nullptr, true},
               {"P1", "01", false},    {"P1", "02", true},  {"P1", "03", true}};
  for (const auto& c : cases) {
    TBoPRPRODUCT* product = TBoPRPRODUCT::getInstance(c.product, anfLoadFromDB, afNothing);
    TBoPRSALESBRANCH* branch =
        c.branch != nullptr ? TBoPRSALESBRANCH::getInstance(c.branch, anfLoadFromDB, afNothing)
                            : nullptr;
    EXPECT_EQ(product->CanBeSoldBySellingLocation(branch), c.allowed)
        << c.product << " at " << (c.branch != nullptr ? c.branch : "(none)");
  }
}

}  // namespace
}  // namespace kestrune
