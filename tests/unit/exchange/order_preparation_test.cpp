// Orders made ready for the upload, on throw-away store and reference databases: totals, the rows
// an invoiced order sends again, the completion of a line and the statistics rows.
#include "exchange/order_preparation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "support/fake_clock.hpp"
#include "support/order_fixture.hpp"
#include "tables/generated/store_tables.hpp"
#include "tables/sales/order_lines.hpp"
#include "tables/sales/orders.hpp"

namespace kestrune::test {
namespace {

using Statements = std::vector<std::string>;

// Fixture over the throw-away store and reference databases; O1 and the other rows it loads are
// shared by every case, so each case clears or restores what it changes.
class OrderPreparation : public TOrderTest {
 protected:
  std::string PwValue(const std::string& sql) {
    const auto rows = pw().Rows(sql);
    return rows.empty() ? "<none>" : rows.front();
  }
};

/// A line of O1 with its quantity, price and marker ("null" for none).
std::string line(const std::string& id, int qty, const std::string& price,
                 const std::string& opType = "'U'") {
  // The price and marker are pasted in as SQL text, so a price such as "0.335" reaches the
  // database exactly, and the marker can be null, '' or a quoted letter.
  return "INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, QTY, SELLPRICE, OPTYPE, "
         "DISCOUNTTYPEID, CREATIONBRANCHID, CASHZID) VALUES ('" +
         id + "', 'O1', " + std::to_string(qty) + ", " + price + ", " + opType +
         ", 'N', '01', 'Z1')";
}
// The amount is SQL text like the line's price, so fractions such as 9.975 are stored without
// passing through a double; the marker is null unless given.
std::string tax(const std::string& lineId, const std::string& taxId, int applyOrder,
                const std::string& amount, const std::string& opType = "null") {
  return "INSERT INTO PWORDERDETAILTAXES (ORDERDETAILID, TAXID, APPLYORDER, TAXAMOUNT, OPTYPE) "
         "VALUES ('" +
         lineId + "', '" + taxId + "', " + std::to_string(applyOrder) + ", " + amount + ", " +
         opType + ")";
}

// Every payment is in CAD at an exchange rate of 1, so `amount` is also its value in the order's
// totals.
std::string payment(const std::string& id, const std::string& type, int amount) {
  return "INSERT INTO PWPAYMENT (PAYMENTID, PAYMENTTYPEID, CURRENCYID, AMOUNTPAID, CASHZID, "
         "EXCHRATE, ORDERID) VALUES ('" +
         id + "', '" + type + "', 'CAD', " + std::to_string(amount) + ", 'Z1', 1, 'O1')";
}

// One order O1 built from `rows`, with the totals expected for `invoiceId`; an empty id asks for
// the whole order.
struct TotalsCase {
  const char* name;
  Statements rows;
  const char* invoiceId;
  // Amounts in hundredths: total, subtotal, tax1, tax2, tax3, tax total, delivery, paid.
  std::array<long, 8> cents;
};

// Case 1 traced: 100 + 5.00 + 9.98 (9.975 rounded half up) = 114.98 total, the tax total is 14.98,
// and the subtotal expected is 114.98 − 14.98 − 10.00 delivery = 90.00.
TEST_F(OrderPreparation, TotalsInExactCents) {
  const std::vector<TotalsCase> cases = {
      {"delivery slip of 10.00, line of 100.00 taxed 5.00 and 9.975",
       {line("L1", 1, "100"), tax("L1", "T1", 1, "5"), tax("L1", "T2", 2, "9.975"),
        "INSERT INTO PWINVDELSLIP (INVDELID, ORDERID, SHIPPINGCHARGES, EXPEDITEAMOUNT, "
        "USREXPEDITEAMOUNT, OVERSIZEAMOUNT) VALUES (1, 'O1', 10, 0, 0, 0)"},
       "",
       {11498, 9000, 500, 998, 0, 1498, 1000, 0}},
      {"tax rows stored out of their application order",
       {line("L1", 1, "100"), tax("L1", "T9", 3, "1"), tax("L1", "T2", 2, "9.975"),
        tax("L1", "T1", 1, "5")},
       "",
       {11598, 10000, 500, 998, 100, 1598, 0, 0}},
      {"lines and taxes without marker count, deleted ones do not",
       {line("L1", 2, "10", "null"), line("L2", 5, "100", "'D'"), line("L3", 1, "1", "''"),
        tax("L1", "T1", 1, "1.5"), tax("L1", "T2", 2, "3", "'D'"), tax("L2", "T1", 1, "25", "'D'")},
       "",
       {2250, 2100, 150, 0, 0, 150, 0, 0}},
      {"line amounts and tax sums round halves away from zero",
       {line("L1", 3, "0.335"), line("L2", -1, "0.335"), tax("L1", "T1", 1, "0.125"),
        tax("L2", "T1", 1, "0.0049")},
       "",
       {80, 67, 13, 0, 0, 13, 0, 0}},
      {"a line amount and a tax sum are rounded once, from their exact values",
       {line("L1", 10, "1.23449"), tax("L1", "T1", 1, "0.00495")},
       "",
       {1234, 1234, 0, 0, 0, 0, 0, 0}},
      {"paid without deposits and CAC; slip columns left null count as 0",
       {line("L1", 1, "50"),
        "INSERT INTO PWINVDELSLIP (INVDELID, ORDERID, SHIPPINGCHARGES) VALUES (1, 'O1', 4)",
        payment("P1", "CA", 30), payment("P2", "DEP", 7), payment("P3", "CAC", 9)},
       "",
       {5000, 4600, 0, 0, 0, 0, 400, 3000}},
      {"an invoice of its own lines",
       {line("L1", 1, "10"), line("L2", 1, "20"),
        "UPDATE PWORDERDETAIL SET INVOICEID = 'I1' "
        "WHERE ORDERDETAILID = 'L2'"},
       "I1",
       {2000, 2000, 0, 0, 0, 0, 0, 0}},
      {"the one invoice of an order without invoiced line: the whole order",
       {line("L1", 1, "10"), line("L2", 1, "20"),
        "INSERT INTO PWINVOICE (INVOICEID, CASHZID, ORDERID) VALUES ('I1', 'Z1', 'O1')"},
       "I1",
       {3000, 3000, 0, 0, 0, 0, 0, 0}},
  };
  // Cases 4 to 6: 3 × 0.335 = 1.005 gives 1.01 and −0.335 gives −0.34, 0.67 in all; 10 × 1.23449 =
  // 12.3449 gives 12.34, where rounding first to three places would give 12.35; only the CA
  // payment of 30 counts as paid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the order's lines, taxes, slips, payments and invoices, since the previous case's
    // rows would otherwise add to this one's totals.
    pw().Exec({"DELETE FROM PWORDERDETAIL", "DELETE FROM PWORDERDETAILTAXES",
               "DELETE FROM PWINVDELSLIP", "DELETE FROM PWPAYMENT", "DELETE FROM PWINVOICE"});
    pw().Exec(c.rows);
    // With "I1", case 7 counts only line L2 (20.00), while case 8, where no line carries I1,
    // counts both lines (30.00).
    const TOrderTotals t = ComputeOrderTotals("O1", c.invoiceId);
    const std::array<TCurrency, 8> got{t.total,    t.subtotal,        t.tax1,      t.tax2, t.tax3,
                                       t.taxTotal, t.deliveryCharges, t.amountPaid};
    // The expected values are in hundredths and TCurrency holds four decimals, so each is
    // multiplied by 100; the index in the message says which of the eight amounts differs.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.cents[i] * 100) << i;
    // In every case the extra charges equal the delivery charges.
    EXPECT_EQ(t.extraCharges, t.deliveryCharges);
  }
}

// TCurrency is a count of ten-thousandths: 9.975 is 99750, and −0.00005 rounds away from zero to
// −1 rather than to 0.
TEST_F(OrderPreparation, CurrencyHoldsFourDecimals) {
  EXPECT_EQ(CurrencyOf(9.975), 99750);
  EXPECT_EQ(CurrencyOf(-0.00005), -1);
  EXPECT_DOUBLE_EQ(CurrencyToDouble(1149800), 114.98);
}

// The order's invoice id decides whether its rows are marked "U" to be sent again: 'I1' and 'NA'
// mark them, 'N/A' and null leave them.
TEST_F(OrderPreparation, InvoicedOrdersAreSentWhole) {
  struct Case {
    const char* invoiceId;
    bool marked;
  };
  // Each id is pasted into SQL as it stands, quotes included, so null sets a real null.
  for (const Case& c :
       {Case{"'I1'", true}, Case{"'NA'", true}, Case{"'N/A'", false}, Case{"null", false}}) {
    SCOPED_TRACE(c.invoiceId);
    // Rebuilds the order's rows from scratch for each id, leaving every marker null except L2's
    // 'D' and the non-listed product's ''.
    pw().Exec(
        {"DELETE FROM PWORDERDETAIL", "DELETE FROM PWORDERDETAILTAXES", "DELETE FROM PWODSPLITREP",
         "DELETE FROM PWNONLISTEDPROD", "DELETE FROM PWINVOICE", "DELETE FROM PWINVOICETAXES",
         "DELETE FROM PWPAYMENT", "DELETE FROM PWINVDELSLIP",
         std::string("UPDATE PWORDER SET OPTYPE = 'U', INVOICEID = ") + c.invoiceId,
         line("L1", 1, "10", "null"), line("L2", 1, "10", "'D'"), tax("L1", "T1", 1, "1"),
         "INSERT INTO PWODSPLITREP (ORDERDETAILID, EMPLOYEEID, PERCENTAGE) VALUES ('L1', "
         "'E1', 100)",
         "INSERT INTO PWNONLISTEDPROD (ORDERDETAILID, PRODUCTID, OPTYPE) VALUES ('L1', 'P1', '')",
         "INSERT INTO PWINVOICE (INVOICEID, CASHZID, ORDERID) VALUES ('I1', 'Z1', 'O1')",
         "INSERT INTO PWINVOICETAXES (INVOICEID, TAXID, CASHZID, OPTYPE) VALUES ('I1', 'T1', 'Z1', "
         "null)",
         payment("P1", "CA", 30), "INSERT INTO PWINVDELSLIP (INVDELID, ORDERID) VALUES (1, 'O1')",
         // Another order's rows are left alone.
         "INSERT INTO PWINVDELSLIP (INVDELID, ORDERID) VALUES (2, 'O2')"});
    // Marks the rows in place in the store database; the checks below read them back with SQL.
    MarkInvoicedOrdersForResend();
    const std::string expected = c.marked ? "U" : "<null>";
    // Each of these tables holds one row for O1, so PwValue reads that row's marker.
    for (const char* table :
         {"PWORDERDETAILTAXES", "PWODSPLITREP", "PWINVOICE", "PWINVOICETAXES", "PWPAYMENT"})
      EXPECT_EQ(PwValue(std::string("SELECT TRIM(OPTYPE) FROM ") + table), expected) << table;
    // Unmarked, the non-listed product keeps the '' it was inserted with.
    EXPECT_EQ(PwValue("SELECT OPTYPE FROM PWNONLISTEDPROD"), c.marked ? "U" : "");
    EXPECT_EQ(PwValue("SELECT OPTYPE FROM PWORDERDETAIL WHERE ORDERDETAILID = 'L1'"), expected);
    // The deleted line keeps 'D' in every case, so a resend never revives it.
    EXPECT_EQ(PwValue("SELECT OPTYPE FROM PWORDERDETAIL WHERE ORDERDETAILID = 'L2'"), "D");
    EXPECT_EQ(PwValue("SELECT OPTYPE FROM PWINVDELSLIP WHERE INVDELID = 1"), expected);
    // The slip of order O2 stays unmarked, so marking is limited to the invoiced order.
    EXPECT_EQ(PwValue("SELECT OPTYPE FROM PWINVDELSLIP WHERE INVDELID = 2"), "<null>");
  }
}

/// Reference rows of SKU S1: product P1 of subclass C1/S1 (tax class "T"), dim1 element E1 of
/// tax class "X", dim2 element E2 of tax class "Z", branch 02 in tax zone QC.
class LinePreparation : public OrderPreparation {
 protected:
  // Loads the reference chain SKU → product → subclass → tax class → zone definition, plus the
  // elements' own tax classes, which the tax tests switch on and off.
  void SetUp() override {
    OrderPreparation::SetUp();
    // Only class T has a definition for zone QC at first, so any other class found must get its
    // definition from a case's own rows.
    pr().Exec(
        {"INSERT INTO PRPSUBCLASS (PCLASSID, PSUBCLASSID, TAXCLASSID, ELETAXCLOVERRIDE) "
         "VALUES ('C1', 'S1', 'T', 'N')",
         "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT) "
         "VALUES ('P1', 'P1', 'C1', 'S1', 1)",
         "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
         "SALESBOCORP) VALUES ('S1', 'P1', 0, 0, 0, 0)",
         "INSERT INTO PRSCARACTVALUE (SKUID, PRODUCTID, SCARACTID, ORDERINDEX, SELEMID) "
         "VALUES ('S1', 'P1', 1, 1, 'E1')",
         "INSERT INTO PRSCARACTVALUE (SKUID, PRODUCTID, SCARACTID, ORDERINDEX, SELEMID) "
         "VALUES ('S1', 'P1', 2, 2, 'E2')",
         "INSERT INTO PRELEM (ELEMID, ELECLASS, TAXCLASSID) VALUES ('E1', 'K', 'X')",
         "INSERT INTO PRELEM (ELEMID, ELECLASS, TAXCLASSID) VALUES ('E2', 'K', 'Z')",
         "INSERT INTO PRSALESBRANCH (BRANCHID, PRICEZONEID, CURRENCYID, TAXZONEID) VALUES "
         "('02', 'P', 'CAD', 'QC')",
         "INSERT INTO PRTAXCLASSDEFBYZONE (TAXCLASSID, CUSTTAXZONEID, BRANCHTAXZONEID, "
         "TAXDEFID) VALUES ('T', 'QC', 'QC', 'DT')"});
    // An invoiced line: its taxes are not computed again.
    pw().Exec(
        {"INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, SKUID, QTY, SELLPRICE, "
         "INVOICEID, OPTYPE, DISCOUNTTYPEID, CREATIONBRANCHID, CASHZID) VALUES ('L1', 'O1', "
         "'S1', 1, 10, 'I1', 'U', '', '', 'Z1')"});
  }
  // Fetches L1 through the repository; after RemoveAllBOFromMemory it is read again from the
  // database, which picks up rows a case changed.
  TBOPWOrderDetail* Line() { return TBOPWOrderDetail::getInstance("L1", anfLoadFromDB, afNothing); }
};

// The fake clock stands at 09:05 today, so the line's sale hour is expected as "09".
TEST_F(LinePreparation, CompletesTheLineInMemory) {
  FakeClock clock{TodayAt(9) + std::chrono::minutes(5)};
  TBOPWOrderDetail* l = Line();
  // Fills the line's empty fields: the discount type '' becomes "NA", the empty branch becomes
  // "02", and the class and definition come from the reference rows.
  PrepareOrderDetailForUpload(l, "0203");
  EXPECT_EQ(l->PCLASSID_Field().AsString(), "C1");
  EXPECT_EQ(l->PSUBCLASSID_Field().AsString(), "S1");
  EXPECT_EQ(l->DISCOUNTTYPEID_Field().AsString(), "NA");
  EXPECT_EQ(l->CREATIONBRANCHID_Field().AsString(), "02");
  EXPECT_EQ(l->SALEHOUR0_23_Field().AsString(), "09");
  EXPECT_EQ(l->TAXCLASSID_Field().AsString(), "T");
  EXPECT_EQ(l->TAXDEFID_Field().AsString(), "DT");
  // Nothing is written: the line reaches the database when its marker is cleared.
  EXPECT_EQ(PwValue("SELECT COALESCE(TAXDEFID, '-') FROM PWORDERDETAIL"), "-");
}

// Case "O": dim2's class Z has no definition, so the class stays Z but the definition falls back
// on the subclass's DT; with "Y" and a Z definition both become Z/DZ.
TEST_F(LinePreparation, TaxClassAndDefinition) {
  struct Case {
    const char* name;
    Statements pr;
    const char* taxClass;
    // A null `taxDef` expects a std::runtime_error, as with class Q, which has no zone row.
    const char* taxDef;  // nullptr: raises
    /// The line's own tax class, which decides its definition.
    const char* lineTaxClass = "";
  };
  const std::vector<Case> cases = {
      {"the subclass's class", {}, "T", "DT"},
      {"elements override: dim2 comes last",
       {"UPDATE PRPSUBCLASS SET ELETAXCLOVERRIDE = 'Y'",
        "INSERT INTO PRTAXCLASSDEFBYZONE (TAXCLASSID, CUSTTAXZONEID, BRANCHTAXZONEID, TAXDEFID) "
        "VALUES ('Z', 'QC', 'QC', 'DZ')"},
       "Z",
       "DZ"},
      {"an element class without definition falls back on the subclass's",
       {"UPDATE PRPSUBCLASS SET ELETAXCLOVERRIDE = 'O'"},
       "Z",
       "DT"},
      {"an element without tax class leaves the class",
       {"UPDATE PRPSUBCLASS SET ELETAXCLOVERRIDE = 'Y'",
        "UPDATE PRELEM SET TAXCLASSID = null "
        "WHERE ELEMID = 'E2'"},
       "X",
       "DT"},
      {"class NA needs no zone row", {"UPDATE PRPSUBCLASS SET TAXCLASSID = 'NA'"}, "NA", "NA"},
      {"no definition at all", {"UPDATE PRPSUBCLASS SET TAXCLASSID = 'Q'"}, "Q", nullptr},
      {"the line's own class, not its product's",
       {"INSERT INTO PRTAXCLASSDEFBYZONE (TAXCLASSID, CUSTTAXZONEID, BRANCHTAXZONEID, TAXDEFID) "
        "VALUES ('Z', 'QC', 'QC', 'DZ')"},
       "T",
       "DZ",
       "Z"},
      {"the line's own class NA", {}, "T", "NA", "NA"},
  };
  // Case 7 traced: the line's own class Z gives the definition DZ, while FindTaxClassId still
  // answers the product's T.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pr().Exec(c.pr);
    // An empty `lineTaxClass` blanks the line's class, so the product's class decides.
    pw().Exec({std::string("UPDATE PWORDERDETAIL SET TAXCLASSID = '") + c.lineTaxClass + "'"});
    TBOPWOrderDetail* l = Line();
    EXPECT_EQ(FindTaxClassId(l), c.taxClass);
    if (c.taxDef != nullptr)
      EXPECT_EQ(FindTaxDefId(l, "0203"), c.taxDef);
    else
      EXPECT_THROW(FindTaxDefId(l, "0203"), std::runtime_error);
    // Drops cached objects so that the next case's Line() sees its own reference rows and not this
    // case's.
    gBORepository.RemoveAllBOFromMemory();
    // Puts back the SetUp reference rows and removes any zone row a case added, since the cases
    // share one database.
    pr().Exec({"UPDATE PRPSUBCLASS SET ELETAXCLOVERRIDE = 'N', TAXCLASSID = 'T'",
               "UPDATE PRELEM SET TAXCLASSID = 'Z' WHERE ELEMID = 'E2'",
               "DELETE FROM PRTAXCLASSDEFBYZONE WHERE TAXCLASSID <> 'T'"});
  }
}

