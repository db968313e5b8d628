// Repair types linked to warranty plans, and extended warranties, on pr.fdb and pw.fdb made from
// the generated scripts.
#include "tables/store/warranties.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "common/date_time.hpp"
#include "kept_list_check.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/customers.hpp"
#include "tables/store/ext_warranties.hpp"
#include "tables/store/repair_lines.hpp"
#include "tables/store/repair_types.hpp"

namespace kestrune {
namespace {

using test::NewRow;

// Each test starts from the store databases plus product P1 with SKUs S1 and S2, and an
// assembly-type X product PX with SKU SX. It also adds an assembly-type C product PC with SKU SC,
// SKU SG whose product GONE has no row, repair type RS, plan 5, customer C1, and warranty EW1 on
// S1 serial SN1.
class Warranties : public test::TStoreDatabasesTest {
 protected:
  void SetUp() override {
    TStoreDatabasesTest::SetUp();
    pr().Exec(
        {"INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, CAPTION_1, PCLASSID, PSUBCLASSID, DEPT) "
         "VALUES ('P1', 'A100', 'GOLD RING', 'C1', 'S1', 'D')",
         "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT, "
         "ASSEMBLYTYPE) VALUES ('PX', 'X1', 'C1', 'S1', 'D', 'X')",
         "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT, "
         "ASSEMBLYTYPE) VALUES ('PC', 'C1', 'C1', 'S1', 'D', 'C')",
         Sku("S1", "P1"), Sku("S2", "P1"), Sku("SX", "PX"), Sku("SC", "PC"), Sku("SG", "GONE"),
         "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, REPAIRSEGMENT) VALUES ('RS', 'S')",
         "INSERT INTO PRWARR (WARRID, WARRANTYCODE, DESC_1, DESC_2, VISITCTRLTYPE) VALUES "
         "(5, 'E', 'Gold plan', 'Plan or', 'WEEK')"});
    pw().Exec(
        {"INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID) VALUES "
         "('C1', 'A1', 'E', 'R')",
         "INSERT INTO PWEXTWARR (EXTWARRID, CUSTID, ITEMSKUID, SERIALNUM, WARRID, ITEMODID) "
         "VALUES ('EW1', 'C1', 'S1', 'SN1', 5, 'OD1')"});
  }
  // Stock counts are zero. The values are pasted into the SQL text, so any quote in them must
  // already be doubled.
  static std::string Sku(const std::string& sku, const std::string& product) {
    return "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
           "SALESBOCORP) VALUES ('" +
           sku + "', '" + product + "', 0, 0, 0, 0)";
  }
  /// A repair order of customer C1: id, serial number, repair type, extended warranty, product,
  /// COMPLETED.
  void Order(const std::string& id, const std::string& serial, const std::string& type = "RS",
             const std::string& extWarranty = "", const std::string& product = "",
             const std::string& completed = "") {
    // Unset arguments are inserted as empty strings, not NULL.
    pw().Exec(
        {"INSERT INTO PWREPAIRHEADER (REPAIRHEADERID, CUSTID, BRANCHID, SERIALNUM, "
         "REPAIRTYPE, EXTWARRID, PRODUCTID, COMPLETED) VALUES ('" +
         id + "', 'C1', '01', '" + serial + "', '" + type + "', '" + extWarranty + "', '" +
         product + "', '" + completed + "')"});
  }
  /// A line of a repair order: SKU, quantity, sell price, repair code.
  void Line(const std::string& id, const std::string& order, const std::string& sku, int qty,
            double price = 10, const std::string& code = "") {
    pw().Exec(
        {"INSERT INTO PWREPAIRDETAIL (REPAIRDETID, REPAIRHEADERID, SKUID, LINESTAT, "
         "QORDERED, SELLPRICE, REPAIRCODE, SERIALNUM) VALUES ('" +
         id + "', '" + order + "', '" + sku + "', 'O', " + std::to_string(qty) + ", " +
         std::to_string(price) + ", '" + code + "', 'SN1')"});
  }
  /// A warranty (EW1 unless named), read afresh, with its customer in memory.
  TBoPWEXTWARR* Warranty(const std::string& id = "EW1") {
    // Clearing memory makes every call read fresh rows. The customer is loaded before the warranty
    // because the repair-order lookup finds nothing without it in memory.
    gBORepository.RemoveAllBOFromMemory();
    TBoPWCUSTOMER::getInstance("C1", anfLoadFromDB, afNothing);
    return TBoPWEXTWARR::getInstance(id, anfLoadFromDB, afNothing);
  }
  static std::string Keys(TBOMap* map) {
    std::string keys;
    for (std::size_t i = 0; i < map->count(); ++i) {
      // Takes the first key value of each member, in map order, separated by commas.
      keys += (i ? "," : "") + map->getItem(i)->pk().values.front();
    }
    return keys;
  }
};

TEST_F(Warranties, RepairTypeIsAPeriodicPackageWhenEveryPlanIs) {
  // Plan 99 is linked to RM but has no PRWARR row.
  pr().Exec({"INSERT INTO PRWARR (WARRID, WARRANTYCODE, VISITCTRLTYPE) VALUES (6, 'E', 'WEEKS')",
             "INSERT INTO PRWARR (WARRID, WARRANTYCODE) VALUES (7, 'E')",
             "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID) VALUES ('RV')",
             "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID) VALUES ('RW')",
             "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID) VALUES ('RM')",
             "INSERT INTO PRWARRREPAIRTYPE (WARRID, REPAIRTYPEID) VALUES (5, 'RV')",
             "INSERT INTO PRWARRREPAIRTYPE (WARRID, REPAIRTYPEID) VALUES (6, 'RV')",
             "INSERT INTO PRWARRREPAIRTYPE (WARRID, REPAIRTYPEID) VALUES (5, 'RW')",
             "INSERT INTO PRWARRREPAIRTYPE (WARRID, REPAIRTYPEID) VALUES (7, 'RW')",
             "INSERT INTO PRWARRREPAIRTYPE (WARRID, REPAIRTYPEID) VALUES (7, 'RM')",
             "INSERT INTO PRWARRREPAIRTYPE (WARRID, REPAIRTYPEID) VALUES (99, 'RM')"});
  const auto periodic = [](const char* type) {
    return TBoPRREPAIRTYPE::getInstance(type, anfLoadFromDB, afNothing)->isPeriodicVisitPkg();
  };
  // RV's plans 5 (WEEK) and 6 (WEEKS) are both periodic.
  EXPECT_TRUE(periodic("RV"));
  EXPECT_FALSE(periodic("RW"));  // WEEK and no visit control
  EXPECT_FALSE(periodic("RS"));  // no plan
  // Every plan is read: a missing one raises even after a plan that is not periodic.
  EXPECT_THROW(periodic("RM"), std::exception);
}

TEST_F(Warranties, TermAndCancellation) {
  const TDateTime today = Date();
  struct TCase {
    const char* name;
    double endsOn;  // days from today; 0: unset
    double cancelledOn;
    bool cancelled;
    bool expiredOrCancelled;
  };
  // Dates are whole days from today. An end date of today still runs and yesterday's has expired;
  // a cancellation dated today counts, and one dated tomorrow does not yet.
  const TCase cases[] = {
      {"open", 0, 0, false, false},
      {"ends today", 0.0001, 0, false, false},
      {"ended yesterday", -1, 0, false, true},
      {"cancelled today", 0, 0.0001, true, true},
      {"cancelled tomorrow", 0, 1, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto warranty = NewRow<TBoPWEXTWARR>({"EW9"});
    // 0.0001 only makes the offset non-zero so the field gets set, and trunc then puts the date
    // exactly on today.
    if (c.endsOn != 0) warranty->ENDSON_Field().SetAsDateTime(today + std::trunc(c.endsOn));
    if (c.cancelledOn != 0) {
      warranty->CANCELLEDON_Field().SetAsDateTime(today + std::trunc(c.cancelledOn));
    }
    EXPECT_EQ(warranty->isCancelled(), c.cancelled);
    EXPECT_EQ(warranty->isExpiredOrCancelled(), c.expiredOrCancelled);
  }
}

TEST_F(Warranties, RepairOrdersBySerialOrByWarranty) {
  Order("R1", "SN1");
  Order("R2", "NA", "RS", "EW1");
  Order("R3", "NA");
  Order("R4", "OTHER", "RS", "EW2");
  Order("R5", "", "RS", "EW1");
  // R1 matches by serial SN1, and R2 and R5 match by warranty id. R3, with serial NA, and R4, on
  // another warranty, do not match.
  EXPECT_EQ(Keys(Warranty()->getBorhMap()), "R1,R2,R5");

  // A warranty on an item without serial number ("NA") does not take every "NA" order.
  pw().Exec({"UPDATE PWEXTWARR SET SERIALNUM = 'NA'"});
  // With serial NA, R1 no longer matches and R3's NA is not taken as a match.
  EXPECT_EQ(Keys(Warranty()->getBorhMap()), "R2,R5");

  // Without the customer in memory: nothing, and nothing read to find it.
  gBORepository.RemoveAllBOFromMemory();
  auto* warranty = TBoPWEXTWARR::getInstance("EW1", anfLoadFromDB, afNothing);
  EXPECT_EQ(warranty->getBorhMap()->count(), 0u);
  EXPECT_EQ(warranty->getActiveRds()->count(), 0u);
  EXPECT_EQ(warranty->getTotalOfActiveRds(), 0);
  EXPECT_EQ(TBoPWCUSTOMER::getInstance("C1", anfNothing, afNothing), nullptr);
}

TEST_F(Warranties, ReversalsCancelInPairs) {
  struct TCase {
    std::vector<int> quantities;
    const char* knowledge;  // U unknown, A active, I inactive, per line
    double total;
  };
  // Each negative quantity cancels earlier units of the same SKU. With 1 and -1, both lines are
  // inactive and the total is 0. With 1, 1, -1, the first and third pair off and the second stays
  // active at price 10. With 2 and -1, both stay active and the total is 20 - 10 = 10.
  const TCase cases[] = {
      {{1, -1}, "II", 0},
      {{1, 1, -1}, "IAI", 10},
      {{2, -1}, "AA", 10},
      {{1, 1}, "AA", 20},
  };
  // Lines come in the table's stored order: each case has its own warranty, serial and repair
  // order and nothing is deleted, so no line can land in the room a deleted one left.
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.knowledge);
    const std::string no = std::to_string(++n);
    pw().Exec(
        {"INSERT INTO PWEXTWARR (EXTWARRID, CUSTID, ITEMSKUID, SERIALNUM, WARRID, ITEMODID) "
         "VALUES ('EWR" +
         no + "', 'C1', 'S1', 'SNR" + no + "', 5, 'OD1')"});
    Order("R" + no, "SNR" + no);
    for (std::size_t i = 0; i < c.quantities.size(); ++i) {
      Line("D" + no + "_" + std::to_string(i + 1), "R" + no, "S1", c.quantities[i]);
    }
    TBoPWEXTWARR* warranty = Warranty("EWR" + no);
    EXPECT_DOUBLE_EQ(warranty->getTotalOfActiveRds(), c.total);
    std::string knowledge;
    for (std::size_t i = 0; i < c.quantities.size(); ++i) {
      // tempActiveKnowledge indexes "UAI", so each line reads as U, A or I.
      knowledge += "UAI"[TBoPWREPAIRDETAIL::getInstance("D" + no + "_" + std::to_string(i + 1),
                                                        anfNothing, afNothing)
                             ->tempActiveKnowledge];
    }
    EXPECT_EQ(knowledge, c.knowledge);
  }
}

TEST_F(Warranties, LinesThatAreNeverActive) {
  Order("R1", "SN1");
  Order("R2", "SN1", "", "", "P1");  // a known product's repair
  Order("R3", "SN1", "RS", "", "", "C");
  Line("D1", "R1", "S1", 1, 10, "RC1");  // a repair code
  Line("D2", "R1", "SX", 1);             // an assembly type X product
  Line("D3", "R1", "S2", 1, 25);
  Line("D4", "R1", "S2", 0);  // not effective
  Line("D5", "R2", "S2", 1);
  Line("D6", "R3", "S2", 1);  // cancelled order
  Line("D7", "R1", "GONE", 1);
  TBoPWEXTWARR* warranty = Warranty();
  // Zero-quantity D4 and D6 from cancelled order R3 are left out. R1's lines come before R2's D5.
  EXPECT_EQ(Keys(warranty->getAllRds()), "D1,D2,D3,D7,D5");
  // Only D3 is active: D1 has a repair code, D2 is an assembly-type X product, D7's SKU has no
  // product, and D5's order names a product.
  EXPECT_EQ(Keys(warranty->getActiveRds()), "D3");
  EXPECT_DOUBLE_EQ(warranty->getTotalOfActiveRds(), 25);
  // Lines ruled out before the pairing never get a verdict and stay unknown.
  for (const char* line : {"D1", "D2", "D5", "D7"}) {
    EXPECT_EQ(TBoPWREPAIRDETAIL::getInstance(line, anfNothing, afNothing)->tempActiveKnowledge,
              akUnknown)
        << line;
  }
  // Expired: nothing active, the lines keep what they had.
  pw().Exec({"UPDATE PWEXTWARR SET ENDSON = '2020-01-01'"});
  warranty = Warranty();
  // Once expired, the total is 0, but all five lines are still listed.
  EXPECT_EQ(warranty->getTotalOfActiveRds(), 0);
  EXPECT_EQ(warranty->getAllRds()->count(), 5u);
}

TEST_F(Warranties, KitSerialsWithAQuoteReadOnce) {
  // The doubled quote stores the serial SN'1, so the lookup must quote it correctly and match only
  // that row, not SN1.
  pw().Exec({"UPDATE PWEXTWARR SET SERIALNUM = 'SN''1'"});
  pr().Exec(
      {"INSERT INTO PRKITCSERIAL (PRODUCTID, SERIALNUM, KITC_PRODUCTID, KITC_SERIALNUM) "
       "VALUES ('P1', 'SN''1', 'P2', 'K1')",
       "INSERT INTO PRKITCSERIAL (PRODUCTID, SERIALNUM, KITC_PRODUCTID, KITC_SERIALNUM) "
       "VALUES ('P1', 'SN1', 'P2', 'K2')"});
  TBoPWEXTWARR* warranty = Warranty();
  ASSERT_EQ(warranty->getKitCSerialsMap()->count(), 1u);
  EXPECT_EQ(static_cast<TBoPRKITCSERIAL*>(warranty->getKitCSerialsMap()->getItem(0))
                ->KITC_SERIALNUM_Field()
                .AsString(),
            "K1");
  pr().Exec(
      {"INSERT INTO PRKITCSERIAL (PRODUCTID, SERIALNUM, KITC_PRODUCTID, KITC_SERIALNUM) "
       "VALUES ('P1', 'SN''1', 'P2', 'K3')"});
  // A row added after the first read does not appear, because the kept map is not read again.
  EXPECT_EQ(warranty->getKitCSerialsMap()->count(), 1u);
}

TEST_F(Warranties, PicturesOfTheItemOrdersAndLinesEachOnce) {
  Order("R1", "SN1");
  Line("D1", "R1", "S2", 1);  // same product as the item: its pictures once
  pr().Exec(
      {"INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT) "
       "VALUES ('P3', 'A300', 'C1', 'S1', 'D')",
       Sku("S3", "P3")});
  Line("D2", "R1", "S3", 1);
  const auto picture = [](const char* id, const char* entity, const char* ref,
                          const char* opType = "") {
    return std::string(
               "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, ENTITYTYPE, REFID, OPTYPE) "
               "VALUES ('") +
           id + "', 'f.jpg', '" + entity + "', '" + ref + "', '" + opType + "')";
  };
  pr().Exec({picture("A", "ORDERDETAIL", "OD1"), picture("B", "PRODUCT", "P1"),
             picture("C", "REPAIR", "R1"), picture("D", "PRODUCT", "P3"),
             picture("E", "REPAIR", "R1", "D"), picture("F", "PRODUCT", "PX")});
  TBoPWEXTWARR* warranty = Warranty();
  // A is on order detail OD1, B on the item's product P1, C on order R1, and D on line D2's
  // product P3. P1 is reached through both the item and line D1 but is listed once. E, with OPTYPE
  // D, and F, on the unrelated PX, are left out.
  EXPECT_EQ(Keys(warranty->pictureMap()), "A,B,C,D");
  EXPECT_TRUE(warranty->pictureMapLoaded());
  pr().Exec({picture("G", "ORDERDETAIL", "OD1")});
  EXPECT_EQ(warranty->pictureMap()->count(), 4u);
  // Resetting the loaded flag makes the next call read again, and G then follows A.
  warranty->SetpictureMapLoaded(false);
  EXPECT_EQ(Keys(warranty->pictureMap()), "A,G,B,C,D");

  // An assembly with components shows no product pictures of its own.
  pw().Exec({"UPDATE PWEXTWARR SET ITEMSKUID = 'SC'"});
  pr().Exec({picture("H", "PRODUCT", "PC")});
  // With item SC, PC's own picture H is not shown and product pictures come after the order's
  // picture. B still comes in through line D1's product P1.
  EXPECT_EQ(Keys(Warranty()->pictureMap()), "A,G,C,B,D");
}

TEST_F(Warranties, KeptListsReadAgainOnlyWhenAMemberIsFreed) {
  pr().Exec(
      {"INSERT INTO PRKITCSERIAL (PRODUCTID, SERIALNUM, KITC_PRODUCTID, KITC_SERIALNUM) "
       "VALUES ('P1', 'SN1', 'P2', 'K1')",
       "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, ENTITYTYPE, REFID) VALUES ('A', 'f.jpg', "
       "'ORDERDETAIL', 'OD1')",
       "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, ENTITYTYPE, REFID) VALUES ('B', 'f.jpg', "
       "'PRODUCT', 'P1')"});
  TBoPWEXTWARR* warranty = Warranty();
  const test::TKeptList lists[] = {{"kit serials", [&] { return warranty->getKitCSerialsMap(); }},
                                   {"pictures", [&] { return warranty->pictureMap(); }}};
  // The same check runs over both kept lists.
  for (const test::TKeptList& list : lists) test::ExpectReadAgainOnlyWhenAMemberIsFreed(list);
}

TEST_F(Warranties, MasterSerialOfAnAssemblyWithComponents) {
  const std::pair<const char*, const char*> cases[] = {
      {"SC", "SN1"}, {"S1", ""}, {"SG", ""}, {"NOSKU", ""}, {"", ""}};
  for (const auto& [sku, expected] : cases) {
    SCOPED_TRACE(sku);
    pw().Exec({"UPDATE PWEXTWARR SET ITEMSKUID = '" + std::string(sku) + "'"});
    EXPECT_EQ(Warranty()->getMasterC_OD_sn(), expected);
  }
}

TEST_F(Warranties, SmartDescription) {
  struct TCase {
    const char* sku;
    const char* desc;
    const char* warrId;
    const char* expected;
  };
  // The warranty's own description comes first. Next is the product caption in word case, so GOLD
  // RING shows as "Gold Ring". For an unknown SKU, the SKU and description are joined by " - ",
  // otherwise the plan's first description is used, or a "not in database" text when the plan is
  // null or missing. With no SKU, the plan description is used or "Unspecified SKU".
  const TCase cases[] = {
      {"S1", "Ring of Ann", "5", "Ring of Ann"},
      {"S1", "", "5", "Gold Ring"},
      {"NOSKU", "Watch", "5", "NOSKU - Watch"},
      {"NOSKU", "", "5", "Gold plan"},
      {"NOSKU", "", "NULL", "SKU NOSKU (not in database)."},
      {"NOSKU", "", "8", "SKU NOSKU (not in database)."},
      {"", "Watch", "5", "Gold plan"},
      {"", "Watch", "NULL", "Unspecified SKU"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.expected);
    // warrId is pasted without quotes, so the literal NULL clears the column.
    pw().Exec({"UPDATE PWEXTWARR SET ITEMSKUID = '" + std::string(c.sku) + "', DESC_1 = '" +
               c.desc + "', WARRID = " + c.warrId});
    EXPECT_EQ(Warranty()->getSmartDesc(anfNilIfNotInDb), c.expected);
  }
  // The SKU looked up as the caller asks: a missing one may raise.
  pw().Exec({"UPDATE PWEXTWARR SET ITEMSKUID = 'NOSKU'"});
  EXPECT_THROW(Warranty()->getSmartDesc(anfLoadFromDB), std::exception);
}

TEST_F(Warranties, PlanAndRepairTypes) {
  pr().Exec({"INSERT INTO PRWARRREPAIRTYPE (WARRID, REPAIRTYPEID) VALUES (5, 'RS')"});
  TBoPWEXTWARR* warranty = Warranty();
  // Plan 5 has VISITCTRLTYPE WEEK, so the warranty counts as periodic.
  EXPECT_TRUE(warranty->isPeriodicVisitPkg());
  // Only the rows in memory count.
  EXPECT_FALSE(warranty->isCompatibleWithRepairType("RS"));
  TBoPRWARRREPAIRTYPE::getInstance(5, "RS", anfLoadFromDB, afNothing);
  EXPECT_TRUE(warranty->isCompatibleWithRepairType("RS"));
  EXPECT_FALSE(warranty->isCompatibleWithRepairType("RT"));
  EXPECT_FALSE(warranty->isCompatibleWithRepairType(""));
  // With WARRID cleared, both checks give false instead of raising, while plan 8, which has no
  // row, raises.
  warranty->WARRID_Field().Clear();
  EXPECT_FALSE(warranty->isCompatibleWithRepairType("RS"));
  EXPECT_FALSE(warranty->isPeriodicVisitPkg());
  warranty->WARRID_Field().SetAsInteger(8);
  EXPECT_THROW(warranty->isPeriodicVisitPkg(), std::exception);
}

}  // namespace
}  // namespace kestrune
