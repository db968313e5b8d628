// On the real server, over the generated reference and store databases: transfers (carrier rule
// by parameter, branch texts, lines' latest quantity, jobs looked up once), manifests, carrier
// services, delivery zones and charge scales.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bo/bo_exceptions.hpp"
#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "bo/check_bo_columns.hpp"
#include "db/bo_connections.hpp"
#include "support/fb_test_database.hpp"
#include "support/generated_scripts.hpp"
#include "tables/catalogue/shipping.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/catalogue/transfers.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/store/repair_orders.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

// Fixture that builds its own pr and pw databases from the generated scripts. Each test connects
// to them under the BO_PR and BO_PW aliases, and TearDown empties the tables the tests write to.
class CatalogueShipping : public ::testing::Test {
 protected:
  // The databases are built once for the whole suite and shared by all tests, so rows must be
  // deleted between tests.
  static void SetUpTestSuite() {
    pr = new test::TFbTestDatabase("shipping_pr");
    pr->Exec(test::ScriptStatements("pr.sql"));
    pw = new test::TFbTestDatabase("shipping_pw");
    pw->Exec(test::ScriptStatements("pw.sql"));
  }
  static void TearDownTestSuite() {
    delete pr;
    delete pw;
    pr = pw = nullptr;
  }
  void SetUp() override {
    RegisterTableClasses();
    // Class variables are reset before connecting, so state from an earlier test does not carry
    // over.
    ResetClassVariables();
    gStripMSecondsInWhere = false;
    prConnection = pr->Connect();
    pwConnection = pw->Connect();
    // Registering under the aliases is what lets getInstance and the master calls reach these
    // databases.
    RegisterBOConnection("BO_PR", *prConnection);
    RegisterBOConnection("BO_PW", *pwConnection);
  }
  void TearDown() override {
    // Cached objects are dropped before the connections go, so the next test reads fresh rows
    // instead of objects from this one.
    gBORepository.RemoveAllBOFromMemory();
    UnregisterBOConnection("BO_PR", *prConnection);
    UnregisterBOConnection("BO_PW", *pwConnection);
    prConnection.reset();
    pwConnection.reset();
    // Only the listed tables are cleared. PRPARAM and PRPARAMVALUEBYLEVEL are among them, so a
    // carrier parameter set by one test does not leak into the test that expects it unset.
    for (const char* table :
         {"PRPARAM", "PRPARAMVALUEBYLEVEL", "PRSALESBRANCH", "PRSUPPLIER", "PREMPLOYEE", "PRSKU",
          "PRCARRIER", "PRCARRIERSERVICE", "PRSHIPPINGCHARGES", "PRSHIPPINGCHARGESSCALE"}) {
      pr->Exec({std::string("DELETE FROM ") + table});
    }
    for (const char* table : {"PWTRANSFER", "PWTRDET", "PWTRREPHDR", "PWREPAIRHEADER"}) {
      pw->Exec({std::string("DELETE FROM ") + table});
    }
  }
  /// TR_USE_CARRIER_REG_TR at the global level.
  void CarrierParam(const std::string& value) {
    // Sets the parameter at the global level, with 'GLO' as both level code and level id.
    pr->Exec({"INSERT INTO PRPARAM (PARAMID, VALUETYPE) VALUES ('TR_USE_CARRIER_REG_TR', 'S')",
              "INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) "
              "VALUES ('TR_USE_CARRIER_REG_TR', 'GLO', 'GLO', '" +
                  value + "')"});
  }
  // extraColumns and extraValues must each start with ", ", as in ", TOBRANCH" and ", '02'".
  // TRANSPORTTYPE is always 'TR'.
  void Transfer(const std::string& id, const std::string& status, const std::string& direct,
                const std::string& extraColumns = "", const std::string& extraValues = "") {
    pw->Exec({"INSERT INTO PWTRANSFER (TRANSFERID, TRANSSTAT, TRANSPORTTYPE, DIRECT_CUST_SHIP" +
              extraColumns + ") VALUES ('" + id + "', '" + status + "', 'TR', '" + direct + "'" +
              extraValues + ")"});
  }
  TBoPWTRANSFER* LoadTransfer(const std::string& id) {
    return TBoPWTRANSFER::getInstance(id, anfLoadFromDB, afNothing);
  }

