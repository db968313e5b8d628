// The upload's orders group against the fake head office, with the station's databases on the
// Firebird peer: what an order's request carries, what is cleared, what waits.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "upload_station.hpp"

namespace kestrune::test {
namespace {

using nlohmann::json;
using Statements = std::vector<std::string>;

// Status line of the order group; StatusOf reads the counts reported after it, as "1 processed, 0
// in error, 0 suspended".
const char* const kGroupLine = "Processing order tables...";

// Builds an order row for customer C1 at branch 02. opType is pasted as raw SQL, so callers pass
// "'U'", "''" or "null". columns and values are appended unchanged and must each begin with a
// comma, for example ", ORDERTYPE" and ", '05'". When both are left empty, only the fixed columns
// are written.
std::string order(const std::string& id, const std::string& opType, const std::string& columns = "",
                  const std::string& values = "") {
  return "INSERT INTO PWORDER (ORDERID, CUSTID, ORDERDATE, SHIPDATE, CREATIONBRANCHID, CASHID, "
         "CASHIEREMPLOYEEID, OPTYPE" +
         columns + ") VALUES ('" + id +
         "', 'C1', '2026-03-01', '2026-03-01', '02', '0203', 'E1', " + opType + values + ")";
}

/// A complete line of SKU S1 (nothing left for the preparation to fill).
std::string line(const std::string& id, const std::string& orderId, int qty,
                 const std::string& price, const std::string& opType,
                 const std::string& invoiceId = "null") {
  // The same price fills SELLPRICE and PKPRICE1. invoiceId is raw SQL like opType: the default
  // "null" leaves the line uninvoiced, and "'I1'" ties it to invoice I1.
  return "INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, SKUID, QTY, SELLPRICE, PKPRICE1, "
         "OPTYPE, INVOICEID, PCLASSID, PSUBCLASSID, TAXCLASSID, TAXDEFID, DISCOUNTTYPEID, "
         "CREATIONBRANCHID, CASHZID, SALEHOUR0_23, SALESREPEMPLID) VALUES ('" +
         id + "', '" + orderId + "', 'S1', " + std::to_string(qty) + ", " + price + ", " + price +
         ", " + opType + ", " + invoiceId + ", 'C1', 'S1', 'T', 'DT', 'N', '02', 'Z1', '10', 'E9')";
}

// Builds one tax row of a line. amount and opType are raw SQL, so "9.975" or "null" can be passed
// as they are.
std::string tax(const std::string& lineId, const std::string& taxId, int applyOrder,
                const std::string& amount, const std::string& opType) {
  return "INSERT INTO PWORDERDETAILTAXES (ORDERDETAILID, TAXID, APPLYORDER, TAXAMOUNT, OPTYPE) "
         "VALUES ('" +
         lineId + "', '" + taxId + "', " + std::to_string(applyOrder) + ", " + amount + ", " +
         opType + ")";
}

// Runs the upload against the station fixture. Pw is the station's order database and Pr its
// reference database, and the tests seed each one before calling Run.
class UploadOrders : public TUploadStation {
 protected:
  // The base fixture's SetUp runs first, so the databases and the office exist before the SKU row
  // is added.
  void SetUp() override {
    TUploadStation::SetUp();
    // Every line() uses SKU S1, and this row maps it to product P1, which a sent line is expected
    // to carry as productid.
    Pr->Exec(
        {"INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
         "SALESBOCORP) VALUES ('S1', 'P1', 0, 0, 0, 0)"});
  }
  /// The tables' marked rows, "TABLE:key:marker".
  std::vector<std::string> Marked() const {
    // Lists every row of the order group's tables that still carries a non-empty marker, so an
    // empty result means everything was cleared.
    std::vector<std::string> out;
    // Composite keys are joined with '/', for example "PWODSPLITREP:L1/E2:U". Rows come out table
    // by table in this list's order and sorted within each table, which makes the expected vectors
    // order-sensitive. TRIM keeps trailing blanks out of the marker.
    for (const auto& [table, key] : std::vector<std::pair<const char*, const char*>>{
             {"PWORDER", "ORDERID"},
             {"PWORDERDETAIL", "ORDERDETAILID"},
             {"PWORDERDETAILTAXES", "ORDERDETAILID || '/' || TAXID"},
             {"PWINVOICE", "INVOICEID"},
             {"PWPAYMENT", "PAYMENTID"},
             {"PWINVDELSLIP", "INVDELID"},
             {"PWODSPLITREP", "ORDERDETAILID || '/' || EMPLOYEEID"},
             {"PWREPAIRHEADER", "REPAIRHEADERID"}})
      for (const auto& r : PwRows(std::string("SELECT '") + table + ":' || " + key +
                                  " || ':' || TRIM(OPTYPE) FROM " + table +
                                  " WHERE OPTYPE IS NOT NULL AND OPTYPE <> '' ORDER BY 1"))
        out.push_back(r);
    // PWCARACTVALUE is not listed here, so tests that care about it query it directly.
    return out;
  }
  /// An order with one line invoiced at this branch, split 60/40, accepted by the office.
  void RunSplitOrder() {
    // The order and its line are both marked 'U', the line is invoiced on I1, and its sale is
    // split 60/40 between E1 and E2. A line price of 10 therefore gives 6 and 4 in the statistics
    // rows.
    Pw->Exec({order("O1", "'U'"), line("L1", "O1", 1, "10", "'U'", "'I1'"),
              "INSERT INTO PWODSPLITREP (ORDERDETAILID, EMPLOYEEID, PERCENTAGE, OPTYPE) VALUES "
              "('L1', 'E1', 60, 'U')",
              "INSERT INTO PWODSPLITREP (ORDERDETAILID, EMPLOYEEID, PERCENTAGE, OPTYPE) VALUES "
              "('L1', 'E2', 40, 'U')"});
    // Exactly one ManageOrder call is expected, which means the order reached the office once.
    Run();
    EXPECT_EQ(Requests("ManageOrder").size(), 1u);
  }
  // Searches the recorded ManageOrder requests by the orderid field of each body.
  json OrderRequest(const std::string& orderId) const {
    for (const auto& r : Requests("ManageOrder"))
      if (r.value("orderid", "") == orderId) return r;
    // An empty (null) json means no request was sent for that order, so callers check is_null
    // before reading fields.
    return json();
  }
};

// L1 and its taxes are unmarked (''), so only L2 is sent as a line. The header totals are still
// expected over the whole stored order.
TEST_F(UploadOrders, ANewLineGoesWithItsTaxesAndTheStoredOrdersTotals) {
  // L2 is 2 × 10 = 20 and L1 is 100, which makes 120 in lines. The shipping slip adds 10 of
  // charges.
  Pw->Exec({order("O1", "''"), line("L1", "O1", 1, "100", "''"), tax("L1", "T1", 1, "5", "''"),
            tax("L1", "T2", 2, "9.975", "''"),
            // Only the new line changed: its tax rows carry no marker of their own.
            line("L2", "O1", 2, "10", "'I'"), tax("L2", "T1", 1, "1.5", "null"),
            "INSERT INTO PWINVDELSLIP (INVDELID, ORDERID, SHIPPINGCHARGES, OPTYPE) VALUES (1, "
            "'O1', 10, '')",
            // The order's one invoice, without lines of its own, on an order already off it.
            "INSERT INTO PWINVOICE (INVOICEID, CASHZID, ORDERID, OPTYPE) VALUES ('I2', 'Z1', "
            "'O1', 'I')"});
  // A single run, with no office script, is expected to accept the order.
  Run();

  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  // Even the unmarked L2 tax row and the invoice marked 'I' are expected to end up cleared.
  EXPECT_EQ(Marked(), Statements{});
  EXPECT_TRUE(LoggedPart(Job(), "Order O1 processed with success in ")) << AllLines(Job());
  EXPECT_EQ(StatusOf(Job(), kGroupLine), "1 processed, 0 in error, 0 suspended");
  const json r = OrderRequest("O1");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["isAllowedToUpdateRepairs"], true);
  ASSERT_EQ(r["orderDetails"].size(), 1u);
  // L1 is absent because only changed lines travel. productid and psclassid come from the SKU and
  // from the line's PSUBCLASSID.
  EXPECT_EQ(r["orderDetails"][0]["orderdetailid"], "L2");
  EXPECT_EQ(r["orderDetails"][0]["productid"], "P1");
  EXPECT_EQ(r["orderDetails"][0]["psclassid"], "S1");
  ASSERT_EQ(r["orderDetailTaxes"].size(), 1u);
  // The stored marker of this tax row is null, yet it is sent as "I", taking the state of its new
  // line.
  EXPECT_EQ(r["orderDetailTaxes"][0]["optype"], "I");
  const json& h = r["orderHeader"];
  EXPECT_EQ(h["custzipcode"], "55555");
  EXPECT_EQ(h["ordertype"], "");
  // Lines 100.00 + 20.00, taxes 6.50 and 9.98, a slip of 10.00.
  EXPECT_DOUBLE_EQ(h["tax1"].get<double>(), 6.5);
  // tax1 is T1 summed over both lines, 5 + 1.5 = 6.5. tax2 is L1's 9.975 rounded to 9.98.
  EXPECT_DOUBLE_EQ(h["tax2"].get<double>(), 9.98);
  // 120 in lines + 6.5 + 9.98 = 136.48.
  EXPECT_DOUBLE_EQ(h["total"].get<double>(), 136.48);
  EXPECT_DOUBLE_EQ(h["subtotal"].get<double>(), 110.0);
  EXPECT_DOUBLE_EQ(h["xcharges"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(h["shippingcharges"].get<double>(), 10.0);
  ASSERT_EQ(r["invoices"].size(), 1u);
  // The one invoice is expected to carry the same total and extra charges as the header.
  EXPECT_DOUBLE_EQ(r["invoices"][0]["total"].get<double>(), 136.48);
  EXPECT_DOUBLE_EQ(r["invoices"][0]["xcharges"].get<double>(), 10.0);
}

// Lines without tax class or definition get their taxes computed before the order is gathered:
// the new tax rows, and the one the new definition drops, go with the order, whose totals are
// those taxes'; all of it is stored once the head office took it.
TEST_F(UploadOrders, ALineWithoutTaxClassSendsTheTaxesItGetsAndTotalsThatMatchThem) {
  // Sets up the tax reference data. Branch 02 is in zone QC. Class T maps to definition DT, which
  // applies T1 at 5 then T2 at 9.975. Class Z maps to DZ, which applies T1 only.
  Pr->Exec({"INSERT INTO PRPSUBCLASS (PCLASSID, PSUBCLASSID, TAXCLASSID) VALUES ('C1', 'S1', 'T')",
            "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT) VALUES "
            "('P1', 'P1', 'C1', 'S1', 'D1')",
            "INSERT INTO PRSALESBRANCH (BRANCHID, PRICEZONEID, CURRENCYID, TAXZONEID) VALUES "
            "('02', 'P', 'CAD', 'QC')",
            "INSERT INTO PRTAXCLASSDEFBYZONE (TAXCLASSID, CUSTTAXZONEID, BRANCHTAXZONEID, "
            "TAXDEFID) VALUES ('T', 'QC', 'QC', 'DT')",
            "INSERT INTO PRTAXCLASSDEFBYZONE (TAXCLASSID, CUSTTAXZONEID, BRANCHTAXZONEID, "
            "TAXDEFID) VALUES ('Z', 'QC', 'QC', 'DZ')",
            "INSERT INTO PRTAX (TAXID, ABBR_1, ABBR_2, CAPTION_1, CAPTION_2, TAXRATE) VALUES "
            "('T1', 'G', 'G', 'G', 'G', 5)",
            "INSERT INTO PRTAX (TAXID, ABBR_1, ABBR_2, CAPTION_1, CAPTION_2, TAXRATE) VALUES "
            "('T2', 'Q', 'Q', 'Q', 'Q', 9.975)",
            "INSERT INTO PRTAXDEF (TAXDEFID) VALUES ('DT')",
            "INSERT INTO PRTAXDEF (TAXDEFID) VALUES ('DZ')",
            "INSERT INTO PRTAXDEFTAXES (TAXDEFID, APPLYORDER, TAXID, APPLYTAXMETHOD) VALUES ('DT', "
            "1, 'T1', '1')",
            "INSERT INTO PRTAXDEFTAXES (TAXDEFID, APPLYORDER, TAXID, APPLYTAXMETHOD) VALUES ('DT', "
            "2, 'T2', '1')",
            "INSERT INTO PRTAXDEFTAXES (TAXDEFID, APPLYORDER, TAXID, APPLYTAXMETHOD) VALUES ('DZ', "
            "1, 'T1', '1')"});
  // L1 ends with no class or definition and keeps a leftover T9 row. L2 keeps class Z but loses
  // its definition.
  Pw->Exec({order("O1", "''"), line("L1", "O1", 1, "100", "'U'"),
            // Neither class nor definition, and a tax row of a definition it no longer has.
            "UPDATE PWORDERDETAIL SET TAXCLASSID = NULL, TAXDEFID = NULL",
            tax("L1", "T9", 1, "13", "''"),
            // Its own class, no definition: the class's definition in the branch's zone.
            line("L2", "O1", 2, "10", "'I'"),
            "UPDATE PWORDERDETAIL SET TAXCLASSID = 'Z', TAXDEFID = NULL WHERE ORDERDETAILID = "
            "'L2'"});
  Run();

  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  const json r = OrderRequest("O1");
  ASSERT_FALSE(r.is_null()) << AllLines(Job());
  // Amounts are scaled by 1000 and rounded so that 9.975 compares as the integer 9975 instead of
  // as a double.
  std::set<std::string> taxes;
  for (const json& t : r["orderDetailTaxes"])
    taxes.insert(t["orderdetailid"].get<std::string>() + "/" + t["taxid"].get<std::string>() + " " +
                 t["optype"].get<std::string>() + " " +
                 std::to_string(std::lround(t["taxamount"].get<double>() * 1000)));
  // L1 at 100 gets T1 = 5 and T2 = 9.975, and L2 at 20 gets T1 = 1. T9 goes as a delete with
  // amount 0.
  EXPECT_EQ(taxes,
            (std::set<std::string>{"L1/T1 I 5000", "L1/T2 I 9975", "L1/T9 D 0", "L2/T1 I 1000"}));
  // Expected results: L1's class comes from its product's subclass, giving T/DT, and L2's class Z
  // gives DZ in the branch's zone.
  std::map<std::string, std::string> defs;
  for (const json& l : r["orderDetails"])
    defs[l["orderdetailid"]] =
        l["taxclassid"].get<std::string>() + "/" + l["taxdefid"].get<std::string>();
  EXPECT_EQ(defs, (std::map<std::string, std::string>{{"L1", "T/DT"}, {"L2", "Z/DZ"}}));
  const json& h = r["orderHeader"];
  // tax1 = 5 + 1 = 6 and tax2 = 9.975, rounded to 9.98. subtotal = 100 + 20 = 120, so total = 120
  // + 6 + 9.98 = 135.98.
  EXPECT_DOUBLE_EQ(h["tax1"].get<double>(), 6.0);
  EXPECT_DOUBLE_EQ(h["tax2"].get<double>(), 9.98);
  EXPECT_DOUBLE_EQ(h["subtotal"].get<double>(), 120.0);
  EXPECT_DOUBLE_EQ(h["total"].get<double>(), 135.98);

  // After acceptance, the computed rows are stored unmarked and the deleted T9 row is gone. CAST
  // scales the stored amounts the same way as the request check above.
  EXPECT_EQ(Marked(), Statements{});
  EXPECT_EQ(PwRows("SELECT ORDERDETAILID || '/' || TAXID || ' ' || CAST(TAXAMOUNT * 1000 AS "
                   "INTEGER) FROM PWORDERDETAILTAXES ORDER BY 1"),
            (Statements{"L1/T1 5000", "L1/T2 9975", "L2/T1 1000"}));
  EXPECT_EQ(
      PwRows("SELECT TAXCLASSID || '/' || TAXDEFID FROM PWORDERDETAIL ORDER BY ORDERDETAILID"),
      (Statements{"T/DT", "Z/DZ"}));
}

// Repairs, non-listed products, characteristic values, extended warranties and split reps are each
// linked to O1 through its repair or its line L1. All of them are expected inside O1's single
// request.
TEST_F(UploadOrders, RowsFoundThroughRepairsProductsAndLinesGoWithTheirOrder) {
  // CV1 hangs on repair R1 and CV2 on line L1 through NLP_ID. CV3 has neither link.
  Pw->Exec({order("O1", "''"), line("L1", "O1", 1, "10", "''"),
            "INSERT INTO PWREPAIRHEADER (REPAIRHEADERID, CUSTID, BRANCHID, SERIALNUM, ORDERID, "
            "INVOICEID, APPARISAL_TEXT, REPAIRPRICE, OPTYPE) VALUES ('R1', 'C1', '02', 'SN', "
            "'O1', 'I7', 'gold', 99, 'U')",
            "INSERT INTO PWREPAIRDETAIL (REPAIRDETID, REPAIRHEADERID, SKUID, LINESTAT, "
            "OPERATOREMPLID, PART_SKU, OPTYPE) VALUES ('RD1', 'R1', 'S1', 'O', 'E5', 'S2', 'I')",
            "INSERT INTO PWNONLISTEDPROD (ORDERDETAILID, PRODUCTID, OPTYPE) VALUES ('L1', 'P1', "
            "'U')",
            "INSERT INTO PWCARACTVALUE (PERMID, CARACTID, REPAIRHEADERID, OPTYPE) VALUES ('CV1', "
            "1, 'R1', 'I')",
            "INSERT INTO PWCARACTVALUE (PERMID, CARACTID, NLP_ID, OPTYPE) VALUES ('CV2', 2, "
            "'L1', 'I')",
            "INSERT INTO PWEXTWARR (EXTWARRID, WARRODID, OPTYPE) VALUES ('W1', 'L1', 'I')",
            "INSERT INTO PWODSPLITREP (ORDERDETAILID, EMPLOYEEID, PERCENTAGE, OPTYPE) VALUES "
            "('L1', 'E1', 100, 'U')",
            // Belongs to nothing the group sends: left alone.
            "INSERT INTO PWCARACTVALUE (PERMID, CARACTID, OPTYPE) VALUES ('CV3', 3, 'I')"});
  Run();

  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  ASSERT_EQ(Requests("ManageOrder").size(), 1u);
  const json r = OrderRequest("O1");
  ASSERT_EQ(r["repairheaders"].size(), 1u);
  EXPECT_EQ(r["repairheaders"][0]["invoice"], "I7");
  EXPECT_EQ(r["repairheaders"][0]["appraisal_text"], "gold");
  // The request's field names differ from the column names: INVOICEID is sent as invoice,
  // APPARISAL_TEXT as appraisal_text, and OPERATOREMPLID as operatoremplyid.
  EXPECT_EQ(r["repairheaders"][0]["repairprice"], 0.0);
  ASSERT_EQ(r["repairdetails"].size(), 1u);
  EXPECT_EQ(r["repairdetails"][0]["operatoremplyid"], "E5");
  EXPECT_EQ(r["repairdetails"][0]["partsku"], "S2");
  // CV1 and CV2 are the two values sent. CV3 is not among them.
  EXPECT_EQ(r["caractvalues"].size(), 2u);
  EXPECT_EQ(r["nonListedProds"].size(), 1u);
  EXPECT_EQ(r["extwarrs"].size(), 1u);
  EXPECT_EQ(r["ODSplitReps"].size(), 1u);
  EXPECT_EQ(r["orderHeader"]["orderid"], "O1");
  // CV3 is the only characteristic value still marked, and the log says its marker was kept.
  EXPECT_EQ(PwRows("SELECT PERMID FROM PWCARACTVALUE WHERE OPTYPE <> ''"), Statements{"CV3"});
  EXPECT_TRUE(Logged(Job(), "PWCARACTVALUE CV3 has no PWORDER here: not sent, its marker kept."))
      << AllLines(Job());
  // Every row that went with O1 is expected to be cleared.
  EXPECT_EQ(Marked(), Statements{});
}

// O1 and O3 both store '05', but O1's line has a negative quantity and O3's a positive one. The
// expected types differ between them: "2" for O1 and "" for O3.
TEST_F(UploadOrders, OrderTypeOfReturnsAndQuotes) {
  Pw->Exec({order("O1", "'U'", ", ORDERTYPE", ", '05'"), line("L1", "O1", -1, "10", "'U'"),
            order("O2", "'U'", ", ORDERTYPE", ", 'QU'"), line("L2", "O2", -1, "10", "'U'"),
            order("O3", "'U'", ", ORDERTYPE", ", '05'"), line("L3", "O3", 1, "10", "'U'"),
            order("O4", "'U'", ", ORDERTYPE, CUSTZIPCODE", ", '12', 'H7N1A1'")});
  Run();

  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  // O2's 'QU' is kept even with a negative line, and O4, which has no lines, keeps '12' and its
  // own zip code.
  EXPECT_EQ(OrderRequest("O1")["orderHeader"]["ordertype"], "2");
  EXPECT_EQ(OrderRequest("O2")["orderHeader"]["ordertype"], "QU");
  EXPECT_EQ(OrderRequest("O3")["orderHeader"]["ordertype"], "");
  EXPECT_EQ(OrderRequest("O4")["orderHeader"]["ordertype"], "12");
  EXPECT_EQ(OrderRequest("O4")["orderHeader"]["custzipcode"], "H7N1A1");
}

// The order's OWNERSHIP is set, so it is expected to be neither completed nor sent.
TEST_F(UploadOrders, AnOwnedOrderWaits) {
  // The sale hour is nulled so the check below can show that the preparation did not fill it.
  Pw->Exec({order("O1", "'U'", ", OWNERSHIP", ", '0301'"), line("L1", "O1", 1, "10", "'U'"),
            "UPDATE PWORDERDETAIL SET SALEHOUR0_23 = NULL"});
  Run();

  // No call reaches the office, and the order counts as suspended instead of in error.
  EXPECT_TRUE(Requests("ManageOrder").empty());
  // Not completed here either: its owner may be writing it.
  EXPECT_EQ(PwValue("SELECT COALESCE(SALEHOUR0_23, '-') FROM PWORDERDETAIL"), "-");
  EXPECT_EQ(StatusOf(Job(), kGroupLine), "0 processed, 0 in error, 1 suspended");
  // Both rows keep their markers for a later run.
  EXPECT_EQ(Marked(), (Statements{"PWORDER:O1:U", "PWORDERDETAIL:L1:U"}));
}

// A line the POS adds once the preparation has run is not sent uncompleted: its order waits,
// marked, and the next run completes the line and sends the order whole.
TEST_F(UploadOrders, ALineAddedAfterThePreparationHoldsItsOrderUntilTheNextRun) {
  // L1's sale hour is emptied so the preparation has to update L1. That update fires the trigger,
  // which inserts L2 with an empty creation branch and no sale hour. The NOT EXISTS guard stops
  // the second run from inserting L2 again.
  Pw->Exec({order("O1", "'U'"), line("L1", "O1", 1, "10", "'U'"),
            "UPDATE PWORDERDETAIL SET SALEHOUR0_23 = NULL",
            // The POS adds a line, without creation branch nor sale hour, as soon as the
            // preparation has stored the first one.
            "CREATE TRIGGER ADD_L2 FOR PWORDERDETAIL AFTER UPDATE AS BEGIN IF (NEW.ORDERDETAILID "
            "= 'L1' AND NOT EXISTS (SELECT 1 FROM PWORDERDETAIL WHERE ORDERDETAILID = 'L2')) "
            "THEN INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, SKUID, QTY, SELLPRICE, "
            "PKPRICE1, OPTYPE, PCLASSID, PSUBCLASSID, TAXCLASSID, TAXDEFID, DISCOUNTTYPEID, "
            "CREATIONBRANCHID, CASHZID, SALESREPEMPLID) VALUES ('L2', 'O1', 'S1', 2, 5, 5, 'I', "
            "'C1', 'S1', 'T', 'DT', 'N', '', 'Z1', 'E9'); END"});
  Run();

  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  // In the first run the order is held back because of L2, and it is reported as suspended.
  EXPECT_TRUE(Requests("ManageOrder").empty());
  EXPECT_TRUE(LoggedPart(Job(), "Order O1 waits for the next run: its line L2 "))
      << AllLines(Job());
  EXPECT_EQ(StatusOf(Job(), kGroupLine), "0 processed, 0 in error, 1 suspended");
  // L2's 'I' marker is kept along with the markers of the order and L1.
  EXPECT_EQ(Marked(), (Statements{"PWORDER:O1:U", "PWORDERDETAIL:L1:U", "PWORDERDETAIL:L2:I"}));

  // The second run is expected to complete L2 as well, giving branch 02 and a sale hour, and to
  // send O1 once with both lines.
  Run();
  const auto sent = Requests("ManageOrder");
  ASSERT_EQ(sent.size(), 1u) << AllLines(Job());
  std::map<std::string, std::string> lines;
  for (const json& l : sent[0]["orderDetails"])
    lines[l["orderdetailid"]] = l["creationbranchid"].get<std::string>() + " " +
                                (l["salehour0_23"].get<std::string>().empty() ? "-" : "hour");
  EXPECT_EQ(lines, (std::map<std::string, std::string>{{"L1", "02 hour"}, {"L2", "02 hour"}}));
  EXPECT_EQ(Marked(), Statements{});
}

// A line the POS changes again once the preparation has completed it is not sent with what
// was completed of its former values: its order waits, and the next run completes it anew.
TEST_F(UploadOrders, ALineChangedAfterItsPreparationHoldsItsOrderUntilTheNextRun) {
  // The trigger fires when the preparation sets L2's sale hour, and it raises L1's quantity from 1
  // to 3. The QTY = 1 and hour conditions make it fire only once, after L1 has been completed.
  Pw->Exec(
      {order("O1", "'U'"), line("L1", "O1", 1, "10", "'U'"), line("L2", "O1", 2, "10", "'U'"),
       "UPDATE PWORDERDETAIL SET SALEHOUR0_23 = NULL",
       // The POS changes L1's quantity while the preparation stores L2, after L1.
       "CREATE TRIGGER CHANGE_L1 FOR PWORDERDETAIL AFTER UPDATE AS BEGIN IF (NEW.ORDERDETAILID "
       "= 'L2' AND NEW.SALEHOUR0_23 IS NOT NULL) THEN UPDATE PWORDERDETAIL SET QTY = 3 WHERE "
       "ORDERDETAILID = 'L1' AND QTY = 1 AND SALEHOUR0_23 IS NOT NULL; END"});
  Run();

  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  EXPECT_TRUE(Requests("ManageOrder").empty());
  EXPECT_TRUE(LoggedPart(Job(), "Order O1 waits for the next run: its line L1 "))
      << AllLines(Job());
  // The order and both lines stay marked, and nothing is sent in the first run.
  EXPECT_EQ(Marked(), (Statements{"PWORDER:O1:U", "PWORDERDETAIL:L1:U", "PWORDERDETAIL:L2:U"}));

  Run();
  const auto sent = Requests("ManageOrder");
  ASSERT_EQ(sent.size(), 1u) << AllLines(Job());
  std::map<std::string, int> quantities;
  // The second run sends L1 with its new quantity 3 and L2 with 2.
  for (const json& l : sent[0]["orderDetails"]) quantities[l["orderdetailid"]] = l["qty"];
  EXPECT_EQ(quantities, (std::map<std::string, int>{{"L1", 3}, {"L2", 2}}));
  EXPECT_EQ(Marked(), Statements{});
}

// The office is scripted to refuse with 400, and the test expects that refusal to end the order's
// upload instead of leaving it waiting.
TEST_F(UploadOrders, TheInvoiceNumberAnswerIsFinal) {
  Pw->Exec({order("O1", "'U'", ", INVOICEID", ", 'I1'"), line("L1", "O1", 1, "10", "null", "'I1'"),
            "INSERT INTO PWINVOICE (INVOICEID, CASHZID, ORDERID, OPTYPE) VALUES ('I1', 'Z1', "
            "'O1', 'I')"});
  // The scripted answer is a one-element array of code and message.
  Office->script("ManageOrder",
                 json::array({json{{"code", 400},
                                   {"message", "RQ7745_CUSTOMERORDER has an invoice number"}}}));
  Run();

  // Sent whole: the unmarked line went with the invoiced order.
  EXPECT_EQ(OrderRequest("O1")["orderDetails"].size(), 1u);
  // The refusal counts as an error.
  EXPECT_EQ(StatusOf(Job(), kGroupLine), "0 processed, 1 in error, 0 suspended");
  EXPECT_TRUE(LoggedPart(Job(), "Error returned while processing order O1 in ")) << AllLines(Job());
  // Even so, all markers are cleared, so the order is not resent.
  EXPECT_EQ(Marked(), Statements{});
  // After the run, the order's INVOICEID is expected to be null.
  EXPECT_EQ(PwValue("SELECT COALESCE(INVOICEID, '<null>') FROM PWORDER"), "<null>");
}

// The accepted invoiced line L1 at 10 is prorated into one statistics row per rep: 60% gives 6 for
// E1 and 40% gives 4 for E2.
TEST_F(UploadOrders, AcceptedInvoicedLinesWriteStatisticsRows) {
  RunSplitOrder();
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  // CAST truncates the prorated totals to integers for the comparison.
  EXPECT_EQ(PwRows("SELECT SALESREPEMPLID || ' ' || CAST(PRORATASELLLINETOT AS INTEGER) FROM "
                   "PWSTATORDERDETAIL ORDER BY 1"),
            (Statements{"E1 6", "E2 4"}));
  EXPECT_EQ(Marked(), Statements{});
}

// The CHECK accepts only negative quantities, so the statistics rows for L1's quantity of 1 fail
// to insert.
TEST_F(UploadOrders, AFailingStatisticsWriteKeepsTheRows) {
  // The constraint is added before RunSplitOrder, so the failure happens after the office has
  // accepted the order.
  Pw->Exec({"ALTER TABLE PWSTATORDERDETAIL ADD CONSTRAINT NO_STATS CHECK (QTY < 0)"});
  RunSplitOrder();
  EXPECT_TRUE(LoggedPart(Job(),
                         "Error while processing order O1: Could not write local "
                         "StatOrderDetail: "))
      << AllLines(Job());
  EXPECT_EQ(StatusOf(Job(), kGroupLine), "0 processed, 1 in error, 0 suspended");
  // Because the statistics write failed, the order, its line and both split rows all keep their
  // markers.
  EXPECT_EQ(Marked(), (Statements{"PWORDER:O1:U", "PWORDERDETAIL:L1:U", "PWODSPLITREP:L1/E1:U",
                                  "PWODSPLITREP:L1/E2:U"}));
}

// A line the POS changes while its order is on its way keeps its marker; the rest is cleared,
// and the next run sends the line's new price.
TEST_F(UploadOrders, ALineChangedDuringItsOrdersCallGoesAgain) {
  // WhileHeld keeps the ManageOrder call pending while the first lambda changes L1's price, and
  // Run, in the second lambda, drives the upload.
  Pw->Exec({order("O1", "'U'"), line("L1", "O1", 1, "10", "'U'")});
  WhileHeld(
      "ManageOrder",
      [&] { Pw->Exec({"UPDATE PWORDERDETAIL SET SELLPRICE = 10.01 WHERE ORDERDETAILID = 'L1'"}); },
      [&] { Run(); });
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  // The order's marker is cleared but L1's is kept, because L1 changed after it was sent.
  EXPECT_EQ(Marked(), Statements{"PWORDERDETAIL:L1:U"});

  Run();
  EXPECT_EQ(Marked(), Statements{});
  const auto sent = Requests("ManageOrder");
  ASSERT_EQ(sent.size(), 2u);
  // Two requests in all: the second one carries the new price of 10.01.
  EXPECT_EQ(sent[1]["orderDetails"][0]["sellprice"], 10.01);
}

// What the preparation completed went to the head office: it is stored with the clearing, and
// the statistics row is made from it.
TEST_F(UploadOrders, TheLinesCompletionsAreStoredAndMakeTheStatisticsRow) {
  // The emptied creation branch and sale hour leave the preparation something to complete on an
  // invoiced line.
  Pw->Exec({order("O1", "'U'"), line("L1", "O1", 1, "10", "'U'", "'I1'"),
            "UPDATE PWORDERDETAIL SET CREATIONBRANCHID = '', SALEHOUR0_23 = ''"});
  Run();
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  // The branch sent to the office is 02, and the same value is stored locally once the marker is
  // cleared.
  EXPECT_EQ(Requests("ManageOrder").at(0)["orderDetails"][0]["creationbranchid"], "02");
  // The cleared OPTYPE trims to empty, which leaves the trailing space after "02".
  EXPECT_EQ(PwValue("SELECT CREATIONBRANCHID || ' ' || TRIM(OPTYPE) FROM PWORDERDETAIL"), "02 ");
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWORDERDETAIL WHERE COALESCE(SALEHOUR0_23, '') = ''"),
            "0");
  // The statistics row is built from the stored line, and its rep is E9.
  EXPECT_EQ(PwRows("SELECT ORDERDETAILID || ' ' || SALESREPEMPLID FROM PWSTATORDERDETAIL"),
            Statements{"L1 E9"});
}

// Five problems are mixed with one sound order, O1, and only O1 is expected to be sent.
TEST_F(UploadOrders, RowsThatCannotBePlacedWaitAndTheOthersGo) {
  Pw->Exec({order("O1", "'U'"), line("L1", "O1", 1, "10", "'U'"),
            // A tax row of a line that does not exist.
            tax("L9", "T1", 1, "1", "'U'"),
            // A line of an order that does not exist: that order is not sent.
            line("L8", "O8", 1, "10", "'U'"),
            // A line whose tax definition cannot be found: its order waits.
            order("O2", "''"), line("L2", "O2", 1, "10", "'U'"),
            "UPDATE PWORDERDETAIL SET TAXDEFID = null WHERE ORDERDETAILID = 'L2'",
            // A repair without order.
            "INSERT INTO PWREPAIRHEADER (REPAIRHEADERID, CUSTID, BRANCHID, SERIALNUM, OPTYPE) "
            "VALUES ('R1', 'C1', '02', 'SN', 'U')"});
  Run();

  // One request means O8 and O2 never reached the office.
  ASSERT_EQ(Requests("ManageOrder").size(), 1u);
  EXPECT_FALSE(OrderRequest("O1").is_null());
  EXPECT_TRUE(Logged(Job(),
                     "Repair R1 has no order associated to it. Therefore the "
                     "modifications to it cannot be sent by the agent."));
  EXPECT_TRUE(LoggedPart(Job(), "PWORDERDETAILTAXES L9,T1: Order line L9 not found."))
      << AllLines(Job());
  EXPECT_TRUE(LoggedPart(Job(), "PWORDER O8 not found")) << AllLines(Job());
  EXPECT_TRUE(LoggedPart(Job(), "PWORDERDETAIL L2: ")) << AllLines(Job());
  // One order processed, with two counted as in error and none suspended.
  EXPECT_EQ(StatusOf(Job(), kGroupLine), "1 processed, 2 in error, 0 suspended");
  // Every row that could not be placed, along with the line that has no tax definition, keeps its
  // marker.
  EXPECT_EQ(Marked(), (Statements{"PWORDERDETAIL:L2:U", "PWORDERDETAIL:L8:U",
                                  "PWORDERDETAILTAXES:L9/T1:U", "PWREPAIRHEADER:R1:U"}));
}

}  // namespace
}  // namespace kestrune::test
