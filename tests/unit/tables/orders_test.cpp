// Orders, their lines and the lines' taxes on pr.fdb and pw.fdb made from the generated scripts;
// every line is read from pw.fdb with the repository empty, as the upload job reads it.
#include "tables/sales/orders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "kept_list_check.hpp"
#include "support/order_fixture.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/invoices.hpp"
#include "tables/sales/order_lines.hpp"
#include "tables/sales/order_tables.hpp"
#include "tables/store/param_factory.hpp"

namespace kestrune {
namespace {

// Helpers on top of TOrderTest, which gives Line, Order, pr() and pw(). Each helper pastes its
// arguments into SQL text, so callers pass values as SQL literals and quote strings themselves.
class Orders : public test::TOrderTest {
 protected:
  // The rate is a percentage given as an SQL number. For example, "9.975" makes T2 take 9.975% of
  // its base in the tax-on-tax case.
  void Tax(const std::string& id, const std::string& rate) {
    pr().Exec(
        {"INSERT INTO PRTAX (TAXID, ABBR_1, ABBR_2, CAPTION_1, CAPTION_2, TAXRATE) VALUES ('" + id +
         "', 'T', 'T', 'Tax', 'Taxe', " + rate + ")"});
  }
  /// A definition's tax row: APPLYORDER, TAXID, method, threshold and flag as SQL.
  void DefTax(const std::string& defId, const std::string& values) {
    // UPDATE OR INSERT keeps one PRTAXDEF row however many times a definition gets a tax. Each
    // call adds one PRTAXDEFTAXES row, so D2 and DZ end up with two taxes each.
    pr().Exec({"UPDATE OR INSERT INTO PRTAXDEF (TAXDEFID) VALUES ('" + defId + "')",
               "INSERT INTO PRTAXDEFTAXES (TAXDEFID, APPLYORDER, TAXID, APPLYTAXMETHOD, "
               "EXEMPT_THRES_AMOUNT, EXEMPT_THRES_TAX_ABOVE_DIFF) VALUES ('" +
                   defId + "', " + values + ")"});
  }
  // UPDATE OR INSERT on both rows lets every case in a loop overwrite the global DISP_PRICE_TAX_IN
  // value left by the case before.
  void TaxIn(const std::string& flag) {
    pr().Exec(
        {"UPDATE OR INSERT INTO PRPARAM (PARAMID, VALUETYPE) VALUES ('DISP_PRICE_TAX_IN', "
         "'S')",
         "UPDATE OR INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) "
         "VALUES ('DISP_PRICE_TAX_IN', 'GLO', 'GLO', '" +
             flag + "')"});
  }
  /// Product `product` (its code the same, class C1/S1, department D) with its SKU `sku`;
  /// `columns` and `values` (SQL) add to the product's row.
  void ProductAndSku(const std::string& product, const std::string& sku,
                     const std::string& columns = "", const std::string& values = "") {
    // The optional column list and value list are each added with a leading comma only when
    // non-empty. Otherwise the product has just its fixed columns. The SKU's stock counters all
    // start at zero.
    pr().Exec({"INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT" +
                   (columns.empty() ? "" : ", " + columns) + ") VALUES ('" + product + "', '" +
                   product + "', 'C1', 'S1', 'D'" + (values.empty() ? "" : ", " + values) + ")",
               "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
               "SALESBOCORP) VALUES ('" +
                   sku + "', '" + product + "', 0, 0, 0, 0)"});
  }
  // anfLoadFromDB reads the line from pw.fdb when it is not in memory, which is why tests empty
  // the repository before reading a line they just wrote.
  static TBOPWOrderDetail* Read(const std::string& id) {
    return TBOPWOrderDetail::getInstance(id, anfLoadFromDB, afNothing);
  }
  /// The line's tax rows in memory: "TAXID=amount" with 5 decimals, rows to delete left out.
  static std::vector<std::string> Taxes(TBOPWOrderDetail* line) {
    std::vector<std::string> taxes;
    TBOMap* map = line->PWORDERDETAILTAXES_Map();
    for (std::size_t i = 0; i < map->count(); ++i) {
      auto* row = static_cast<TBoPWORDERDETAILTAXES*>(map->getItem(i));
      // Rows marked for deletion are skipped, so a line whose taxes were dropped shows an empty
      // list even though its rows are still in the map.
      if (row->DeleteOnNextWriteToDb()) continue;
      char amount[32];
      // + 0.0 prints a zero tax of a zero price without its sign.
      std::snprintf(amount, sizeof amount, "%.5f", row->TAXAMOUNT_Field().AsFloat() + 0.0);
      taxes.push_back(row->TAXID_Field().AsString() + "=" + amount);
    }
    // Sorting makes the comparison independent of the map's order, so cases list taxes by id.
    std::sort(taxes.begin(), taxes.end());
    return taxes;
  }
  /// The line's sales-rep split in memory: "EMPLOYEEID=percentage", sorted.
  static std::vector<std::string> Shares(TBOPWOrderDetail* line) {
    std::vector<std::string> shares;
    TBOMap* split = line->PWODSPLITREP_Map();
    for (std::size_t i = 0; i < split->count(); ++i) {
      auto* row = static_cast<TBoPWODSPLITREP*>(split->getItem(i));
      shares.push_back(row->EMPLOYEEID_Field().AsString() + "=" +
                       std::to_string(static_cast<int>(row->PERCENTAGE_Field().AsFloat())));
    }
    std::sort(shares.begin(), shares.end());
    return shares;
  }
};

// Worked cases, all at 5% T1, 9.975% T2 and 7% T4. Tax on tax: 100 gives T1 5, and T2 with method
// 2 takes 9.975% of 105, which is 10.47375. With DISP_PRICE_TAX_IN "Y", the unit tax 0.4995 rounds
// to 0.50 and is then times 3, giving 1.50. With "N", 29.97 × 5% gives 1.4985. DY's threshold of
// 100 with flag Y taxes only the excess: 0 at 100 and 2.5 at 150. DN's flag N taxes the whole 150,
// giving 7.5.
TEST_F(Orders, LineTaxes) {
  Tax("T1", "5");
  Tax("T2", "9.975");
  Tax("T4", "7");
  // Stored out of order: the tax on tax must still come second.
  DefTax("D2", "2, 'T2', '2', NULL, NULL");
  DefTax("D2", "1, 'T1', '1', NULL, NULL");
  DefTax("D1", "1, 'T1', '1', NULL, NULL");
  DefTax("DY", "1, 'T1', '1', 100, 'Y'");
  DefTax("DN", "1, 'T1', '1', 100, 'N'");
  DefTax("DZ", "1, 'T1', '1', NULL, NULL");
  DefTax("DZ", "4, 'T4', '1', NULL, NULL");
  DefTax("DR", "1, 'T4', '1', NULL, NULL");
  // Zip rates. A9's nine-digit zip starts with 12345, and its line of type "S" takes rate 8 for
  // T1. A3's zip "123" keeps T1 at 5 even though a "123" row exists. A lower-case "s" also keeps
  // 5. In every zip case T4 stays at 7.
  pr().Exec({"INSERT INTO PRTAXESBYZIPCODE (ZIPCODE, TAXRATE1) VALUES ('12345', 8)",
             "INSERT INTO PRTAXESBYZIPCODE (ZIPCODE, TAXRATE1) VALUES ('123', 9)"});
  pw().Exec({"INSERT INTO PWADDR (ADDRID, TAXZONEID, ZIPCODE) VALUES ('A9', 'Z', '123456789')",
             "INSERT INTO PWADDR (ADDRID, TAXZONEID, ZIPCODE) VALUES ('A3', 'Z', '123')"});
  // The sold line of the return, invoiced, with its stored tax.
  Line("SOLD", "QTY, SELLPRICE, TAXDEFID, INVOICEID", "2, 10, 'DR', 'INV1'");
  pw().Exec(
      {"INSERT INTO PWORDERDETAILTAXES (ORDERDETAILID, TAXID, TAXAMOUNT, APPLYORDER) "
       "VALUES ('SOLD', 'T4', 1.00, 1)"});

  struct TCase {
    const char* name;
    const char* taxIn;
    const char* columns;
    const char* values;
    std::vector<std::string> taxes;
  };
  const TCase cases[] = {
      {"tax on tax",
       "N",
       "QTY, SELLPRICE, TAXDEFID",
       "1, 100, 'D2'",
       {"T1=5.00000", "T2=10.47375"}},
      {"unit tax rounded", "Y", "QTY, SELLPRICE, TAXDEFID", "3, 9.99, 'D1'", {"T1=1.50000"}},
      {"line amount rounded", "N", "QTY, SELLPRICE, TAXDEFID", "3, 9.99, 'D1'", {"T1=1.49850"}},
      {"threshold equal to the price",
       "N",
       "QTY, SELLPRICE, TAXDEFID",
       "1, 100, 'DY'",
       {"T1=0.00000"}},
      {"above the threshold", "N", "QTY, SELLPRICE, TAXDEFID", "1, 150, 'DY'", {"T1=2.50000"}},
      {"whole price above", "N", "QTY, SELLPRICE, TAXDEFID", "1, 150, 'DN'", {"T1=7.50000"}},
      {"nine-digit zip",
       "N",
       "QTY, SELLPRICE, TAXDEFID, SPECIALLINETYPE, SHIPTOADDRID",
       "1, 100, 'DZ', 'S', 'A9'",
       {"T1=8.00000", "T4=7.00000"}},
      {"short zip",
       "N",
       "QTY, SELLPRICE, TAXDEFID, SPECIALLINETYPE, SHIPTOADDRID",
       "1, 100, 'DZ', 'S', 'A3'",
       {"T1=5.00000", "T4=7.00000"}},
      {"ship-to-store keeps its rate",
       "N",
       "QTY, SELLPRICE, TAXDEFID, SPECIALLINETYPE, SHIPTOADDRID",
       "1, 100, 'DZ', 's', 'A9'",
       {"T1=5.00000", "T4=7.00000"}},
      {"return at the sold price",
       "N",
       "QTY, SELLPRICE, TAXDEFID, RETURNOFODID",
       "-1, 10, 'DR', 'SOLD'",
       {"T4=-0.50000"}},
      {"return at another price",
       "N",
       "QTY, SELLPRICE, TAXDEFID, RETURNOFODID",
       "-1, 9, 'DR', 'SOLD'",
       {"T4=-0.63000"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TaxIn(c.taxIn);
    Line("L1", c.columns, c.values);
    // Emptying the repository before the read makes L1 come from pw.fdb, as the upload job reads
    // it. Emptying it again before the delete means the next case's L1 is read from its own new
    // row.
    gBORepository.RemoveAllBOFromMemory();
    TBOPWOrderDetail* line = Read("L1");
    line->CalculateTaxes(false);
    EXPECT_EQ(Taxes(line), c.taxes);
    gBORepository.RemoveAllBOFromMemory();
    pw().Exec({"DELETE FROM PWORDERDETAIL WHERE ORDERDETAILID = 'L1'"});
  }
}

TEST_F(Orders, LineWithoutDefinitionOrClosed) {
  Tax("T1", "5");
  DefTax("D1", "1, 'T1', '1', NULL, NULL");
  // Each line gets a stored T1 row of 0.42 that the calculation either keeps, replaces or drops.
  // NODEF has no definition, CLOSED is invoiced and BAD names a definition with no row.
  Line("NODEF", "QTY, SELLPRICE", "1, 100");
  Line("CLOSED", "QTY, SELLPRICE, TAXDEFID, INVOICEID", "1, 100, 'D1', 'INV1'");
  Line("BAD", "QTY, SELLPRICE, TAXDEFID", "1, 100, 'XX'");
  for (const char* id : {"NODEF", "CLOSED", "BAD"}) {
    pw().Exec({std::string("INSERT INTO PWORDERDETAILTAXES (ORDERDETAILID, TAXID, TAXAMOUNT, "
                           "APPLYORDER) VALUES ('") +
               id + "', 'T1', 0.42, 1)"});
  }

  TBOPWOrderDetail* noDef = Read("NODEF");
  noDef->CalculateTaxes(false);
  // anfNothing returns only what is already in memory, so the assert shows CalculateTaxes kept the
  // old row rather than removing it. The row is zeroed and marked for deletion, and Touch then
  // sets OPTYPE to "D".
  auto* old = TBoPWORDERDETAILTAXES::getInstance("NODEF", "T1", anfNothing, afNothing);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->TAXAMOUNT_Field().AsFloat(), 0);
  EXPECT_TRUE(old->DeleteOnNextWriteToDb());
  old->Touch();
  EXPECT_EQ(old->OPTYPE_Field().AsString(), "D");

  TBOPWOrderDetail* closed = Read("CLOSED");
  // An invoiced line keeps its stored 0.42 unless the argument is true, which recomputes the tax
  // to 5% of 100.
  closed->CalculateTaxes(false);
  EXPECT_EQ(Taxes(closed), std::vector<std::string>{"T1=0.42000"});
  closed->CalculateTaxes(true);
  EXPECT_EQ(Taxes(closed), std::vector<std::string>{"T1=5.00000"});

  TBOPWOrderDetail* bad = Read("BAD");
  // The map is made read-only before the failing call. The last check shows it is still read-only
  // after EBONotFoundInDB has left CalculateTaxes.
  bad->PWORDERDETAILTAXES_Map()->SetisReadOnly(true);
  EXPECT_THROW(bad->CalculateTaxes(false), EBONotFoundInDB);
  EXPECT_TRUE(bad->PWORDERDETAILTAXES_Map()->isReadOnly());
}

TEST_F(Orders, TaxRowDeletedEarlierComesBackAsNew) {
  Tax("T1", "5");
  DefTax("D1", "1, 'T1', '1', NULL, NULL");
  Line("L1", "QTY, SELLPRICE, TAXDEFID", "1, 100, 'D1'");
  // The stored row carries OPTYPE "D" and a zero amount. Recomputing gives the row OPTYPE "I" and
  // 5.00, so writing it stores "I/5.00" and it goes out again as a new row.
  pw().Exec(
      {"INSERT INTO PWORDERDETAILTAXES (ORDERDETAILID, TAXID, TAXAMOUNT, APPLYORDER, "
       "OPTYPE) VALUES ('L1', 'T1', 0, 1, 'D')"});
  TBOPWOrderDetail* line = Read("L1");
  line->CalculateTaxes(false);
  auto* row = TBoPWORDERDETAILTAXES::getInstance("L1", "T1", anfNothing, afNothing);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->OPTYPE_Field().AsString(), "I");
  row->WriteToDB();
  EXPECT_EQ(pw().Rows("SELECT OPTYPE || '/' || CAST(TAXAMOUNT AS NUMERIC(15, 2)) FROM "
                      "PWORDERDETAILTAXES"),
            std::vector<std::string>{"I/5.00"});
}

TEST_F(Orders, SplitRowDeletedEarlierComesBackAsNew) {
  // PARAM_SPLIT_REP "Y" makes split rows apply. Employee 0012 exists so each way of adding a share
  // can find it.
  pr().Exec(
      {"INSERT INTO PREMPLOYEE (EMPLOYEEID, FIRSTNAME, LASTNAME, ADMINDEPTID, BRANCHID, "
       "EMPSTATUSID) VALUES ('0012', 'F', 'L', 'D', '01', 'A')",
       "INSERT INTO PRPARAM (PARAMID, VALUETYPE) VALUES ('PARAM_SPLIT_REP', 'S')",
       "INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES "
       "('PARAM_SPLIT_REP', 'GLO', 'GLO', 'Y')"});
  Line("H1", "QTY, SELLPRICE, SALESREPEMPLID", "1, 10, '0012'");
  // A line whose share was sent already: its row carries no marker.
  Line("R1", "QTY, SELLPRICE, SALESREPEMPLID", "1, 10, '0012'");
  pw().Exec(
      {"INSERT INTO PWODSPLITREP (ORDERDETAILID, EMPLOYEEID, PERCENTAGE) VALUES ('R1', '0012', "
       "100)"});
  // Every way a representative's share comes back: the main one, one from a history line and
  // one copied from another line.
  const std::function<void(TBOPWOrderDetail*)> adders[] = {
      [](TBOPWOrderDetail* line) { line->AddODSplitRepIfMissing(); },
      [](TBOPWOrderDetail* line) {
        // The history CSV gives 0012 the whole share. ReplicateSalesRepsFromOD reads it from the
        // history line instead of that line's stored rows.
        TBOPWOrderDetail* history = Read("H1");
        history->tempSplitRepCsvFromHistoryLine = "0012=100";
        line->ReplicateSalesRepsFromOD(history);
      },
      [](TBOPWOrderDetail* line) { line->ReplicateSalesRepsFromOD(Read("R1")); }};
  for (std::size_t i = 0; i < std::size(adders); ++i) {
    SCOPED_TRACE(i);
    // Every pass starts from the same state: L1 with a stored 0% row for 0012 marked "D". Each
    // adder must turn it back into "I" with 100%.
    Line("L1", "QTY, SELLPRICE, SALESREPEMPLID", "1, 10, '0012'");
    pw().Exec(
        {"INSERT INTO PWODSPLITREP (ORDERDETAILID, EMPLOYEEID, PERCENTAGE, OPTYPE) VALUES "
         "('L1', '0012', 0, 'D')"});
    TBOPWOrderDetail* line = Read("L1");
    adders[i](line);
    auto* row = TBoPWODSPLITREP::getInstance("L1", "0012", anfNothing, afNothing);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->OPTYPE_Field().AsString(), "I");
    row->WriteToDB();
    // Stored as new, so the next upload sends it.
    EXPECT_EQ(pw().Rows("SELECT OPTYPE || '/' || CAST(PERCENTAGE AS INTEGER) FROM PWODSPLITREP "
                        "WHERE ORDERDETAILID = 'L1'"),
              std::vector<std::string>{"I/100"});
    // Memory is emptied and both L1 rows are deleted, so the next adder does not find this pass's
    // row in the repository or in pw.fdb.
    gBORepository.RemoveAllBOFromMemory();
    pw().Exec({"DELETE FROM PWODSPLITREP WHERE ORDERDETAILID = 'L1'",
               "DELETE FROM PWORDERDETAIL WHERE ORDERDETAILID = 'L1'"});
  }
}

// A line's split and tax rows read again after the repository freed a stored one: the rows
// computed in memory and not stored yet stay, and the read-only maps stay read-only.
TEST_F(Orders, UnsavedSplitAndTaxRowsStayWhenTheirMapIsReadAgain) {
  Tax("T1", "5");
  Tax("T2", "10");
  DefTax("D1", "1, 'T1', '1', NULL, NULL");
  DefTax("D1", "2, 'T2', '1', NULL, NULL");
  pr().Exec(
      {"INSERT INTO PREMPLOYEE (EMPLOYEEID, FIRSTNAME, LASTNAME, ADMINDEPTID, BRANCHID, "
       "EMPSTATUSID) VALUES ('0034', 'F', 'L', 'D', '01', 'A')"});
  // Only 0012's 0% split row and T2's 10.00 tax are stored. AddODSplitRepIfMissing adds 0034 at
  // 100% and CalculateTaxes adds T1 at 5, both in memory only.
  Line("L1", "QTY, SELLPRICE, TAXDEFID, SALESREPEMPLID", "1, 100, 'D1', '0034'");
  pw().Exec(
      {"INSERT INTO PWODSPLITREP (ORDERDETAILID, EMPLOYEEID, PERCENTAGE) VALUES ('L1', '0012', "
       "0)",
       "INSERT INTO PWORDERDETAILTAXES (ORDERDETAILID, TAXID, TAXAMOUNT, APPLYORDER) VALUES "
       "('L1', 'T2', 10, 2)"});
  TBOPWOrderDetail* line = Read("L1");
  line->AddODSplitRepIfMissing();
  line->CalculateTaxes(false);
  // The checks below show that making the line read-only also leaves both of its maps read-only.
  line->SetisReadOnly(true);
  const std::vector<std::string> shares = {"0012=0", "0034=100"};
  const std::vector<std::string> taxes = {"T1=5.00000", "T2=10.00000"};
  ASSERT_EQ(Shares(line), shares);
  ASSERT_EQ(Taxes(line), taxes);

  // Freeing one stored member of each map makes the next access read the map again. The expected
  // lists are unchanged, so the rows made in memory are kept alongside the ones read back.
  gBORepository.RemoveBO(TBoPWODSPLITREP::getInstance("L1", "0012", anfNothing, afNothing));
  gBORepository.RemoveBO(TBoPWORDERDETAILTAXES::getInstance("L1", "T2", anfNothing, afNothing));
  EXPECT_EQ(Shares(line), shares);
  EXPECT_EQ(Taxes(line), taxes);
  for (TBOMap* map : {line->PWODSPLITREP_Map(), line->PWORDERDETAILTAXES_Map()}) {
    EXPECT_TRUE(map->isReadOnly());
  }
  // The unsaved rows are still not in pw.fdb, and the tables hold only what was stored before.
  // Reading the maps again wrote nothing.
  EXPECT_EQ(TBoPWODSPLITREP::getInstance("L1", "0034", anfNothing, afNothing)->DBStatus(),
            dsNotExists);
  EXPECT_EQ(TBoPWORDERDETAILTAXES::getInstance("L1", "T1", anfNothing, afNothing)->DBStatus(),
            dsNotExists);
  EXPECT_EQ(pw().Rows("SELECT EMPLOYEEID FROM PWODSPLITREP"), std::vector<std::string>{"0012"});
  EXPECT_EQ(pw().Rows("SELECT TAXID || '/' || CAST(TAXAMOUNT AS NUMERIC(15, 2)) FROM "
                      "PWORDERDETAILTAXES"),
            std::vector<std::string>{"T2/10.00"});
}

TEST_F(Orders, TaxTotalLeavesNoAccumulator) {
  Tax("T1", "5");
  Tax("T3", "9.975");
  DefTax("D1", "1, 'T1', '1', NULL, NULL");
  DefTax("D1", "2, 'T3', '1', NULL, NULL");
  Line("L1", "QTY, SELLPRICE, TAXDEFID", "1, 100, 'D1'");
  Line("BAD", "QTY, SELLPRICE, TAXDEFID", "1, 100, 'XX'");
  // Counts the PWINVOICETAXES accumulators left in the repository. A missing map counts as zero.
  const auto leftOver = [] {
    TBOMap* totals = gBORepository.GetBOMap("PWINVOICETAXES", false);
    return totals != nullptr ? totals->count() : 0;
  };
  TBOPWOrderDetail* line = Read("L1");
  // 5% and 9.975% of 100 make 14.975. Rounded to cents this is 14.98, and with the price added the
  // unrounded total is 114.975.
  EXPECT_NEAR(line->getLineTaxTotal(true), 14.98, 1e-9);
  EXPECT_NEAR(line->getLineTaxTotal(false), 14.975, 1e-9);
  EXPECT_NEAR(line->getLineTotTaxInNotRounded(), 114.975, 1e-9);
  EXPECT_EQ(leftOver(), 0u);

  TBoPWORDER* order = TBoPWORDER::getInstance("O1", anfLoadFromDB, afNothing);
  // No map gives a zero total. The order's own map holds BAD, whose definition XX has no row, so
  // the total throws. The count after both calls shows no accumulator is left behind, even by the
  // throw.
  EXPECT_EQ(order->getTaxTotal(nullptr, true), 0);
  EXPECT_THROW(order->getTaxTotal(order->PWORDERDETAIL_Map(), true), EBONotFoundInDB);
  EXPECT_EQ(leftOver(), 0u);

  // A real invoice id keeps its accumulators, keyed by their application order.
  TBOMap lines(false, true);
  // With a real invoice id the accumulators stay in the repository, two of them here. They are
  // keyed "APPLYORDER=TAXID", so "1=T1" sorts first. T3's reversed rate is 9.975 / 100 and its
  // subtotal is the price of 100.
  lines.AddBO(line, false);
  std::map<std::string, TBoPWINVOICETAXES*> sorted;
  order->FillSortedListWithPWInvoiceTaxesForOrderDetailMap(&lines, "INV2", &sorted);
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted.begin()->first, "1=T1");
  EXPECT_NEAR(sorted["2=T3"]->tempReversedTaxRate, 0.09975, 1e-9);
  EXPECT_NEAR(sorted["2=T3"]->tempSubTotalForTax, 100, 1e-9);
  EXPECT_EQ(leftOver(), 2u);
}