  static test::TFbTestDatabase* pr;
  static test::TFbTestDatabase* pw;
  // Connections are created per test and owned here, while the databases behind them are static.
  std::unique_ptr<TIBDatabase> prConnection;
  std::unique_ptr<TIBDatabase> pwConnection;
};

test::TFbTestDatabase* CatalogueShipping::pr = nullptr;
test::TFbTestDatabase* CatalogueShipping::pw = nullptr;

TEST_F(CatalogueShipping, CorporateTransfersShipWithoutCarrierWhenTheParameterIsUnset) {
  Transfer("T1", "5", "");
  Transfer("T2", "0", "");
  Transfer("T3", "1", "");
  Transfer("T4", "5", "P");
  Transfer("T5", "1", "S");
  struct TCase {
    const char* id;
    bool carrier, physicallyShipped, readyToShip;
  };
  // With the parameter unset, only the 'S' direct-ship transfer (T5) goes through a carrier.
  // Status 5 is physically shipped, while statuses 0 and 1 are ready to ship.
  for (const TCase& c : {TCase{"T1", false, true, false}, TCase{"T2", false, false, true},
                         TCase{"T3", false, false, true}, TCase{"T4", false, true, false},
                         TCase{"T5", true, false, true}}) {
    TBoPWTRANSFER* transfer = LoadTransfer(c.id);
    EXPECT_EQ(transfer->isShipThroughCarrier(), c.carrier) << c.id;
    EXPECT_EQ(transfer->isPhysicallyShipped(), c.physicallyShipped) << c.id;
    if (!c.carrier) {
      // Without a carrier, isShipped must agree with isPhysicallyShipped.
      EXPECT_EQ(transfer->isPhysicallyShipped(), transfer->isShipped()) << c.id;
    }
    EXPECT_EQ(transfer->isReadyToShip(), c.readyToShip) << c.id;
  }
}

TEST_F(CatalogueShipping, CorporateTransfersShipThroughCarrierWhenTheParameterIsY) {
  CarrierParam("Y");
  Transfer("T1", "5", "");
  Transfer("T2", "5", "", ", TRACKINGNUM", ", '1Z999'");
  Transfer("T3", "9", "");
  Transfer("T4", "5", "P");
  Transfer("T5", "0", "", ", INVDELID", ", 3");
  struct TCase {
    const char* id;
    bool carrier, physicallyShipped, readyToShip;
  };
  // With Y, status 5 counts as shipped only with a tracking number (T2 but not T1), and status 9
  // counts without one. 'P' (T4) still skips the carrier. T5 is at status 0 but not ready, unlike
  // T2 in the unset test; the difference here is its INVDELID.
  for (const TCase& c : {TCase{"T1", true, false, false}, TCase{"T2", true, true, false},
                         TCase{"T3", true, true, false}, TCase{"T4", false, true, false},
                         TCase{"T5", true, false, false}}) {
    TBoPWTRANSFER* transfer = LoadTransfer(c.id);
    EXPECT_EQ(transfer->isShipThroughCarrier(), c.carrier) << c.id;
    EXPECT_EQ(transfer->isPhysicallyShipped(), c.physicallyShipped) << c.id;
    EXPECT_EQ(transfer->isReadyToShip(), c.readyToShip) << c.id;
  }
  // A printed label counts as a tracking number.
  TBoPWTRANSFER* labelled = LoadTransfer("T1");
  labelled->shippingLabels.push_back({"^XA", "", "ZPL"});
  // One label entry is enough to turn T1 physically shipped, without any tracking number.
  EXPECT_TRUE(labelled->isPhysicallyShipped());
}

