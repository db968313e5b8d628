// Deliveries with their line sets and shipping charges, and payments, on pr.fdb and pw.fdb made
// from the generated scripts.
#include "tables/sales/deliveries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "support/order_fixture.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/order_lines.hpp"
#include "tables/sales/orders.hpp"
#include "tables/sales/payments.hpp"

namespace kestrune {
namespace {

// Every delivery here belongs to order O1. SetUp adds three shipping charges and their scale rows
// before each test.
class Deliveries : public test::TOrderTest {
 protected:
  void SetUp() override {
    TOrderTest::SetUp();
    // Charge W reads its scale by weight, D by item amount; rows stored out of order.
    pr().Exec(
        {"INSERT INTO PRSHIPPINGCHARGES (CHARGEID, SCALEINDOLLARS, USEEXPEDITESELECTION, "
         "USEEXPEDITEMANUALENTRY) VALUES ('W', 'N', 'Y', 'N')",
         "INSERT INTO PRSHIPPINGCHARGES (CHARGEID, SCALEINDOLLARS) VALUES ('D', 'Y')",
         "INSERT INTO PRSHIPPINGCHARGES (CHARGEID, SCALEINDOLLARS) VALUES ('O', 'N')"});
    // W and D get the same two ranges, with [10,20] paying 8 inserted before [0,10] paying 5, so a
    // lookup cannot rely on insertion order.
    for (const char* charge : {"W", "D"}) {
      pr().Exec({std::string("INSERT INTO PRSHIPPINGCHARGESSCALE (CHARGEID, MINVALUE, MAXVALUE, "
                             "AMOUNT) VALUES ('") +
                     charge + "', 10, 20, 8)",
                 std::string("INSERT INTO PRSHIPPINGCHARGESSCALE (CHARGEID, MINVALUE, MAXVALUE, "
                             "AMOUNT) VALUES ('") +
                     charge + "', 0, 10, 5)"});
    }
    // O's ranges overlap: 7 falls both in [5,50] paying 9 and in [0,10] paying 4.
    pr().Exec(
        {"INSERT INTO PRSHIPPINGCHARGESSCALE (CHARGEID, MINVALUE, MAXVALUE, AMOUNT) VALUES "
         "('O', 5, 50, 9)",
         "INSERT INTO PRSHIPPINGCHARGESSCALE (CHARGEID, MINVALUE, MAXVALUE, AMOUNT) VALUES "
         "('O', 0, 10, 4)"});
  }
  // columns and values each start with a comma so they follow the fixed INVDELID and ORDERID pair.
  // For example, Delivery(2, ", REFINVDELID", ", 1") makes delivery 2 refer to delivery 1.
  void Delivery(int id, const std::string& columns = "", const std::string& values = "") {
    pw().Exec({"INSERT INTO PWINVDELSLIP (INVDELID, ORDERID" + columns + ") VALUES (" +
               std::to_string(id) + ", 'O1'" + values + ")"});
  }
  static TBoPWINVDELSLIP* Read(int id) {
    return TBoPWINVDELSLIP::getInstance(id, anfLoadFromDB, afNothing);
  }
};

TEST_F(Deliveries, LineSetsAndQuantities) {
  pr().Exec(
      {"INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT) VALUES "
       "('P1', 'ONE', 'C', 'S', 'D')",
       "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT, BMKS) "
       "VALUES ('P2', 'TWO', 'C', 'S', 'D', 'N')",
       "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('S1', 'P1', 0, 0, 0, 0)",
       "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('S2', 'P2', 0, 0, 0, 0)"});
  Delivery(1);
  // Through REFINVDELID, delivery 2 becomes the child that FillChildIdsMap finds below.
  Delivery(2, ", REFINVDELID", ", 1");
  Line("L1", "QTY, SELLPRICE, SKUID, INVDELID, QRESERVED", "-2, 5, 'S1', 1, -1");
  Line("L2", "QTY, SELLPRICE, SKUID, INVDELID", "4, 2.5, 'S2', 2");
  Line("L3", "QTY, SELLPRICE, SKUID, INVDELID", "0, 99, 'S1', 1");
  TBoPWINVDELSLIP* master = Read(1);
  TBoPWINVDELSLIP* child = Read(2);
  // L1's quantity of -2 counts as 2, and L3's 0 adds nothing. L2 sits on the child and is not
  // counted here.
  EXPECT_EQ(master->getQtyOfOrderedItems(false), 2);
  EXPECT_EQ(master->getQtyOfOrderedItems(true), 2);
  EXPECT_EQ(master->getQtyOfReservedItems(true), 1);
  // The false form gives -2 × 5 = -10, and the true form gives 0.
  EXPECT_DOUBLE_EQ(master->getItemsSubTotal(false), -10);
  EXPECT_DOUBLE_EQ(master->getItemsSubTotal(true), 0);
  TBOMap children(false, true);
  master->FillChildIdsMap(&children);
  ASSERT_EQ(children.count(), 1u);
  EXPECT_EQ(children.getItem(0), child);
  TBOMap lines(false, true);
  child->FillMapWithOdIncludingChildsExcludingCharges(&lines);
  EXPECT_EQ(lines.count(), 1u);
  // The branch is empty, so the text ends with the space before it.
  EXPECT_EQ(master->getStrValue("VAL_PICKUP_SELECTOR_LINE_1"), "Shipping # 1 from branch ");
}

TEST_F(Deliveries, ShippingScale) {
  Delivery(1, ", WEIGHT", ", 0");
  Line("L1", "QTY, SELLPRICE, INVDELID", "1, 12, 1");
  TBoPWINVDELSLIP* delivery = Read(1);
  struct TCase {
    const char* charge;
    double weight;
    double amount;  // -1: no row
    double closest;
  };
  // W reads the weight: 9.99 falls in [0,10], and 10 is already in [10,20]. 25 is past every row,
  // so there is no row and the closest amount is 8. -1 is below all rows, giving 0. D reads the
  // item amount of 12 and pays 8 whatever the weight. O at 7 takes the row paying 4. An empty or
  // unknown charge gives no row and 0.
  const TCase cases[] = {
      {"W", 9.99, 5, 5}, {"W", 10, 8, 8}, {"W", 25, -1, 8}, {"W", -1, -1, 0},   {"D", 25, 8, 8},
      {"D", 0, 8, 8},    {"O", 7, 4, 4},  {"", 7, -1, 0},   {"NONE", 7, -1, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.charge) + " " + std::to_string(c.weight));
    delivery->WEIGHT_Field().SetAsFloat(c.weight);
    // Starting at -7 shows that every case writes closest.
    double closest = -7;
    TBoPRSHIPPINGCHARGESSCALE* row = delivery->getShippingScale(c.charge, closest);
    EXPECT_EQ(row != nullptr ? row->AMOUNT_Field().AsFloat() : -1, c.amount);
    EXPECT_EQ(closest, c.closest);
  }
}

TEST_F(Deliveries, TotalCharges) {
  Delivery(1, ", WEIGHT, SHIPPINGCHARGEID, SHIPPINGCHARGES, EXPEDITECHARGEID, EXPEDITEAMOUNT",
           ", 25, 'W', 12, 'W', 1");
  Delivery(2, ", REFINVDELID, SHIPPINGCHARGEID, EXPEDITECHARGEID, EXPEDITEAMOUNT",
           ", 1, 'X', 'W', 3");
  Delivery(3, ", DELTYPE, SHIPPINGCHARGEID, EXPEDITECHARGEID, EXPEDITEAMOUNT, OVERSIZEAMOUNT",
           ", 'R', 'W', 'W', 3, 4");
  Delivery(4, ", REFINVDELID", ", 5");
  Delivery(5, ", REFINVDELID", ", 4");
  TBoPWINVDELSLIP* master = Read(1);
  // Beyond the scale: the stored charge as base, the expedite code's closest amount.
  EXPECT_DOUBLE_EQ(master->RecalculateAndGetTotalCharges(), 20);
  // 12 + 8 = 20, and the expedite amount is rewritten from 1 to 8.
  EXPECT_DOUBLE_EQ(master->EXPEDITEAMOUNT_Field().AsFloat(), 8);

  TBoPWINVDELSLIP* child = Read(2);
  // The child takes W from its master in place of X, and its expedite is cleared.
  EXPECT_EQ(child->RecalculateAndGetTotalCharges(), 0);
  EXPECT_EQ(child->SHIPPINGCHARGEID_Field().AsString(), "W");
  EXPECT_TRUE(child->EXPEDITECHARGEID_Field().isNull());
  EXPECT_EQ(child->EXPEDITEAMOUNT_Field().AsFloat(), 0);

  TBoPWINVDELSLIP* returned = Read(3);
  // DELTYPE 'R' zeroes every charge and sets the charge id to MANU.
  EXPECT_EQ(returned->RecalculateAndGetTotalCharges(), 0);
  EXPECT_EQ(returned->SHIPPINGCHARGEID_Field().AsString(), "MANU");
  EXPECT_TRUE(returned->EXPEDITECHARGEID_Field().isNull());
  EXPECT_EQ(returned->EXPEDITEAMOUNT_Field().AsFloat(), 0);
  EXPECT_EQ(returned->OVERSIZEAMOUNT_Field().AsFloat(), 0);

  // Two deliveries naming each other: no row, the closest value left as it was.
  Read(5);
  double closest = -7;
  EXPECT_EQ(Read(4)->getShippingScale("W", closest), nullptr);
  EXPECT_EQ(closest, -7);

  // Choosing charge D clears the weight and the stored charge.
  master->setShippingCharge(TBoPRSHIPPINGCHARGES::getInstance("D", anfLoadFromDB, afNothing));
  EXPECT_EQ(master->WEIGHT_Field().AsFloat(), 0);
  EXPECT_EQ(master->SHIPPINGCHARGES_Field().AsFloat(), 0);
  EXPECT_EQ(master->SHIPPINGCHARGEID_Field().AsString(), "D");
}

TEST_F(Deliveries, WrittenNullsAndInvoiceMarkers) {
  // New delivery 9 is written with only ORDERID set.
  auto delivery = test::NewRow<TBoPWINVDELSLIP>({std::int32_t{9}});
  delivery->SetDBStatus(dsUnknown);
  delivery->ORDERID_Field().SetAsString("O1");
  delivery->WriteToDB(boukInsert);
  // In SQL a NULL anywhere in a || chain makes the whole result NULL. A single row of nine zeros
  // therefore shows each numeric column was written as zero.
  EXPECT_EQ(pw().Rows("SELECT WEIGHT || '/' || SHIPPINGCHARGES || '/' || SHIPPINGCHARGESTAXES || "
                      "'/' || ITEMS || '/' || QTOFBOXES || '/' || ACTUALSHIPPINGCHARGE || '/' || "
                      "USREXPEDITEAMOUNT || '/' || EXPEDITEAMOUNT || '/' || OVERSIZEAMOUNT FROM "
                      "PWINVDELSLIP"),
            std::vector<std::string>{"0.00/0.00/0.00/0/0/0.00/0.00/0.00/0.00"});

  int n = 0;
  for (const char* invoiceId : {"NA", "N/A", "I9"}) {
    auto payment = test::NewRow<TBoPWPAYMENT>({"P" + std::to_string(++n)});
    payment->SetDBStatus(dsUnknown);
    payment->PAYMENTTYPEID_Field().SetAsString("CC");
    payment->CURRENCYID_Field().SetAsString("CAD");
    payment->AMOUNTPAID_Field().SetAsFloat(10);
    payment->CASHZID_Field().SetAsString("Z1");
    payment->EXCHRATE_Field().SetAsFloat(1);
    payment->INVOICEID_Field().SetAsString(invoiceId);
    payment->WriteToDB(boukInsert);
  }
  // NA and N/A are written as NULL, and I9 is kept. Ordering by PAYMENTID gives P1, P2 and P3 in
  // loop order.
  EXPECT_EQ(pw().Rows("SELECT COALESCE(INVOICEID, 'null') FROM PWPAYMENT ORDER BY PAYMENTID"),
            (std::vector<std::string>{"null", "null", "I9"}));
}

}  // namespace
}  // namespace kestrune