TEST_F(Orders, ClosedAndRemoveLine) {
  // An invoice id of "N/A" does not close the line, and the repair header id is there to show that
  // RemoveLine clears it.
  Line("L1", "QTY, SELLPRICE, INVOICEID, REPAIRHEADERID", "2, 10, 'N/A', 'R1'");
  TBoPWORDER* order = TBoPWORDER::getInstance("O1", anfLoadFromDB, afNothing);
  TBOPWOrderDetail* line = Read("L1");
  EXPECT_FALSE(order->isClosed());
  EXPECT_FALSE(line->isClosed());
  EXPECT_FALSE(order->isEmptyTransaction());

  // RemoveLine keeps the line in the order and only zeroes its quantity and repair link. With no
  // quantity left, the order counts as an empty transaction.
  order->RemoveLine(line);
  EXPECT_EQ(line->QTY_Field().AsInteger(), 0);
  EXPECT_TRUE(line->REPAIRHEADERID_Field().isNull());
  EXPECT_EQ(order->Lines().size(), 1u);
  EXPECT_TRUE(order->isEmptyTransaction());

  // Invoicing an order whose lines are all zero closes it as a cancelled transaction, and a closed
  // order refuses RemoveLine.
  order->setInvoiceId("INV1");
  EXPECT_TRUE(order->isClosed());
  EXPECT_TRUE(line->isClosed());  // "N/A" on the line, closed through the order
  EXPECT_EQ(order->getTransactionType(), ttCancelledTransaction);
  EXPECT_THROW(order->RemoveLine(line), EBOException);
  // Setting the same id again and setting "NA" are both accepted without change. A different
  // invoice id throws, and the order keeps INV1.
  order->setInvoiceId("INV1");
  order->setInvoiceId("NA");
  EXPECT_THROW(order->setInvoiceId("INV2"), EBOException);
  EXPECT_EQ(order->INVOICEID_Field().AsString(), "INV1");

  // A line whose order id is "NONE" is closed by its own invoice id.
  auto invoiced = test::NewRow<TBOPWOrderDetail>({"L2"});
  invoiced->ORDERID_Field().SetAsString("NONE");
  invoiced->INVOICEID_Field().SetAsString("A123");
  EXPECT_TRUE(invoiced->isClosed());
}