TEST_F(CatalogueShipping, BranchTextsAndWarehouseOrigin) {
  // Branch 01 is a warehouse ('W') with abbreviation QC, and branch 02 is a store ('S') with
  // abbreviation MTL.
  pr->Exec(
      {"INSERT INTO PRSALESBRANCH (BRANCHID, PRICEZONEID, CURRENCYID, ABBR, BRANCHTYPE) "
       "VALUES ('01', 'Z', 'CAD', 'QC', 'W')",
       "INSERT INTO PRSALESBRANCH (BRANCHID, PRICEZONEID, CURRENCYID, ABBR, BRANCHTYPE) "
       "VALUES ('02', 'Z', 'CAD', 'MTL', 'S')"});
  Transfer("T1", "0", "", ", TOBRANCH", ", '02'");
  Transfer("T2", "0", "", ", FROMBRANCH, TOBRANCH", ", '01', '02'");
  Transfer("T3", "0", "", ", FROMBRANCH", ", '02'");
  Transfer("T4", "0", "", ", FROMBRANCH", ", '99'");
  // Without FROMBRANCH only the destination part is produced. With both branches the text uses the
  // branch abbreviations.
  EXPECT_EQ(LoadTransfer("T1")->getStrValue("VAL_TR_FROM_TO"), "to MTL");
  EXPECT_EQ(LoadTransfer("T2")->getStrValue("VAL_TR_FROM_TO"), "From QC to MTL");
  EXPECT_FALSE(LoadTransfer("T1")->originsFromWarehouse());
  EXPECT_TRUE(LoadTransfer("T2")->originsFromWarehouse());
  EXPECT_FALSE(LoadTransfer("T3")->originsFromWarehouse());
  // Branch 99 does not exist, and the answer is false rather than an exception.
  EXPECT_FALSE(LoadTransfer("T4")->originsFromWarehouse());
  // Computed once: the branch turning into a warehouse later is not seen.
  TBoPRSALESBRANCH::getInstance("02", anfLoadFromDB, afNothing)
      ->BRANCHTYPE_Field()
      .SetAsString("W");
  EXPECT_FALSE(LoadTransfer("T3")->originsFromWarehouse());
}

TEST_F(CatalogueShipping, LatestQuantityOfALineFollowsItsTransfer) {
  // For each status the expected quantity is the ordered quantity (5) for statuses 0, 1 and 2, the
  // shipped quantity (4) for 5, and the received quantity (3) for 9.
  for (const auto& [status, expected] :
       {std::pair<std::string, int>{"0", 5}, {"1", 5}, {"2", 5}, {"5", 4}, {"9", 3}}) {
    // Each iteration uses its own transfer, named T plus the status, so the rows do not collide.
    Transfer("T" + status, status, "");
    pw->Exec(
        {"INSERT INTO PWTRDET (TRANSFERID, SKUID, QORDERED, QSHIPPED, QTYRECEIVED) "
         "VALUES ('T" +
         status + "', 'S1', 5, 4, 3)"});
    TBoPWTRDET* line = TBoPWTRDET::getInstance("T" + status, "S1", anfLoadFromDB, afNothing);
    EXPECT_EQ(line->getLatestQty(), expected) << status;
  }
  // T5 has one line with QSHIPPED 4.
  EXPECT_EQ(LoadTransfer("T5")->getTotalShipped(), 4);
  pw->Exec({"INSERT INTO PWTRDET (TRANSFERID, SKUID, QORDERED) VALUES ('GONE', 'S1', 2)"});
  TBoPWTRDET* orphan = TBoPWTRDET::getInstance("GONE", "S1", anfLoadFromDB, afNothing);
  // The line's transfer GONE does not exist, so choosing the quantity throws EBONotFoundInDB.
  EXPECT_THROW(orphan->getLatestQty(), EBONotFoundInDB);
}

