// What the rules classes read from detail maps, on pr.fdb and pw.fdb made from the generated
// scripts: an answer stays the same when the repository frees one of the objects it was built
// from (a job dropping what it used), and the database is not changed by reading it again.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "common/date_time.hpp"
#include "common/format_settings.hpp"
#include "support/fake_clock.hpp"
#include "support/order_fixture.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/customers.hpp"
#include "tables/sales/order_lines.hpp"
#include "tables/sales/orders.hpp"
#include "tables/store/ext_warranties.hpp"
#include "tables/store/staff.hpp"

namespace kestrune {
namespace {

/// The map's BOKeys, sorted, comma-separated.
std::string Keys(TBOMap* map) {
  // A set sorts the keys and merges duplicates, so the text does not depend on the map's order:
  // keys WEEK_x and DAY_x give "DAY_x,WEEK_x".
  std::set<std::string> keys;
  for (std::size_t i = 0; i < map->count(); ++i) keys.insert(map->getItem(i)->BOKey());
  std::string text;
  // The comma goes only between keys, so an empty map gives an empty string and one key gives that
  // key alone.
  for (const std::string& key : keys) text += (text.empty() ? "" : ",") + key;
  return text;
}

void Free(TBusinessObject* bo) {
  // A fatal assertion here returns only from Free. A lookup that finds nothing fails the test and
  // skips the removal, while the case's other frees still run.
  ASSERT_NE(bo, nullptr);
  gBORepository.RemoveBO(bo);
}

class FreedMembers : public test::TOrderTest {
 protected:
  void SetUp() override {
    TOrderTest::SetUp();
    // The membership's FROMDATE is the day before Date(), written as yyyy-mm-dd.
    const std::string yesterday = FormatDateTime("yyyy-mm-dd", Date() - 1);
    // Product P1 gets DAY and WEEK through its own rows and MONTH only through its subclass C1/S1.
    // Membership type T1 grants DAY and WEEK. Employees 0012 and 0034 are stored, as are pictures
    // PA (repair R1) and PB (repair R2).
    pr().Exec(
        {"INSERT INTO PRPSUBCLASS (PCLASSID, PSUBCLASSID, TAXCLASSID) VALUES ('C1', 'S1', 'T')",
         "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT) VALUES "
         "('P1', 'P1', 'C1', 'S1', 'D')",
         "INSERT INTO PRRENTALTYPE (RENTALTYPEID) VALUES ('DAY')",
         "INSERT INTO PRRENTALTYPE (RENTALTYPEID) VALUES ('WEEK')",
         "INSERT INTO PRRENTALTYPE (RENTALTYPEID) VALUES ('MONTH')",
         "INSERT INTO PRPRODRENTALTYPE (RENTALTYPEID, PRODUCTID) VALUES ('DAY', 'P1')",
         "INSERT INTO PRPRODRENTALTYPE (RENTALTYPEID, PRODUCTID) VALUES ('WEEK', 'P1')",
         "INSERT INTO PRPSUBCRENTALTYPE (RENTALTYPEID, PCLASSID, PSUBCLASSID) VALUES ('MONTH', "
         "'C1', 'S1')",
         "INSERT INTO PRMEMBERSHIPTYPE (MEMBERSHIPTYPEID, SKUID) VALUES ('T1', 'S')",
         "INSERT INTO PRMEMBERSHIPRENTALTYPE (MEMBERSHIPTYPEID, RENTALTYPEID) VALUES ('T1', "
         "'DAY')",
         "INSERT INTO PRMEMBERSHIPRENTALTYPE (MEMBERSHIPTYPEID, RENTALTYPEID) VALUES ('T1', "
         "'WEEK')",
         "INSERT INTO PREMPLOYEE (EMPLOYEEID, FIRSTNAME, LASTNAME, ADMINDEPTID, BRANCHID, "
         "EMPSTATUSID) VALUES ('0012', 'Ann', 'Roy', 'A', '01', 'AC')",
         "INSERT INTO PREMPLOYEE (EMPLOYEEID, FIRSTNAME, LASTNAME, ADMINDEPTID, BRANCHID, "
         "EMPSTATUSID) VALUES ('0034', 'Bob', 'Lee', 'A', '01', 'AC')",
         "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, ENTITYTYPE, REFID) VALUES ('PA', "
         "'a.jpg', 'REPAIR', 'R1')",
         "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, ENTITYTYPE, REFID) VALUES ('PB', "
         "'b.jpg', 'REPAIR', 'R2')"});
    // Order line L1, sold by 0012, is the line that the split rows in pw point to.
    Line("L1", "QTY, SELLPRICE, SALESREPEMPLID", "1, 10, '0012'");
    // Customer C1 holds loyalty cards for programs A and B and membership M1 of type T1. L1 is
    // split 60/40 between 0012 and 0034. R1 and R2 are both C1's repairs, but only R2 names
    // warranty EW1. R1 has lines D1 and D2, and R2 has D3.
    pw().Exec(
        {"INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID) VALUES ('C1', "
         "'A1', 'E', 'R')",
         "INSERT INTO PWCUSTLOYALTY (CARDNUMBER, CUSTID, REWARDPROGRAMID) VALUES ('111', 'C1', "
         "'A')",
         "INSERT INTO PWCUSTLOYALTY (CARDNUMBER, CUSTID, REWARDPROGRAMID) VALUES ('222', 'C1', "
         "'B')",
         "INSERT INTO PWMEMBERSHIP (MEMBERSHIPID, CUSTID, MEMBERSHIPTYPEID, FROMDATE) VALUES "
         "('M1', 'C1', 'T1', '" +
             yesterday + "')",
         "INSERT INTO PWODSPLITREP (ORDERDETAILID, EMPLOYEEID, PERCENTAGE) VALUES ('L1', '0012', "
         "60)",
         "INSERT INTO PWODSPLITREP (ORDERDETAILID, EMPLOYEEID, PERCENTAGE) VALUES ('L1', '0034', "
         "40)",
         "INSERT INTO PWEXTWARR (EXTWARRID, CUSTID, SERIALNUM, ITEMODID) VALUES ('EW1', 'C1', "
         "'SN1', 'OD1')",
         "INSERT INTO PWREPAIRHEADER (REPAIRHEADERID, CUSTID, BRANCHID, SERIALNUM) VALUES ('R1', "
         "'C1', '01', 'SN1')",
         "INSERT INTO PWREPAIRHEADER (REPAIRHEADERID, CUSTID, BRANCHID, SERIALNUM, EXTWARRID) "
         "VALUES ('R2', 'C1', '01', 'NA', 'EW1')",
         RepairLine("D1", "R1"), RepairLine("D2", "R1"), RepairLine("D3", "R2")});
  }
  /// A repair line of an order, with a repair code (so no pictures of its SKU are shown).
  static std::string RepairLine(const std::string& id, const std::string& order) {
    // Every repair line is SKU S1, status 'O', quantity 1; only the line id and the repair header
    // differ.
    return "INSERT INTO PWREPAIRDETAIL (REPAIRDETID, REPAIRHEADERID, SKUID, LINESTAT, QORDERED, "
           "REPAIRCODE) VALUES ('" +
           id + "', '" + order + "', 'S1', 'O', 1, 'RC')";
  }
  /// The row count of every table the cases read, in both databases.
  std::string Counts() {
    // The counts before and after a case are compared as one string of table=count pairs.
    std::string counts;
    for (const char* table :
         {"PRPRODRENTALTYPE", "PRRENTALTYPE", "PRMEMBERSHIPRENTALTYPE", "PREMPLOYEE", "PICTURE"}) {
      // This takes the single COUNT(*) value; at throws if the query gives no row.
      counts += std::string(table) + "=" +
                pr().Rows(std::string("SELECT COUNT(*) FROM ") + table).at(0) + " ";
    }
    for (const char* table : {"PWCUSTLOYALTY", "PWMEMBERSHIP", "PWORDERDETAIL", "PWODSPLITREP",
                              "PWREPAIRHEADER", "PWREPAIRDETAIL"}) {
      counts += std::string(table) + "=" +
                pw().Rows(std::string("SELECT COUNT(*) FROM ") + table).at(0) + " ";
    }
    return counts;
  }
  static TBoPWCUSTOMER* Customer() {
    return TBoPWCUSTOMER::getInstance("C1", anfLoadFromDB, afNothing);
  }
  static TBoPWORDER* Order() { return TBoPWORDER::getInstance("O1", anfLoadFromDB, afNothing); }
  /// The warranty, its customer in memory as the warranty's repair orders need it.
  static TBoPWEXTWARR* Warranty() {
    Customer();
    return TBoPWEXTWARR::getInstance("EW1", anfLoadFromDB, afNothing);
  }
};

TEST_F(FreedMembers, AnswersStayTheSameAndNothingIsWritten) {
  // The clock is fixed at noon today for every case's reads and frees.
  test::FakeClock clock(test::TodayAt(12));
  struct TCase {
    const char* name;
    std::function<std::string()> read;
    std::function<void()> free;
    /// The answer before and after the free.
    const char* answer;
  };
  const TCase cases[] = {
      {"product rental types",
       [] {
         // The answer holds DAY and WEEK; MONTH, reached only through the subclass, is not in it.
         return Keys(TBoPRPRODUCT::getInstance("P1", anfLoadFromDB, afNothing)->getRentalTypes());
       },
       // A job drops the product rental types and the type DAY.
       [] {
         // Free fails the case when an anfNothing lookup gives null, so each free here must find
         // an object after the first read.
         gBORepository.RemoveFromMemoryAllBOForTable("PRPRODRENTALTYPE");
         Free(TBoPRRENTALTYPE::getInstance("DAY", anfNothing, afNothing));
       },
       "DAY_PRRENTALTYPE_BO_PR,WEEK_PRRENTALTYPE_BO_PR"},
      {"customer reward programs",
       [] {
         // Card 222 is program B's only card, yet after it is freed B must still read Y.
         return std::string("A=") + (Customer()->HasActiveRewardProgram("A") ? "Y" : "N") +
                " B=" + (Customer()->HasActiveRewardProgram("B") ? "Y" : "N");
       },
       [] { Free(TBoPWCUSTLOYALTY::getInstance("222", anfNothing, afNothing)); }, "A=Y B=Y"},
      {"order's effective lines",
       [] { return std::string(Order()->isEmptyTransaction() ? "empty" : "not empty"); },
       [] { Free(TBOPWOrderDetail::getInstance("L1", anfNothing, afNothing)); }, "not empty"},
      {"warranty's repair orders", [] { return Keys(Warranty()->getBorhMap()); },
       [] { Free(TBoPWREPAIRHEADER::getInstance("R1", anfNothing, afNothing)); },
       "R1_PWREPAIRHEADER_BO_PW,R2_PWREPAIRHEADER_BO_PW"},
      {"warranty's repair lines", [] { return Keys(Warranty()->getAllRds()); },
       [] { Free(TBoPWREPAIRDETAIL::getInstance("D1", anfNothing, afNothing)); },
       "D1_PWREPAIRDETAIL_BO_PW,D2_PWREPAIRDETAIL_BO_PW,D3_PWREPAIRDETAIL_BO_PW"},
      {"warranty's pictures", [] { return Keys(Warranty()->pictureMap()); },
       [] {
         // Picture PA hangs on repair R1 and PB on R2; freeing R1 and PB must leave both pictures
         // in the answer.
         Free(TBoPWREPAIRHEADER::getInstance("R1", anfNothing, afNothing));
         Free(TBoPICTURE::getInstance("PB", anfNothing, afNothing));
       },
       "PA_PICTURE_BO_PR,PB_PICTURE_BO_PR"},
      {"rental types granted by memberships",
       [] {
         // The call fills this local map, and the answer is its keys: DAY and WEEK from type T1.
         TBOMap granted(false, true);
         Customer()->FillMapWithRentalTypesGrantedByMembershipMap(nullptr, &granted);
         return Keys(&granted);
       },
       [] { Free(TBoPRMEMBERSHIPRENTALTYPE::getInstance("T1", "DAY", anfNothing, afNothing)); },
       "DAY_PRRENTALTYPE_BO_PR,WEEK_PRRENTALTYPE_BO_PR"},
      {"line's sales-rep names",
       [] {
         // The split as a sales screen read it once; the names come from what memory holds.
         auto* line = TBOPWOrderDetail::getInstance("L1", anfLoadFromDB, afNothing);
         // The default form is called only when the first form gives no map, so either way the
         // split is in memory before the names are read.
         if (line->PWODSPLITREP_Map("", false, true, true) == nullptr) line->PWODSPLITREP_Map();
         // The answer lists 0012 and 0034, the two split employees, and must keep 0034 after its
         // split row is freed.
         return line->getSalesRepShortNamesCsv("I");
       },
       [] { Free(TBoPWODSPLITREP::getInstance("L1", "0034", anfNothing, afNothing)); },
       "0012, 0034"},
      {"order's sales representatives",
       [] {
         // The expected map holds both split employees, 0012 and 0034; freeing employee 0012 must
         // not drop it.
         Order()->TryToRebuildTempSalesRepsMapIfNecessary(false);
         return Keys(&Order()->tempSalesRepsMap);
       },
       [] { Free(TBoPREMPLOYEE::getInstance("0012", anfNothing, afNothing)); },
       "0012_PREMPLOYEE_BO_PR,0034_PREMPLOYEE_BO_PR"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Memory is emptied for each case, so each first read loads from the databases and no case
    // sees another case's frees.
    gBORepository.RemoveAllBOFromMemory();
    // ASSERT stops the whole test if the first read is wrong, since the later steps would then
    // check nothing.
    ASSERT_EQ(c.read(), c.answer);
    // Counts are taken after the first read, so the comparison covers only the free and the second
    // read.
    const std::string stored = Counts();
    c.free();
    // EXPECT keeps the loop going, so a failing case does not hide the cases after it.
    EXPECT_EQ(c.read(), c.answer);
    EXPECT_EQ(Counts(), stored);
  }
}

}  // namespace
}  // namespace kestrune