TEST_F(Orders, NotAnInvoiceIsStoredNull) {
  Line("L1", "QTY, SELLPRICE", "1, 10");
  TBoPWORDER* order = TBoPWORDER::getInstance("O1", anfLoadFromDB, afNothing);
  // "N/A" on the order and "NA" on the line are each written as NULL, not as text.
  order->INVOICEID_Field().SetAsString("N/A");
  order->WriteToDB();
  TBOPWOrderDetail* line = Read("L1");
  line->INVOICEID_Field().SetAsString("NA");
  line->WriteToDB();
  EXPECT_EQ(pw().Rows("SELECT COALESCE(INVOICEID, 'null') FROM PWORDER UNION ALL "
                      "SELECT COALESCE(INVOICEID, 'null') FROM PWORDERDETAIL"),
            (std::vector<std::string>{"null", "null"}));
}

TEST_F(Orders, QuotesInIdsAreData) {
  pw().Exec(
      {"INSERT INTO PWORDER (ORDERID, CUSTID, ORDERDATE, SHIPDATE, CREATIONBRANCHID, "
       "CASHID, CASHIEREMPLOYEEID, OPTYPE) VALUES ('O''2', 'C1', '2026-01-05', "
       "'2026-01-05', '01', '0101', 'E1', 'U')"});
  // The id "O'2" finds the row stored as 'O''2' with OPTYPE "U". An id made of quotes and an
  // always-true comparison finds no row, so quotes in the id are compared as data.
  EXPECT_TRUE(TBoPWORDER::HasAnOptypeFlagInDB("O'2", ""));
  EXPECT_FALSE(TBoPWORDER::HasAnOptypeFlagInDB("O1", "BO_PW"));
  EXPECT_FALSE(TBoPWORDER::HasAnOptypeFlagInDB("x'or'1'='1", ""));
  // O1 had no flag found before. Once an invoice row of O1 with OPTYPE "I" exists, the same call
  // finds one.
  pw().Exec(
      {"INSERT INTO PWINVOICE (INVOICEID, CASHZID, ORDERID, OPTYPE) VALUES ('I1', 'Z1', "
       "'O1', 'I')"});
  EXPECT_TRUE(TBoPWORDER::HasAnOptypeFlagInDB("O1", ""));
}