TEST_F(CatalogueShipping, AMissingJobIsLookedUpOnce) {
  pw->Exec({"INSERT INTO PWTRREPHDR (TRANSFERID, REPAIRHEADERID) VALUES ('T1', 'R1')"});
  TBoPWTRREPHDR* carried = TBoPWTRREPHDR::getInstance("T1", "R1", anfLoadFromDB, afNothing);
  // R1 is not in the database yet, so the repair is nullptr and the replacement-value text is
  // empty.
  EXPECT_EQ(carried->getRepair(anfNilIfNotInDb), nullptr);
  EXPECT_EQ(carried->getStrValue("VAL_TRH_REPL_VALUE"), "");
  pw->Exec(
      {"INSERT INTO PWREPAIRHEADER (REPAIRHEADERID, CUSTID, BRANCHID, SERIALNUM, REPLVALUE) "
       "VALUES ('R1', 'C1', '01', 'SN', 1234.5)"});
  // The first answer stays, whatever the later call asks for.
  EXPECT_EQ(carried->getRepair(anfLoadFromDB), nullptr);
  // The replacement value of a missing repair is 0.
  EXPECT_EQ(carried->getReplValue(anfLoadFromDB), 0);
  // The text asks the repository only.
  EXPECT_EQ(carried->getStrValue("VAL_TRH_REPL_VALUE"), "");
  // Loading R1 into the repository is what lets the text find it.
  TBoPWREPAIRHEADER::getInstance("R1", anfLoadFromDB, afNothing);
  // Formatted with a thousands separator and two decimals: 1234.5 becomes "1,234.50".
  EXPECT_EQ(carried->getStrValue("VAL_TRH_REPL_VALUE"), "1,234.50");
}

TEST_F(CatalogueShipping, ManifestNames) {
  pr->Exec({"INSERT INTO PRSUPPLIER (SUPPID, SUPPNAME) VALUES ('SUP1', 'ACME TOOLS')",
            "INSERT INTO PREMPLOYEE (EMPLOYEEID, FIRSTNAME, LASTNAME, ADMINDEPTID, BRANCHID, "
            "EMPSTATUSID) VALUES ('E1', 'JOHN', 'SMITH', 'D', '01', 'A')"});
  auto manifest = [](const std::string& id, const std::string& supplier,
                     const std::string& employee) {
    TBoPWMANIFEST* row = TBoPWMANIFEST::getInstance(id, anfCreateEmpty, afNothing);
    row->SUPPID_Field().SetAsString(supplier);
    row->EMPLID_Field().SetAsString(employee);
    return row;
  };
  TBoPWMANIFEST* known = manifest("M1", "SUP1", "E1");
  // The uppercase names in the database come back in title case.
  EXPECT_EQ(known->getStrValue("VAL_MANIFEST_SUPP_NAME"), "Acme Tools");
  EXPECT_EQ(known->getStrValue("VAL_MANIFEST_EMPL_NAME"), "John Smith");
  EXPECT_EQ(known->getEmployee()->EMPLOYEEID_Field().AsString(), "E1");

  TBoPWMANIFEST* missing = manifest("M2", "NOSUP", "E9");
  // An unknown supplier id throws both for the text and for the getter.
  EXPECT_THROW(missing->getStrValue("VAL_MANIFEST_SUPP_NAME"), EBONotFoundInDB);
  EXPECT_THROW(missing->getSupplier(), EBONotFoundInDB);
  // An unknown employee gives an empty text, but the getter still throws.
  EXPECT_EQ(missing->getStrValue("VAL_MANIFEST_EMPL_NAME"), "");
  EXPECT_THROW(missing->getEmployee(), EBONotFoundInDB);

  TBoPWMANIFEST* blank = manifest("M3", "", "");
  // Blank ids give nullptr and empty texts, with no lookup error.
  EXPECT_EQ(blank->getSupplier(), nullptr);
  EXPECT_EQ(blank->getEmployee(), nullptr);
  EXPECT_EQ(blank->getStrValue("VAL_MANIFEST_SUPP_NAME"), "");
  EXPECT_EQ(blank->getStrValue("VAL_MANIFEST_EMPL_NAME"), "");
}