// The line's order is loaded before the class decides, "NA" included: a line without it raises.
TEST_F(LinePreparation, LineWithoutItsOrderRaises) {
  // Deletes O1 and gives the subclass class NA, which needs no zone row, to show the order is
  // still loaded and its absence raises EBONotFound.
  pw().Exec({"DELETE FROM PWORDER WHERE ORDERID = 'O1'"});
  pr().Exec({"UPDATE PRPSUBCLASS SET TAXCLASSID = 'NA'"});
  gBORepository.RemoveAllBOFromMemory();
  EXPECT_THROW(FindTaxDefId(Line(), "0203"), EBONotFound);
}

// The only sales branch row is 02; with cash id 0903 instead of 0203 the definition is "", not an
// exception.
TEST_F(LinePreparation, NoSkuOrBranchGivesNoTaxes) {
  EXPECT_EQ(FindTaxDefId(Line(), "0903"), "");
  pw().Exec({"UPDATE PWORDERDETAIL SET SKUID = 'NONE'"});
  gBORepository.RemoveAllBOFromMemory();
  // With an unknown SKU both the class and the definition come back empty.
  EXPECT_EQ(FindTaxClassId(Line()), "");
  EXPECT_EQ(FindTaxDefId(Line(), "0203"), "");
}

// L1: 3 × 10 = 30.00 sold and 3 × 12 = 36.00 scanned, split 60/40 into 18.00/21.60 and
// 12.00/14.40; L5 is 10.00/12.00 for its own rep at 100.
TEST_F(OrderPreparation, SplitRepsShareTheLineInStatistics) {
  pw().Exec(
      {"INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, QTY, SELLPRICE, PKPRICE1, "
       "INVOICEID, CREATIONBRANCHID, SALESREPEMPLID, OPTYPE, DISCOUNTTYPEID, CASHZID) VALUES "
       "('L1', 'O1', 3, 10, "
       "12, 'I1', '02', 'E9', 'U', 'N', 'Z1')",
       "INSERT INTO PWODSPLITREP (ORDERDETAILID, EMPLOYEEID, PERCENTAGE) VALUES ('L1', "
       "'E1', 60)",
       "INSERT INTO PWODSPLITREP (ORDERDETAILID, EMPLOYEEID, PERCENTAGE) VALUES ('L1', "
       "'E2', 40)",
       // Not counted: another branch's line, an open line, an unchanged line.
       "INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, QTY, SELLPRICE, INVOICEID, "
       "CREATIONBRANCHID, SALESREPEMPLID, OPTYPE, DISCOUNTTYPEID, CASHZID) VALUES ('L2', 'O1', 1, "
       "1, 'I1', '03', "
       "'E9', 'U', 'N', 'Z1')",
       "INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, QTY, SELLPRICE, INVOICEID, "
       "CREATIONBRANCHID, SALESREPEMPLID, OPTYPE, DISCOUNTTYPEID, CASHZID) VALUES ('L3', 'O1', 1, "
       "1, 'NA', '02', "
       "'E9', 'U', 'N', 'Z1')",
       "INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, QTY, SELLPRICE, INVOICEID, "
       "CREATIONBRANCHID, SALESREPEMPLID, OPTYPE, DISCOUNTTYPEID, CASHZID) VALUES ('L4', 'O1', 1, "
       "1, 'I1', '02', "
       "'E9', '', 'N', 'Z1')",
       "INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, QTY, SELLPRICE, PKPRICE1, "
       "INVOICEID, CREATIONBRANCHID, SALESREPEMPLID, OPTYPE, DISCOUNTTYPEID, CASHZID) VALUES "
       "('L5', 'O1', 2, 5, 6, "
       "'I1', '02', 'E9', 'I', 'N', 'Z1')",
       // Nor a line sent as deleted.
       "INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, QTY, SELLPRICE, INVOICEID, "
       "CREATIONBRANCHID, SALESREPEMPLID, OPTYPE, DISCOUNTTYPEID, CASHZID) VALUES ('L6', 'O1', 1, "
       "1, 'I1', '02', 'E9', 'D', 'N', 'Z1')"});
  // The lines are taken from the order itself; L6, marked 'D', is appended by hand so that the
  // writer is handed a deleted line and has to leave it out.
  std::vector<TBOPWOrderDetail*> sent =
      TBoPWORDER::getInstance("O1", anfLoadFromDB, afNothing)->Lines();
  sent.push_back(TBOPWOrderDetail::getInstance("L6", anfLoadFromDB, afNothing));
  bool written = false;
  // Writes rows for branch 02 and cash id 0203, and sets `written` once it has written at least
  // one row.
  WriteStatOrderDetails(sent, "02", "0203", written);
  EXPECT_TRUE(written);
  // The sums are multiplied by 100 and cast to integers so that the comparison does not depend on
  // how decimals are printed.
  EXPECT_EQ(pw().Rows("SELECT ORDERDETAILID || ' ' || SALESREPEMPLID || ' ' || "
                      "CAST(PERCENTAGE AS INTEGER) || ' ' || CAST(PRORATASELLLINETOT * 100 AS "
                      "INTEGER) || ' ' || CAST(PRORATASCANLINETOT * 100 AS INTEGER) || ' ' || "
                      "SENDTOCENTRAL || STATBYCASHID || ' ' || QTY FROM PWSTATORDERDETAIL ORDER "
                      "BY 1"),
            (std::vector<std::string>{"L1 E1 60 1800 2160 Y0203 3", "L1 E2 40 1200 1440 Y0203 3",
                                      "L5 E9 100 1000 1200 Y0203 2"}));
}

}  // namespace
}  // namespace kestrune::test