TEST_F(Orders, SplitRepsFromTheHistoryLine) {
  for (const char* id : {"0012", "0034", "0099"}) {
    pr().Exec({std::string("INSERT INTO PREMPLOYEE (EMPLOYEEID, FIRSTNAME, LASTNAME, "
                           "ADMINDEPTID, BRANCHID, EMPSTATUSID) VALUES ('") +
               id + "', 'F" + id + "', 'L', 'D', '01', 'A')"});
  }
  // RETURN_EMPL_WHEN_INVALID names 0099, which stands in for any employee in the history CSV that
  // has no PREMPLOYEE row.
  pr().Exec({"INSERT INTO PRPARAM (PARAMID, VALUETYPE) VALUES ('PARAM_SPLIT_REP', 'S')",
             "INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES "
             "('PARAM_SPLIT_REP', 'GLO', 'GLO', 'Y')",
             "INSERT INTO PRPARAM (PARAMID, VALUETYPE) VALUES ('RETURN_EMPL_WHEN_INVALID', 'S')",
             "INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES "
             "('RETURN_EMPL_WHEN_INVALID', 'GLO', 'GLO', '0099')"});
  Line("H1", "QTY, SELLPRICE, SALESREPEMPLID", "1, 10, '0012'");
  struct TCase {
    const char* history;
    std::vector<std::string> shares;
  };
  // In the second case 9999 has no row, so its 40% goes to 0099 and 0012 keeps 60%. In both cases
  // the line's main rep becomes the first employee in the CSV.
  const TCase cases[] = {{"0012=60,0034=40", {"0012=60", "0034=40"}},
                         {"0012=60,9999=40", {"0012=60", "0099=40"}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.history);
    Line("L1", "QTY, SELLPRICE", "1, 10");
    TBOPWOrderDetail* history = Read("H1");
    history->tempSplitRepCsvFromHistoryLine = c.history;
    TBOPWOrderDetail* line = Read("L1");
    line->ReplicateSalesRepsFromOD(history);
    EXPECT_EQ(line->SALESREPEMPLID_Field().AsString(), "0012");
    EXPECT_EQ(Shares(line), c.shares);
    // The row's name only once the employee is in memory.
    EXPECT_EQ(
        static_cast<TBoPWODSPLITREP*>(line->PWODSPLITREP_Map()->getItem(0))->getStrValue("NAME"),
        "F0012 L");
    // L1 is freed and deleted after each case, so the next case replicates into a line with no
    // split rows.
    gBORepository.RemoveAllBOFromMemory();
    pw().Exec({"DELETE FROM PWORDERDETAIL WHERE ORDERDETAILID = 'L1'"});
  }
}

