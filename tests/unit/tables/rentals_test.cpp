// Rentals and memberships priced by today's pricing rows, on pr.fdb and pw.fdb made from the
// generated scripts.
#include "tables/sales/rentals.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {
namespace {

// Each test seeds pr.fdb with products, SKUs and pricing, and pw.fdb with the rentals or
// memberships that read them, then loads the business objects by key with anfLoadFromDB.
class Rentals : public test::TStoreDatabasesTest {
 protected:
  /// Product and SKU `id`, priced `price` today in zone "00" unless price is empty.
  void Priced(const std::string& id, const std::string& price) {
    // The product and its SKU share the id, so a rental or membership can name either one by the
    // same value.
    pr().Exec(
        {"INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT) "
         "VALUES ('" +
             id + "', '" + id + "', 'C', 'S', 'D')",
         "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
         "SALESBOCORP) VALUES ('" +
             id + "', '" + id + "', 0, 0, 0, 0)"});
    // An empty price leaves the SKU with no PRPRICING row, which the late-fee case and the
    // missing-pricing membership case rely on.
    if (price.empty()) return;
    // The row runs from yesterday to tomorrow, so it is in effect on whatever day the test runs;
    // zone '00' matches the "00" the tests pass to the pricing calls.
    pr().Exec(
        {"INSERT INTO PRPRICING (PRICINGID, PRODUCTID, EFDATESTART, EFDATEENDS, PKPRICE1, "
         "PRICECHANGECODE, PRICEZONEID) VALUES ('" +
         id + "', '" + id + "', CURRENT_DATE - 1, CURRENT_DATE + 1, " + price + ", 'R', '00')"});
  }
  // Rental `id` for customer C1 at branch 01, whose product and SKU are both `sku` and whose
  // return damage code is `damage`. The code may be empty or name no PRDAMAGECODE row.
  void Rental(const std::string& id, const std::string& sku, const std::string& damage) {
    pw().Exec(
        {"INSERT INTO PWRENTALDETAIL (RENTALDETAILID, CUSTID, BRANCHID, PRODUCTID, SKUID, "
         "RETURNEDDAMAGECODE) VALUES ('" +
         id + "', 'C1', '01', '" + sku + "', '" + sku + "', '" + damage + "')"});
  }
};

// The rental is priced at R1's 19.99, and each case reads the fee from the PRDAMAGECODE row of its
// code.
TEST_F(Rentals, DamageFee) {
  Priced("R1", "19.99");
  pr().Exec({"INSERT INTO PRDAMAGECODE (DAMAGECODE, FEEPCT, FEEDOLS) VALUES ('P15', 15, 0)",
             "INSERT INTO PRDAMAGECODE (DAMAGECODE, FEEPCT, FEEDOLS) VALUES ('P10', 10, 25)",
             "INSERT INTO PRDAMAGECODE (DAMAGECODE, FEEPCT, FEEDOLS) VALUES ('D25', 0, 25)",
             "INSERT INTO PRDAMAGECODE (DAMAGECODE, FEEPCT, FEEDOLS) VALUES ('NONE', 0, 0)"});
  struct TCase {
    const char* code;
    double fee;
  };
  // Worked fees on 19.99. P15 is 15% = 2.9985, expected as 3.00. P10 has both 10% and 25 dollars
  // and expects 2.00 (1.999 rounded), so the percentage is used over the dollar amount. D25 has no
  // percentage and gives its 25 dollars. NONE and an empty code give 0.
  const TCase cases[] = {{"P15", 3.00}, {"P10", 2.00}, {"D25", 25}, {"NONE", 0}, {"", 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.code);
    // Each case gets its own rental id, "X" plus the code, so the empty code still has a distinct
    // key "X".
    Rental(std::string("X") + c.code, "R1", c.code);
    auto* rental =
        TBoPWRENTALDETAIL::getInstance(std::string("X") + c.code, anfLoadFromDB, afNothing);
    EXPECT_DOUBLE_EQ(rental->getDamageFee("00", "00", zpCust), c.fee);
  }
  // GONE names no damage-code row. The fee lookup throws, while the return-condition text still
  // shows the code.
  Rental("GONE", "R1", "GONE");
  EXPECT_THROW(TBoPWRENTALDETAIL::getInstance("GONE", anfLoadFromDB, afNothing)
                   ->getDamageFee("00", "00", zpCust),
               EBONotFoundInDB);
  EXPECT_EQ(TBoPWRENTALDETAIL::getInstance("GONE", anfLoadFromDB, afNothing)
                ->getStrValue("VAL_RD_RETURN_CONDITION"),
            "Code GONE");
}

TEST_F(Rentals, LateFeeCappedByTheRentalType) {
  // R1 exists with no pricing, so the late fee comes only from the rental type.
  Priced("R1", "");
  pr().Exec(
      {"INSERT INTO PRRENTALTYPE (RENTALTYPEID, LATEFEEPERDAY, MAXDAYS) VALUES ('RT', 2.5, "
       "5)"});
  struct TCase {
    int daysLate;
    int graceDays;
    const char* text;
  };
  // At 2.50 a day and at most 5 days: 3 days late gives 3 × 2.50 = 7.50. 8 days are capped to 5,
  // giving 12.50. With one grace day the capped 5 drops to 4, giving 10.00, so grace comes off
  // after the cap. A rental that is not late gives empty text.
  const TCase cases[] = {{3, 0, "3 d @ 2.50/d = 7.50"},
                         {8, 0, "5 d @ 2.50/d = 12.50"},
                         {8, 1, "4 d @ 2.50/d = 10.00"},
                         {0, 0, ""}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The id joins days late and grace days, e.g. "L80" and "L81", so the two 8-day cases stay
    // distinct.
    const std::string id = "L" + std::to_string(c.daysLate) + std::to_string(c.graceDays);
    pw().Exec(
        {"INSERT INTO PWRENTALDETAIL (RENTALDETAILID, CUSTID, BRANCHID, PRODUCTID, SKUID, "
         "RENTALTYPEID, RENTALDUEDATE) VALUES ('" +
         id +
         "', 'C1', '01', 'R1', 'R1', 'RT', "
         "CURRENT_DATE - " +
         std::to_string(c.daysLate) + ")"});
    auto* rental = TBoPWRENTALDETAIL::getInstance(id, anfLoadFromDB, afNothing);
    // Grace days are set on the loaded object, not in the database, before the text is read.
    rental->tempGraceDays = c.graceDays;
    EXPECT_EQ(rental->getStrValue("VAL_LATE_FEE"), c.text);
  }
}

TEST_F(Rentals, MembershipPrices) {
  // Three SKUs: one priced at zero, one at five, and one with no pricing row.
  Priced("FREE", "0");
  Priced("FIVE", "5");
  Priced("NOPR", "");
  // GOLD has an empty SKU and is checked at the end; each other type points at the SKU of the same
  // suffix.
  pr().Exec({"INSERT INTO PRMEMBERSHIPTYPE (MEMBERSHIPTYPEID, SKUID) VALUES ('GOLD', '')",
             "INSERT INTO PRMEMBERSHIPTYPE (MEMBERSHIPTYPEID, SKUID) VALUES ('MFREE', 'FREE')",
             "INSERT INTO PRMEMBERSHIPTYPE (MEMBERSHIPTYPEID, SKUID) VALUES ('MFIVE', 'FIVE')",
             "INSERT INTO PRMEMBERSHIPTYPE (MEMBERSHIPTYPEID, SKUID) VALUES ('MNOPR', 'NOPR')"});
  struct TCase {
    const char* type;
    const char* scanText;
    bool free;
  };
  // A zero price reads "0.00" and makes the membership free. A price of 5 is not free. A SKU
  // without pricing gives the message and is not free.
  const TCase cases[] = {{"MFREE", "0.00", true},
                         {"MFIVE", "5.00", false},
                         {"MNOPR", "No pricing found for membership type MNOPR.", false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(TBoPRMEMBERSHIPTYPE::getInstance(c.type, anfLoadFromDB, afNothing)
                  ->getStrValue("VAL_MSCANPRICE"),
              c.scanText);
    // The membership id reuses the type id, giving one PWMEMBERSHIP row per case for customer C1.
    pw().Exec({std::string("INSERT INTO PWMEMBERSHIP (MEMBERSHIPID, CUSTID, MEMBERSHIPTYPEID) "
                           "VALUES ('") +
               c.type + "', 'C1', '" + c.type + "')"});
    EXPECT_EQ(TBoPWMEMBERSHIP::getInstance(c.type, anfLoadFromDB, afNothing)
                  ->isFreeMembership("00", "00"),
              c.free);
  }
  EXPECT_EQ(TBoPRMEMBERSHIPTYPE::getInstance("GOLD", anfLoadFromDB, afNothing)
                ->getStrValue("VAL_MSCANPRICE"),
            "Missing SKU ID on MembershipType GOLD");
}

TEST_F(Rentals, DescriptionLines) {
  pr().Exec(
      {"INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, CAPTION_1, PCLASSID, PSUBCLASSID, "
       "DEPT) VALUES ('P1', 'SB1', 'Snowboard', 'C', 'S', 'D')",
       "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, CAPTION_1, PCLASSID, PSUBCLASSID, "
       "DEPT) VALUES ('P2', 'X7', 'Board X7', 'C', 'S', 'D')",
       "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, CAPTION_1, PCLASSID, PSUBCLASSID, "
       "DEPT) VALUES ('P3', 'PK', 'Kayak', 'C', 'S', 'D')"});
  for (const char* sku : {"'SB1-01', 'P1'", "'X7-1', 'P2'", "'K5', 'P3'"})
    pr().Exec({std::string("INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, "
                           "RESERVEDCORP, SALESBOCORP) VALUES (") +
               sku + ", 0, 0, 0, 0)"});
  struct TCase {
    const char* id;
    const char* sku;
    const char* serial;
    const char* line1;
    const char* line2;
    const char* full;
  };
  const TCase cases[] = {
      // The product code joins unless the description holds it; the SKU and serial join unless
      // the line already holds them.
      {"RD1", "SB1-01", "", "Snowboard", "RD1 - SB1 - SB1-01", "Snowboard - RD1 - SB1 - SB1-01"},
      {"RD2", "X7-1", "SN9", "Board X7", "RD2 - X7-1 - SN9", "Board X7 - RD2 - X7-1 - SN9"},
      {"RK5", "K5", "RK5", "Kayak", "RK5 - PK", "Kayak - RK5 - PK"},
      {"RD4", "NOPE", "", "SKU NOPE", "", "SKU NOPE"},
      {"RD5", "", "", "", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.id);
    pw().Exec({std::string("INSERT INTO PWRENTALDETAIL (RENTALDETAILID, CUSTID, BRANCHID, "
                           "PRODUCTID, SKUID, RENTALSERIALNUM) VALUES ('") +
               c.id + "', 'C1', '01', 'P1', '" + c.sku + "', '" + c.serial + "')"});
    auto* rental = TBoPWRENTALDETAIL::getInstance(c.id, anfLoadFromDB, afNothing);
    EXPECT_EQ(rental->getStrValue("VAL_RD_LINE1"), c.line1);
    EXPECT_EQ(rental->getStrValue("VAL_RD_LINE2"), c.line2);
    EXPECT_EQ(rental->getStrValue("VAL_RD_FULLDESC"), c.full);
  }
}

}  // namespace
}  // namespace kestrune