TEST_F(CatalogueShipping, CarrierNameOfAService) {
  pr->Exec({"INSERT INTO PRCARRIER (CARRIERID, CARRIERNAME) VALUES ('UPS', 'United Parcel')",
            "INSERT INTO PRCARRIERSERVICE (CARRIERSERVICEID, CARRIERID) VALUES ('GND', 'UPS')",
            "INSERT INTO PRCARRIERSERVICE (CARRIERSERVICEID, CARRIERID) VALUES ('AIR', 'FDX')"});
  auto name = [](const std::string& id) {
    return TBoPRCARRIERSERVICE::getInstance(id, anfLoadFromDB, afNothing)
        ->getStrValue("VAL_CARRIER_NAME");
  };
  EXPECT_EQ(name("GND"), "United Parcel");
  // Service AIR points at carrier FDX, which has no row, so the name is empty and no exception is
  // thrown.
  EXPECT_EQ(name("AIR"), "");
}

TEST_F(CatalogueShipping, ZoneCheckmarkWhenItHoldsWhatTheSkuNeeds) {
  pr->Exec(
      {"INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('SK1', 'P1', 0, 0, 0, 0)"});
  // Sets the requirement on the repository's SK1 object, which the zone's check reaches by SKU id.
  TBoPRSKU::getInstance("SK1", anfLoadFromDB, afNothing)->requiredQtyToShip = 3;
  TBoPROD_ZONE* zone = TBoPROD_ZONE::getInstance("Z1", anfCreateEmpty, afNothing);
  EXPECT_FALSE(zone->hasCheckmarkForSku("SK1"));  // no entry
  // Added under lowercase "sk1" yet found for "SK1", so the list matches ids regardless of case.
  // Quantity 3 meets the requirement of 3.
  zone->tempSkuQtySL.add("sk1", 3);
  EXPECT_TRUE(zone->hasCheckmarkForSku("SK1"));
  zone->tempSkuQtySL.clear();
  zone->tempSkuQtySL.add("SK1", 2);
  // Quantity 2 is below the required 3.
  EXPECT_FALSE(zone->hasCheckmarkForSku("SK1"));
  zone->tempSkuQtySL.add("NOSKU", 5);
  // NOSKU has no PRSKU row, so even quantity 5 gives no checkmark.
  EXPECT_FALSE(zone->hasCheckmarkForSku("NOSKU"));
  EXPECT_FALSE(zone->hasCheckmarkForSku(""));
}

TEST_F(CatalogueShipping, ScaleRowsByAmountAreTheChargesOwn) {
  // Two scale rows of charge C1, keyed by the float MINVALUE values 10 and 10.5.
  pr->Exec({"INSERT INTO PRSHIPPINGCHARGES (CHARGEID) VALUES ('C1')",
            "INSERT INTO PRSHIPPINGCHARGESSCALE (CHARGEID, MINVALUE, MAXVALUE, AMOUNT) "
            "VALUES ('C1', 10, 10.5, 7)",
            "INSERT INTO PRSHIPPINGCHARGESSCALE (CHARGEID, MINVALUE, MAXVALUE, AMOUNT) "
            "VALUES ('C1', 10.5, 99, 9)"});
  TBOMap* scale = TBoPRSHIPPINGCHARGES::getInstance("C1", anfLoadFromDB, afNothing)
                      ->PRSHIPPINGCHARGESSCALE_Map();
  ASSERT_EQ(scale->count(), 2u);
  // The objects the charge's scale map loaded.
  std::vector<TBusinessObject*> loaded{scale->getItem(0), scale->getItem(1)};
  for (const double minValue : {10.0, 10.5}) {
    // Looks each row up by its float key with anfNothing. The result must be the very object the
    // map loaded, matched by pointer.
    TBusinessObject* row =
        TBoPRSHIPPINGCHARGESSCALE::getInstance("C1", minValue, anfNothing, afNothing);
    ASSERT_NE(row, nullptr) << minValue;
    EXPECT_NE(std::find(loaded.begin(), loaded.end(), row), loaded.end()) << minValue;
  }
}

}  // namespace
}  // namespace kestrune