TEST_F(Orders, KitItemsBySerialNumberHoldingAQuote) {
  // K1 is a kit exploded at sale, with component SKU C1 twice. For serial S'1 its serial row names
  // component serial CS9. The serial holds a quote so the lookup must treat it as data.
  pr().Exec(
      {"INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT, "
       "EXPLODEKITATSALE) VALUES ('K1', 'KIT', 'C', 'S', 'D', 'A')",
       "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT) VALUES "
       "('P2', 'PART', 'C', 'S', 'D')",
       "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('SK1', 'K1', 0, 0, 0, 0)",
       "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('C1', 'P2', 0, 0, 0, 0)",
       "INSERT INTO PRKIT (PRODUCTID, SKUID, QTY) VALUES ('K1', 'C1', 2)",
       "INSERT INTO PRKITCSERIAL (PRODUCTID, SERIALNUM, KITC_PRODUCTID, KITC_SERIALNUM) "
       "VALUES ('K1', 'S''1', 'P2', 'CS9')"});
  Line("L1", "QTY, SELLPRICE, SKUID, SERIALNUM", "1, 10, 'SK1', 'S''1'");
  Line("L2", "QTY, SELLPRICE, SKUID, SERIALNUM", "1, 10, 'SK1', 'S2'");
  Line("L3", "QTY, SELLPRICE, SKUID", "1, 10, 'SK1'");
  struct TCase {
    const char* line;
    const char* table;
    const char* key;
  };
  // L1's serial has a PRKITCSERIAL row. L2's serial S2 has none and falls back to PRKIT, like L3
  // with no serial at all. Either way there is one item, keyed by serial or by SKU.
  const TCase cases[] = {
      {"L1", "PRKITCSERIAL", "CS9"}, {"L2", "PRKIT", "C1"}, {"L3", "PRKIT", "C1"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.line);
    TBOMap& items = Read(c.line)->KitItemsHeterogeneousSkuOrSkuSerialMap();
    ASSERT_EQ(items.count(), 1u);
    TBusinessObject* item = items.getItem(0);
    EXPECT_EQ(item->tableName(), c.table);
    EXPECT_EQ(item->getStrValue(std::string(c.table) == "PRKIT" ? "SKUID" : "KITC_SERIALNUM"),
              c.key);
  }
  EXPECT_EQ(Read("L3")->PictureMap().count(), 0u);
}

TEST_F(Orders, KeptListsReadAgainOnlyWhenAMemberIsFreed) {
  // Each list gets at least one member: two PRKIT rows for the kit, one picture of entity
  // ORDERDETAIL and one of entity NLP, both for L1, and action A1 of order O1.
  pr().Exec(
      {"INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT, "
       "EXPLODEKITATSALE) VALUES ('K1', 'KIT', 'C', 'S', 'D', 'A')",
       "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('SK1', 'K1', 0, 0, 0, 0)",
       "INSERT INTO PRKIT (PRODUCTID, SKUID, QTY) VALUES ('K1', 'C1', 2)",
       "INSERT INTO PRKIT (PRODUCTID, SKUID, QTY) VALUES ('K1', 'C2', 1)",
       "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, ENTITYTYPE, REFID) VALUES ('1', 'a.jpg', "
       "'ORDERDETAIL', 'L1')",
       "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, ENTITYTYPE, REFID) VALUES ('2', 'b.jpg', "
       "'NLP', 'L1')",
       "INSERT INTO PRACTION (ACTIONID, STARTDATE, ACTIONSTATUS, ORDERID) VALUES ('A1', "
       "'2026-01-05', 'O', 'O1')"});
  Line("L1", "QTY, SELLPRICE, SKUID", "1, 10, 'SK1'");
  pw().Exec({"INSERT INTO PWNONLISTEDPROD (ORDERDETAILID, PRODUCTID) VALUES ('L1', 'K1')"});
  TBOPWOrderDetail* line = Read("L1");
  // Each lambda fetches its list afresh, so the check can compare what it gets before and after a
  // member is freed.
  const test::TKeptList lists[] = {
      {"line pictures", [&] { return &line->PictureMap(); }},
      {"kit items", [&] { return &line->KitItemsHeterogeneousSkuOrSkuSerialMap(); }},
      {"non-listed product's pictures",
       [&] {
         return &TBoPWNONLISTEDPROD::getInstance("L1", anfLoadFromDB, afNothing)->PictureMap();
       }},
      {"order actions",
       [&] { return &TBoPWORDER::getInstance("O1", anfLoadFromDB, afNothing)->getActionsMap(); }}};
  for (const test::TKeptList& list : lists) test::ExpectReadAgainOnlyWhenAMemberIsFreed(list);
}

TEST_F(Orders, OneActiveDeliveryPerOrder) {
  // Slip 1 has L1 with quantity 1, and slip 2 has only L2 with quantity 0.
  pw().Exec({"INSERT INTO PWINVDELSLIP (INVDELID, ORDERID) VALUES (1, 'O1')",
             "INSERT INTO PWINVDELSLIP (INVDELID, ORDERID) VALUES (2, 'O1')"});
  Line("L1", "QTY, SELLPRICE, INVDELID", "1, 10, 1");
  Line("L2", "QTY, SELLPRICE, INVDELID", "0, 10, 2");
  TBoPWORDER* order = TBoPWORDER::getInstance("O1", anfLoadFromDB, afNothing);
  // Only deliveries in memory count.
  EXPECT_EQ(order->getUniqueActiveIDS(), nullptr);
  TBoPWINVDELSLIP* first = TBoPWINVDELSLIP::getInstance(1, anfLoadFromDB, afNothing);
  TBoPWINVDELSLIP::getInstance(2, anfLoadFromDB, afNothing);
  // Slip 2's only line has no quantity, so slip 1 is the one active slip. Once L2 gets a quantity,
  // two slips are active and the call throws.
  EXPECT_EQ(order->getUniqueActiveIDS(), first);
  Read("L2")->QTY_Field().SetAsInteger(1);
  EXPECT_THROW(order->getUniqueActiveIDS(), EBOException);
}

TEST_F(Orders, CardVersionsAndAdvantageCode) {
  Line("L1", "QTY, SELLPRICE, CARDID, CONTROLKEY1, CONTROLKEY2, CONTROLKEY3",
       "1, 10, 'OLD', 1, 2, 3");
  Line("L2", "QTY, SELLPRICE, CARDID", "0, 10, 'OLD'");
  // Each rule calls hasAdvantage in a different letter case, and all are recognized. The code
  // comes back upper-cased, as "TWO" shows.
  pr().Exec(
      {"INSERT INTO PRPROMORULE (PROMORULEID, RULETYPE, RULESCRIPT) VALUES (1, 'A', "
       "'if hasAdvantage(''one'') then')",
       "INSERT INTO PRPROMORULE (PROMORULEID, RULETYPE, RULESCRIPT) VALUES (2, 'A', "
       "'HASADVANTAGE(''Two'')')",
       "INSERT INTO PRPROMORULE (PROMORULEID, RULETYPE, RULESCRIPT) VALUES (3, 'A', "
       "'hasadvantage(''three'')')"});
  pw().Exec(
      {"INSERT INTO PWPAYMENT (PAYMENTID, PAYMENTTYPEID, CURRENCYID, AMOUNTPAID, CASHZID, "
       "EXCHRATE, ORDERID) VALUES ('P1', 'CC', 'CAD', 5, 'Z1', 1, 'O1')"});
  TBoPWORDER* order = TBoPWORDER::getInstance("O1", anfLoadFromDB, afNothing);
  // Clearing the card twice still leaves a single empty advantage, and every line's CARDID is
  // nulled.
  order->setCardId("");
  order->setCardId("");
  EXPECT_EQ(order->Advantages, std::vector<std::string>{""});
  for (TBOPWOrderDetail* line : order->Lines()) EXPECT_TRUE(line->CARDID_Field().isNull());
  // A new card goes to the order's CARDNUMBER and to the lines' CARDID, as the last line shows.
  order->setCardId("K9");
  EXPECT_EQ(order->CARDNUMBER_Field().AsString(), "K9");
  EXPECT_EQ(order->Lines().back()->CARDID_Field().AsString(), "K9");

  // The second-control key's code wins over the first's, which wins over the third's.
  EXPECT_EQ(Read("L1")->getAdvantageCode(), "TWO");
  // L2 has no control keys, so it has no advantage code.
  EXPECT_EQ(Read("L2")->getAdvantageCode(), "");

  // Another copy of the same open order, with as many payments and lines.
  auto copy = test::NewRow<TBoPWORDER>({"O1"});
  // A null argument and an identical copy both compare as unknown. The invoiced copy counts as
  // more recent from either side, and a different order id is not the same order.
  EXPECT_EQ(order->CompareVersion(nullptr), crUnknown);
  EXPECT_EQ(order->CompareVersion(copy.get()), crUnknown);
  copy->INVOICEID_Field().SetAsString("INV1");
  EXPECT_EQ(order->CompareVersion(copy.get()), crParamIsMoreRecent);
  EXPECT_EQ(copy->CompareVersion(order), crSelfIsMoreRecent);
  auto other = test::NewRow<TBoPWORDER>({"O2"});
  EXPECT_EQ(order->CompareVersion(other.get()), crNotSameOrder);
}

TEST_F(Orders, CharacteristicValues) {
  // Characteristic 1 holds integers, 2 dates and 3 lookups, and their stored values are all text.
  pr().Exec({"INSERT INTO PRPCARACT (PCARACTID, VALUETYPE, PCARACTGROUPID) VALUES (1, 'I', 1)",
             "INSERT INTO PRPCARACT (PCARACTID, VALUETYPE, PCARACTGROUPID) VALUES (2, 'D', 1)",
             "INSERT INTO PRPCARACT (PCARACTID, VALUETYPE, PCARACTGROUPID, LOOKUPGROUPID) VALUES "
             "(3, 'L', 1, 5)"});
  pw().Exec({"INSERT INTO PWNONLISTEDPROD (ORDERDETAILID, PRODUCTID) VALUES ('L1', 'P1')",
             "INSERT INTO PWCARACTVALUE (PERMID, CARACTID, NLP_ID, VALUESTR) VALUES ('V1', 1, "
             "'L1', '')",
             "INSERT INTO PWCARACTVALUE (PERMID, CARACTID, NLP_ID, VALUESTR) VALUES ('V2', 2, "
             "'L1', '')",
             "INSERT INTO PWCARACTVALUE (PERMID, CARACTID, NLP_ID, VALUESTR) VALUES ('V3', 3, "
             "'L1', 'typed')"});
  auto* nlp = TBoPWNONLISTEDPROD::getInstance("L1", anfLoadFromDB, afNothing);
  // An id with no value row gives null rather than an error.
  EXPECT_EQ(nlp->FindPWCaractValue(9), nullptr);
  TBoPWCARACTVALUE* integer = nlp->FindPWCaractValue(1);
  ASSERT_NE(integer, nullptr);
  // The integer value rejects text that is not a number and trims spaces around one that is.
  EXPECT_THROW(integer->setDisplayValue("abc"), std::exception);
  integer->setDisplayValue(" 42 ");
  EXPECT_EQ(integer->displayValue(), "42");
  TBoPWCARACTVALUE* date = nlp->FindPWCaractValue(2);
  // An empty date is stored as the zero date.
  date->setDisplayValue("");
  EXPECT_EQ(date->VALUEDATE_Field().AsDateTime(), TDateTime(0));
  EXPECT_EQ(nlp->FindPWCaractValue(3)->displayValue(), "typed");
  EXPECT_EQ(nlp->PictureMap().count(), 0u);
}

TEST_F(Orders, PeriodicVisitPackage) {
  pr().Exec({"INSERT INTO PRWARR (WARRID, WARRANTYCODE, VISITCTRLTYPE) VALUES (5, 'E', 'WEEK')",
             "INSERT INTO PRWARR (WARRID, WARRANTYCODE, VISITCTRLTYPE) VALUES (6, 'E', 'WEEKS')",
             "INSERT INTO PRWARR (WARRID, WARRANTYCODE, VISITCTRLTYPE) VALUES (7, 'E', 'week')",
             "INSERT INTO PRWARR (WARRID, WARRANTYCODE, VISITCTRLTYPE) VALUES (8, 'E', 'MONTH')",
             "INSERT INTO PRWARR (WARRID, WARRANTYCODE) VALUES (9, 'E')"});
  // Only the upper-case "WEEK" and "WEEKS" mark a periodic visit package. Lower case, another
  // type, a warranty with no type, an unknown id and a null WARRID do not.
  const struct {
    const char* warrId;
    bool periodic;
  } cases[] = {{"5", true},  {"6", true},   {"7", false},   {"8", false},
               {"9", false}, {"99", false}, {"NULL", false}};
  int n = 0;
  for (const auto& c : cases) {
    // Numbering lines L1 to L7 gives every case its own line.
    const std::string id = "L" + std::to_string(++n);
    Line(id, "QTY, WARRID", std::string("1, ") + c.warrId);
    EXPECT_EQ(Read(id)->isPeriodicVisitPkg(), c.periodic) << "WARRID " << c.warrId;
  }
}

TEST_F(Orders, AssemblyWithComponentsMasterItem) {
  ProductAndSku("PC", "SC", "ASSEMBLYTYPE", "'C'");
  ProductAndSku("PX", "SX", "ASSEMBLYTYPE", "'X'");
  // Segment C counts as ptAssemblyWithComp and segment M as ptTradeInMetal, as the RM cases with
  // and without ptTradeInMetal show.
  pr().Exec({"INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, REPAIRSEGMENT) VALUES ('RC', 'C')",
             "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, REPAIRSEGMENT) VALUES ('RM', 'M')"});
  pw().Exec(
      {"INSERT INTO PWREPAIRHEADER (REPAIRHEADERID, CUSTID, BRANCHID, SERIALNUM, REPAIRTYPE) "
       "VALUES ('RC', 'C1', '01', 'N1', 'RC')",
       "INSERT INTO PWREPAIRHEADER (REPAIRHEADERID, CUSTID, BRANCHID, SERIALNUM, REPAIRTYPE) "
       "VALUES ('RM', 'C1', '01', 'N2', 'RM')"});
  const TSetOfRHProcessType withComp{ptAssemblyWithComp};
  const TSetOfRHProcessType both{ptAssemblyWithComp, ptTradeInMetal};
  const struct {
    const char* sku;
    const char* repair;
    const TSetOfRHProcessType* set;
    bool master;
  } cases[] = {
      {"'SC'", "'RC'", &withComp, true},     // the job's kind in the set, product "C"
      {"'SC'", "'RM'", &withComp, false},    // kind not in the set
      {"'SC'", "'RM'", &both, true},         //
      {"'SX'", "'RC'", &withComp, false},    // product of another assembly type
      {"'SC'", "'GONE'", &withComp, false},  // no such job
      {"'SC'", "NULL", &withComp, false},    // no job
      {"'SC'", "'RC'", nullptr, false},      // empty set
  };
  // An empty set stands for the null case, so RC's kind is not in it and the line is no master.
  const TSetOfRHProcessType none;
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "L" + std::to_string(++n);
    // A repair id with no header, like GONE, gives false here rather than the error getMasterC_OD
    // throws.
    Line(id, "QTY, SKUID, REPAIRHEADERID", std::string("1, ") + c.sku + ", " + c.repair);
    EXPECT_EQ(Read(id)->isAssemblyWithCompMasterItem(c.set != nullptr ? *c.set : none), c.master)
        << id;
  }
}

TEST_F(Orders, SubsidyOfTheLinesProduct) {
  // P1 is listed by product in R1's contract; P2's department 8 has no settings there.
  pr().Exec(
      {"INSERT INTO PRPMERCHDEPT (MERCHDEPTID, CAPTION_1) VALUES (7, 'TOOLS')",
       "INSERT INTO PRPMERCHDEPT (MERCHDEPTID, CAPTION_1) VALUES (8, 'GEAR')",
       "INSERT INTO PRPCLASS (PCLASSID, CAPTION_1, MERCHDEPTID, TAXCLASSID) "
       "VALUES ('C1', 'HAND TOOLS', 7, 'T')",
       "INSERT INTO PRPCLASS (PCLASSID, CAPTION_1, MERCHDEPTID, TAXCLASSID) "
       "VALUES ('C2', 'BOOTS', 8, 'T')",
       "INSERT INTO PRPSUBCLASS (PCLASSID, PSUBCLASSID, CAPTION_1, TAXCLASSID) "
       "VALUES ('C2', 'S1', 'WORK BOOTS', 'T')",
       "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT) "
       "VALUES ('P1', 'A100', 'C1', 'S1', 'D')",
       "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT) "
       "VALUES ('P2', 'B200', 'C2', 'S1', 'D')",
       "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('S1', 'P1', 0, 0, 0, 0)",
       "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('S2', 'P2', 0, 0, 0, 0)",
       "INSERT INTO PRCUSTRESS (RESSID, SHIPTOID, BRANCHID, LIMIT_TYPE) "
       "VALUES ('R1', 'SH1', '01', 'A')",
       "INSERT INTO PRCUSTSHIPTO_AGR_PO (SHIPTOID, PRICELISTID) VALUES ('SH1', 'PL1')",
       "INSERT INTO PRPRICELIST (PRICELISTID) VALUES ('PL1')",
       "INSERT INTO PRPRICELISTDETAIL (PRICELISTDETAILID, PRICELISTID, PRODUCTID, EFDATESTART, "
       "EFDATEENDS, PLD_TYPE, PLD_VALUE, ELIG_GRP, LIMIT_TYPE) VALUES (1, 'PL1', 'P1', "
       "'2000-01-01', '2999-12-31', 'E', 0, 'G', 'A')"});
  const struct {
    const char* sku;
    const char* ressid;
    bool eligible;
    const char* message;  // tempSubsidyDetailMsg after the call
  } cases[] = {
      {"NULL", "R1", false, "before"},  // no product: no answer, no reason
      {"'S1'", "", false, "No resource specified."},
      {"'S1'", "R1", true, "before"},  // no reason: the earlier message stays
      {"'S2'", "R1", false, "No eligibility specified for limit type A for dept 8."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "L" + std::to_string(++n);
    Line(id, "QTY, SKUID", std::string("1, ") + c.sku);
    TBOPWOrderDetail* line = Read(id);
    // The sentinel shows whether the call wrote a reason. It stays "before" when there is no
    // product, and also when the line is eligible.
    line->tempSubsidyDetailMsg = "before";
    // S1's product P1 is listed in PL1, the price list of R1's ship-to SH1, for limit type A. S2's
    // product sits in department 8, which has no setting for that limit type. An empty resource
    // gives its own message.
    EXPECT_EQ(line->IsEligibleForSubsidy(c.ressid), c.eligible) << id;
    EXPECT_EQ(line->tempSubsidyDetailMsg, c.message) << id;
  }
}

TEST_F(Orders, RentalDetailOfTheLine) {
  pw().Exec(
      {"INSERT INTO PWRENTALDETAIL (RENTALDETAILID, CUSTID, BRANCHID, PRODUCTID, SKUID) "
       "VALUES ('RD1', 'C1', '01', 'P1', 'S1')"});
  Line("L1", "QTY, RENTALDETAILID", "1, 'RD1'");
  Line("L2", "QTY, RENTALDETAILID", "1, 'RD9'");
  Line("L3", "QTY", "1");
  // anfNilIfNotInDb turns a rental id with no row into null, while anfLoadFromDB throws for it. A
  // line with no rental id gives null in either mode.
  TBoPWRENTALDETAIL* rental = Read("L1")->getRentalDetail(anfNilIfNotInDb);
  ASSERT_NE(rental, nullptr);
  EXPECT_EQ(rental->SKUID_Field().AsString(), "S1");
  EXPECT_EQ(Read("L2")->getRentalDetail(anfNilIfNotInDb), nullptr);
  EXPECT_THROW(Read("L2")->getRentalDetail(anfLoadFromDB), EBONotFoundInDB);
  EXPECT_EQ(Read("L3")->getRentalDetail(anfLoadFromDB), nullptr);  // no id: nothing to look up
}

TEST_F(Orders, AssemblyMapsOfTheFirstAssembly) {
  pr().Exec(
      {"INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT, "
       "ASSEMBLYTYPE) VALUES ('PA', 'A1', 'C1', 'S1', 'D', 'A')",
       "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT) "
       "VALUES ('P1', 'B1', 'C1', 'S1', 'D')",
       "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('SA', 'PA', 0, 0, 0, 0)",
       "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('S1', 'P1', 0, 0, 0, 0)"});
  const auto ids = [](TBOMap& map) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < map.count(); ++i) {
      out.push_back(
          static_cast<TBOPWOrderDetail*>(map.getItem(i))->ORDERDETAILID_Field().AsString());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  using Ids = std::vector<std::string>;
  TBOMap assembly(false, true), inBag(false, true), special(false, true);

  // Without an assembly line the maps are only emptied.
  Line("L1", "QTY, SKUID, REPAIRHEADERID", "1, 'S1', 'R1'");
  TBoPWORDER* order = TBoPWORDER::getInstance("O1", anfLoadFromDB, afNothing);
  assembly.AddBO(Read("L1"), false);
  order->ExtractAssemblyMaps(&assembly, &inBag, &special);
  EXPECT_EQ(assembly.count(), 0u);
  // Freeing memory makes the next getInstance read O1 again, with the lines added below.
  gBORepository.RemoveAllBOFromMemory();

  Line("L2", "QTY, SKUID, REPAIRHEADERID", "1, 'SA', 'R1'");  // the assembly itself
  Line("L3", "QTY, SKUID, REPAIRHEADERID, SPECIALLINETYPE", "1, 'S1', 'R1', 'L'");
  Line("L4", "QTY, SKUID, REPAIRHEADERID, SPECIALLINETYPE", "1, 'S1', 'R1', 'O'");
  Line("L5", "QTY, SKUID, REPAIRHEADERID", "0, 'S1', 'R1'");  // no quantity
  Line("L6", "QTY, SKUID, REPAIRHEADERID, OPTYPE", "1, 'S1', 'R1', 'D'");
  Line("L7", "QTY, SKUID, REPAIRHEADERID, SPECIALLINETYPE", "1, 'S1', 'R2', 'L'");
  Line("L8", "QTY, SKUID, SPECIALLINETYPE", "1, 'S1', 'O'");
  order = TBoPWORDER::getInstance("O1", anfLoadFromDB, afNothing);
  // Only lines on the assembly's repair job R1 with a quantity and not marked "D" are gathered.
  // This leaves out the assembly line L2 itself, L5, L6, L7 on R2 and L8 with no job. Lines of
  // type "L" also go to the in-bag map and type "O" to the special map.
  order->ExtractAssemblyMaps(&assembly, &inBag, &special);
  EXPECT_EQ(ids(assembly), (Ids{"L1", "L3", "L4"}));
  EXPECT_EQ(ids(inBag), Ids{"L3"});
  EXPECT_EQ(ids(special), Ids{"L4"});

  // A missing map is skipped; the others are emptied and filled again.
  order->ExtractAssemblyMaps(nullptr, &inBag, nullptr);
  EXPECT_EQ(ids(inBag), Ids{"L3"});
  EXPECT_EQ(ids(special), Ids{"L4"});
  order->ExtractAssemblyMaps(nullptr, nullptr, nullptr);
  EXPECT_EQ(ids(inBag), Ids{"L3"});
}

TEST_F(Orders, MixedSalesReps) {
  pr().Exec(
      {"INSERT INTO PREMPLOYEE (EMPLOYEEID, FIRSTNAME, LASTNAME, ADMINDEPTID, BRANCHID, "
       "EMPSTATUSID) VALUES ('0012', 'Ann', 'Lee', 'D', '01', 'A')",
       "INSERT INTO PREMPLOYEE (EMPLOYEEID, FIRSTNAME, LASTNAME, ADMINDEPTID, BRANCHID, "
       "EMPSTATUSID) VALUES ('0034', 'Bob', 'Ray', 'D', '01', 'A')"});
  struct TLine {
    const char* rep;  // SQL
    int qty;
    const char* optype;  // SQL
  };
  struct TCase {
    const char* name;
    std::vector<TLine> lines;  // in line order
    bool mixed;
  };
  // Only lines with a quantity and not marked "D" count. A null rep before the first rep is
  // ignored, but a null rep after it makes the order mixed.
  const TCase cases[] = {
      {"one rep", {{"'0012'", 1, "NULL"}, {"'0012'", 2, "'U'"}}, false},
      {"two reps", {{"'0012'", 1, "NULL"}, {"'0034'", 1, "NULL"}}, true},
      {"no rep before the first", {{"NULL", 1, "NULL"}, {"'0012'", 1, "NULL"}}, false},
      {"no rep after the first", {{"'0012'", 1, "NULL"}, {"NULL", 1, "NULL"}}, true},
      {"other rep on a zero line", {{"'0012'", 1, "NULL"}, {"'0034'", 0, "NULL"}}, false},
      {"other rep on a deleted line", {{"'0012'", 1, "NULL"}, {"'0034'", 1, "'D'"}}, false},
  };
  // Lines come in the table's stored order: each case has its own order and nothing is
  // deleted, so no line can land in the room a deleted one left.
  int orderNo = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string orderId = "M" + std::to_string(++orderNo);
    // Each case has its own order, and Line's last argument attaches the case's lines to it.
    Order(orderId);
    int n = 0;
    for (const TLine& l : c.lines)
      Line(orderId + "L" + std::to_string(++n), "QTY, SALESREPEMPLID, OPTYPE",
           std::to_string(l.qty) + ", " + l.rep + ", " + l.optype, orderId);
    TBoPWORDER* order = TBoPWORDER::getInstance(orderId, anfLoadFromDB, afNothing);
    EXPECT_EQ(order->hasMixedSalesRep(), c.mixed);
  }
}

TEST_F(Orders, MasterItemOfAnAssemblyWithComponents) {
  ProductAndSku("PC", "SC", "ASSEMBLYTYPE", "'C'");
  ProductAndSku("PX", "SX", "ASSEMBLYTYPE", "'X'");
  // EW1 covers SC on line M, the master item. EW2 covers SX on line X, which is no master item.
  pw().Exec({"INSERT INTO PWEXTWARR (EXTWARRID, ITEMSKUID, ITEMODID) VALUES ('EW1', 'SC', 'M')",
             "INSERT INTO PWEXTWARR (EXTWARRID, ITEMSKUID, ITEMODID) VALUES ('EW2', 'SX', 'X')"});
  Line("M", "QTY, SKUID", "1, 'SC'");
  Line("X", "QTY, SKUID", "1, 'SX'");
  Line("W1", "QTY, SKUID, EXTWARRID", "1, 'SX', 'EW1'");
  Line("W2", "QTY, SKUID, EXTWARRID", "1, 'SX', 'EW2'");
  Line("G", "QTY, SKUID, REPAIRHEADERID", "1, 'SX', 'GONE'");
  const struct {
    const char* line;
    const char* master;  // empty: none
  } cases[] = {
      {"M", "M"},   // the master item itself
      {"W1", "M"},  // through its extended warranty's item line
      {"W2", ""},   // the warranty's item is no master item
      {"X", ""},    // neither
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The line's own SKU settles it for M and X. W1 and W2 are found through the item line of
    // their extended warranty.
    TBOPWOrderDetail* master = Read(c.line)->getMasterC_OD();
    EXPECT_EQ(master != nullptr ? master->ORDERDETAILID_Field().AsString() : "", c.master);
  }
  // A repair job named but not stored is an error, not "no master".
  EXPECT_THROW(Read("G")->getMasterC_OD(), EBONotFoundInDB);
}

TEST_F(Orders, PromotionPackageDisplayPrice) {
  pr().Exec(
      {"INSERT INTO PRPROMORULE (PROMORULEID, RULETYPE, RULESCRIPT) VALUES (7, 'P', "
       "'if nextRuleSeq then pkgPrice(100)')",
       "INSERT INTO PRPROMORULE (PROMORULEID, RULETYPE, RULESCRIPT) VALUES (8, 'P', "
       "'pkgPrice(100)')"});
  // The package's lines: A and C share the dearest price (A comes first), B is cheaper, D is
  // alone in its sequence, E's rule shows no package price, F has its price forced: it shows
  // its own price, yet counts in the package's sum.
  Line("A", "QTY, SELLPRICE, CONTROLKEY1, PROMOSEQ", "1, 60, 7, 1");
  Line("B", "QTY, SELLPRICE, CONTROLKEY1, PROMOSEQ", "2, 20, 7, 1");
  Line("C", "QTY, SELLPRICE, CONTROLKEY1, PROMOSEQ", "1, 60, 7, 1");
  Line("D", "QTY, SELLPRICE, CONTROLKEY1, PROMOSEQ", "1, 30, 7, 2");
  Line("E", "QTY, SELLPRICE, CONTROLKEY1, PROMOSEQ", "1, 15, 8, 1");
  Line("F", "QTY, SELLPRICE, CONTROLKEY1, PROMOSEQ, FORCEDRULE", "1, 25, 7, 1, -2");
  // The rules are read from memory only.
  TBoPRPROMORULE::getInstance(7, anfLoadFromDB, afNothing);
  TBoPRPROMORULE::getInstance(8, anfLoadFromDB, afNothing);
  TBOMap lines(false, true);
  for (const char* id : {"A", "B", "C", "D", "E", "F"}) lines.AddBO(Read(id), false);
  // A shows the package sum 60 + 2 × 20 + 60 + 25 = 185, and B and C show 0. D is alone in
  // sequence 2 and E's rule shows no package price, so both show their own price. F is forced and
  // shows 25 while still counting in A's sum.
  const struct {
    const char* line;
    double shown;
  } cases[] = {{"A", 60 + 40 + 60 + 25}, {"B", 0}, {"C", 0}, {"D", 30}, {"E", 15}, {"F", 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The package is found through the given map, so each line is judged only against the lines in
    // it.
    EXPECT_DOUBLE_EQ(Read(c.line)->getDisplaySellPriceValue(&lines), c.shown);
  }
}

TEST_F(Orders, ClydeWarrantyParentLine) {
  ProductAndSku("PW", "SW", "WARRANTYCODE", "'CLY'");
  ProductAndSku("PX", "SX");
  // The warranty SKU setting is empty here: only a parent line without SKU is the warranty's.
  Line("P0", "QTY", "1");
  // P0 has no SKU, and PX has SX, which is not a warranty product.
  Line("PX", "QTY, SKUID", "1, 'SX'");
  Line("W0", "QTY, SKUID, PARENTORDERDETAILID", "1, 'SW', 'P0'");
  Line("WX", "QTY, SKUID, PARENTORDERDETAILID", "1, 'SW', 'PX'");
  Line("X0", "QTY, SKUID, PARENTORDERDETAILID", "1, 'SX', 'P0'");
  Line("WN", "QTY, SKUID", "1, 'SW'");
  const struct {
    const char* line;
    const char* parent;  // empty: none
  } cases[] = {{"W0", "P0"}, {"WX", ""}, {"X0", ""}, {"WN", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TBOPWOrderDetail* parent = Read(c.line)->getLinkedClydeWarrantyParentOdIfApplicable();
    EXPECT_EQ(parent != nullptr ? parent->ORDERDETAILID_Field().AsString() : "", c.parent);
  }
}

}  // namespace
}  // namespace kestrune
