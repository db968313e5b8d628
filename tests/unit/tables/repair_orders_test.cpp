// Repair orders, their lines and critical path, and the sales rows they read, on pr.fdb and
// pw.fdb made from the generated scripts.
#include "tables/store/repair_orders.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "common/date_time.hpp"
#include "kept_list_check.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/addresses.hpp"
#include "tables/sales/customers.hpp"
#include "tables/sales/order_lines.hpp"
#include "tables/sales/order_tables.hpp"
#include "tables/store/messages.hpp"
#include "tables/store/repair_lines.hpp"

namespace kestrune {
namespace {

using test::NewRow;

// Tests of repair headers and lines in pw.fdb, with their types, codes, products and pictures in
// pr.fdb. Most build repair order R1 and load it back by key.
class RepairOrders : public test::TStoreDatabasesTest {
 protected:
  /// Repair order R1 with a repair type and product columns.
  TBoPWREPAIRHEADER* Order(const std::string& values) {
    // `values` continues the column list after SERIALNUM and holds the VALUES clause. Its first
    // value must be 'R1', since that is the key loaded back.
    pw().Exec({"INSERT INTO PWREPAIRHEADER (REPAIRHEADERID, CUSTID, BRANCHID, SERIALNUM" + values});
    return TBoPWREPAIRHEADER::getInstance("R1", anfLoadFromDB, afNothing);
  }
  // Drops every cached object first, so the next getInstance reads the new rows rather than the
  // previous case's R1. Lines are deleted before their headers.
  void Reset() {
    gBORepository.RemoveAllBOFromMemory();
    pw().Exec({"DELETE FROM PWREPAIRDETAIL", "DELETE FROM PWREPAIRHEADER"});
  }
};

// The process type follows the REPAIRSEGMENT of the repair type row, with product and final
// product changing some segments.
TEST_F(RepairOrders, ProcessTypeBySegment) {
  pr().Exec({"INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, REPAIRSEGMENT) VALUES ('RP', 'P')",
             "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, REPAIRSEGMENT) VALUES ('RC', 'C')",
             "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, REPAIRSEGMENT) VALUES ('RM', 'M')",
             "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, REPAIRSEGMENT) VALUES ('RT', 'T')",
             "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, REPAIRSEGMENT) VALUES ('Rt', 't')",
             "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, REPAIRSEGMENT) VALUES ('RU', 'U')",
             "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, REPAIRSEGMENT) VALUES ('RS', 'S')",
             "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, REPAIRSEGMENT) VALUES ('Rs', 's')",
             "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID) VALUES ('RN')"});
  struct TCase {
    const char* type;
    const char* product;
    const char* finalProduct;
    TRHProcessType expected;
  };
  // Segments are case sensitive. 'T' with a product gives a known-product trade-in, while 't'
  // gives a foreign one. 'S' gives a service request, while 's' with a product gives a
  // known-product repair. A final product turns both 'C' and 'U' into a plain assembly. A type row
  // with no segment, or no type at all, gives a repair: known when a product is set, foreign
  // otherwise.
  const TCase cases[] = {
      {"RP", "", "", ptAssembly},
      {"RC", "", "", ptAssemblyWithComp},
      {"RC", "", "F1", ptAssembly},
      {"RU", "", "F1", ptAssembly},
      {"RM", "", "", ptTradeInMetal},
      {"RT", "P1", "", ptTradeinKnownProduct},
      {"Rt", "", "", ptTradeInForeignProduct},
      {"RU", "", "", ptTradeUp},
      {"RS", "", "", ptServiceRequest},
      {"Rs", "P1", "", ptRepairKnownProduct},
      {"RN", "", "", ptRepairForeignProduct},
      {"", "P1", "", ptRepairKnownProduct},
      {"", "", "", ptRepairForeignProduct},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.product + "/" + c.finalProduct);
    TBoPWREPAIRHEADER* order =
        Order(", REPAIRTYPE, PRODUCTID, FINALPRODUCTID) VALUES ('R1', 'C1', '01', 'S', '" +
              std::string(c.type) + "', '" + c.product + "', '" + c.finalProduct + "')");
    EXPECT_EQ(order->getProcessType(), c.expected);
    // Every case reuses key R1, so the cache and rows are cleared before the next insert.
    Reset();
  }
  // A repair type without a row raises.
  TBoPWREPAIRHEADER* missing = Order(", REPAIRTYPE) VALUES ('R1', 'C1', '01', 'S', 'XX')");
  // Type XX has no PRREPAIRTYPE row, so reading the process type must raise.
  EXPECT_THROW(missing->getProcessType(), std::exception);
}

TEST_F(RepairOrders, StateTests) {
  auto order = NewRow<TBoPWREPAIRHEADER>({"R1"});
  // COMPLETED 'R' reads as completed and 'C' as cancelled; the two states exclude each other.
  order->COMPLETED_Field().SetAsString("R");
  EXPECT_TRUE(order->isCompleted());
  EXPECT_FALSE(order->isCancelled());
  EXPECT_TRUE(order->isCompletedOrCanFinalizeAtPosWithoutCompletion());
  order->COMPLETED_Field().SetAsString("C");
  EXPECT_FALSE(order->isCompleted());
  EXPECT_TRUE(order->isCancelled());
  // The test expects a three-character invoice id to count as not invoiced and a four-character
  // one as invoiced.
  order->INVOICEID_Field().SetAsString("123");
  EXPECT_FALSE(order->isInvoiced());
  order->INVOICEID_Field().SetAsString("1234");
  EXPECT_TRUE(order->isInvoiced());
  // Once cancelled and invoiced, the order is expected not to be editable at the point of sale.
  EXPECT_FALSE(order->isEditableAtPos());

  order->OUTMANIFESTID_Field().SetAsString("M1");
  order->INMANIFESTID_Field().SetAsString("M2");
  // Both manifest ids are set, but an out time of 0.00005 days, about four seconds past the zero
  // date, still reads as not out.
  order->tempOutManifestDateTime = TDateTime(0.00005);
  EXPECT_FALSE(order->isOutFor3rdPartyService());
  order->tempOutManifestDateTime = TDateTime(45000.5);
  // Equal out and in times read as back in.
  order->tempInManifestDateTime = TDateTime(45000.5);
  EXPECT_FALSE(order->isOutFor3rdPartyService());
  EXPECT_TRUE(order->isInFrom3rdPartyService());
  // An out time later than the in time reads as out again and no longer in.
  order->tempOutManifestDateTime = TDateTime(45000.6);
  EXPECT_TRUE(order->isOutFor3rdPartyService());
  EXPECT_FALSE(order->isInFrom3rdPartyService());

  order->REPLVALUE_Field().SetAsFloat(1234.5);
  // The replacement value shows a thousands separator and two decimals.
  EXPECT_EQ(order->getStrValue("VAL_RH_REPL_VALUE"), "1,234.50");
  order->custFirstName = " marie-anne ";
  order->custLastName = "DE LA TOUR ";
  // The display name trims both names and capitalises each hyphen-joined part of the first name
  // ("marie-anne" becomes "Marie-Anne"), while the last name keeps its case. getCustName trims but
  // keeps the first name's case.
  EXPECT_EQ(order->getStrValue("VAL_RH_CUST_NAME"), "Marie-Anne DE LA TOUR");
  EXPECT_EQ(order->getCustName(anfNothing), "marie-anne DE LA TOUR");
}

TEST_F(RepairOrders, TotalsAndDeposit) {
  // Repair type RN asks for a 15% deposit.
  pr().Exec({"INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, DEPOSIT_PCT) VALUES ('RN', 15)"});
  TBoPWREPAIRHEADER* order = Order(", REPAIRTYPE) VALUES ('R1', 'C1', '01', 'S', 'RN')");
  // D1 is a plain line, D2 has MERGEINREPAIR 'N', D3 comes from an order line, and D4 has quantity
  // 0.
  pw().Exec(
      {"INSERT INTO PWREPAIRDETAIL (REPAIRDETID, REPAIRHEADERID, SKUID, LINESTAT, QORDERED, "
       "SELLPRICE, PKPRICE, ACCOST) VALUES ('D1', 'R1', 'S1', 'O', 1, 100.05, 110, 50)",
       "INSERT INTO PWREPAIRDETAIL (REPAIRDETID, REPAIRHEADERID, SKUID, LINESTAT, QORDERED, "
       "SELLPRICE, MERGEINREPAIR) VALUES ('D2', 'R1', 'S2', 'O', 2, 10, 'N')",
       "INSERT INTO PWREPAIRDETAIL (REPAIRDETID, REPAIRHEADERID, SKUID, LINESTAT, QORDERED, "
       "SELLPRICE, ORIGODID) VALUES ('D3', 'R1', 'S3', 'O', 1, 7, 'OD1')",
       "INSERT INTO PWREPAIRDETAIL (REPAIRDETID, REPAIRHEADERID, SKUID, LINESTAT, QORDERED, "
       "SELLPRICE) VALUES ('D4', 'R1', 'S4', 'O', 0, 1000)"});
  // With both flags off only D1 counts: 100.05. With both on, D2's 2 × 10 and D3's 7 are added:
  // 127.05. D4's 1000 never shows, since its quantity is 0.
  EXPECT_DOUBLE_EQ(order->getTotalSellPrice(false, false), 100.05);
  EXPECT_DOUBLE_EQ(order->getTotalSellPrice(true, true), 127.05);
  // Only D1 has a PKPRICE and an ACCOST, so these totals equal its values.
  EXPECT_DOUBLE_EQ(order->getTotalScanPrice(false), 110);
  EXPECT_DOUBLE_EQ(order->getTotalCostPrice(false), 50);
  // 15% of 100.05 is 15.0075, expected rounded to 15.01, so the deposit rests on the same 100.05
  // as the sell total with flags off.
  EXPECT_DOUBLE_EQ(order->getTotalSuggDeposit(false), 15.01);
}

// The upload job clears the marker and writes the row back: an empty serial is stored as "NA".
TEST_F(RepairOrders, EmptySerialIsWrittenAsNA) {
  // R1 has an empty serial and OPTYPE 'U'.
  TBoPWREPAIRHEADER* order = Order(", OPTYPE) VALUES ('R1', 'C1', '01', '', 'U')");
  // The global bypass is on only around the op-type change and the write. It is turned off again
  // before any check, so later tests run without it.
  gOpTypeBypass = true;
  order->setOpType("");
  order->WriteToDB();
  gOpTypeBypass = false;
  // Both columns come back in one string: the empty serial is stored as "NA" and the op type as
  // empty.
  EXPECT_EQ(pw().Rows("SELECT SERIALNUM || '/' || TRIM(COALESCE(OPTYPE, '')) FROM PWREPAIRHEADER"),
            std::vector<std::string>{"NA/"});

  // A second order, R2, is inserted with an empty serial and then updated to "SN-9". The update
  // keeps the given serial rather than "NA".
  auto created = NewRow<TBoPWREPAIRHEADER>({"R2"});
  created->SetDBStatus(dsUnknown);
  created->CUSTID_Field().SetAsString("C1");
  created->BRANCHID_Field().SetAsString("01");
  created->SERIALNUM_Field().SetAsString("");
  created->WriteToDB(boukInsert);
  created->SERIALNUM_Field().SetAsString("SN-9");
  created->WriteToDB(boukUpdate);
  EXPECT_EQ(pw().Rows("SELECT SERIALNUM FROM PWREPAIRHEADER WHERE REPAIRHEADERID = 'R2'"),
            std::vector<std::string>{"SN-9"});
}

TEST_F(RepairOrders, LinesDescription) {
  // Repair code RC1 gives the caption used in the line text.
  pr().Exec({"INSERT INTO PRREPAIRCODE (REPAIRCODEID, CAPTION_1) VALUES ('RC1', 'Resize ring')"});
  TBoPWREPAIRHEADER* order = Order(") VALUES ('R1', 'C1', '01', 'S')");
  pw().Exec(
      {"INSERT INTO PWREPAIRDETAIL (REPAIRDETID, REPAIRHEADERID, SKUID, LINESTAT, QORDERED, "
       "REPAIRCODE) VALUES ('D1', 'R1', '', 'O', 1, 'RC1')"});
  // A line with no SKU is described by its repair code and caption. The first flag adds the
  // quantity prefix "1 x".
  EXPECT_EQ(order->getRDDesc(false, false), "RC1 - Resize ring");
  EXPECT_EQ(order->getRDDesc(true, false), "1 x RC1 - Resize ring");
  pw().Exec(
      {"INSERT INTO PWREPAIRDETAIL (REPAIRDETID, REPAIRHEADERID, SKUID, LINESTAT, QORDERED, "
       "WEIGHT) VALUES ('D2', 'R1', 'GONE', 'O', 3, 2.5)"});
  // The cache is cleared so that R1 reloads and its lines include D2.
  gBORepository.RemoveAllBOFromMemory();
  order = TBoPWREPAIRHEADER::getInstance("R1", anfLoadFromDB, afNothing);
  // Lines are joined by CRLF. D2's unknown SKU shows "SKU GONE not found", and its prefix is the
  // weight 2.5 rather than the ordered 3, even with the quantity flag off.
  EXPECT_EQ(order->getRDDesc(false, false), "RC1 - Resize ring\r\n2.5 x SKU GONE not found");
  auto* line = TBoPWREPAIRDETAIL::getInstance("D2", anfLoadFromDB, afNothing);
  // D2 resolves neither a SKU nor a product.
  EXPECT_EQ(line->getSKU(), nullptr);
  EXPECT_EQ(line->getProduct(), nullptr);
  // With neither SKU nor product, the line's first description falls back to its own id.
  EXPECT_EQ(line->getStrValue("VAL_RD_PROD_AND_SKU_DESC_1"), "D2");
}

TEST_F(RepairOrders, MessageLinkTextWithoutItsEntity) {
  // The first link carries an ENTITYNAME; the second does not, and no INVENTORYMASTER row exists
  // for it.
  pw().Exec(
      {"INSERT INTO PWMSGLINKS (MSGID, ENTITYTYPE, ENTITYKEYNAME, ENTITYKEYVALUE, ENTITYNAME) "
       "VALUES ('M1', 'INVBOSKUSUMM', 'SKUID', 'S1', 'kept')",
       "INSERT INTO PWMSGLINKS (MSGID, ENTITYTYPE, ENTITYKEYNAME, ENTITYKEYVALUE) "
       "VALUES ('M1', 'INVENTORYMASTER', 'PRODUCTID', 'P1')"});
  EXPECT_EQ(
      TBoPWMSGLINKS::getInstance("M1", "INVBOSKUSUMM", "SKUID", "S1", anfLoadFromDB, afNothing)
          ->getStrValue("VAL_MSGLINK_AUTO_DESC_LINE1"),
      "kept");
  // Without a name, the text is the entity type with only its first letter upper case, then the
  // key value.
  EXPECT_EQ(TBoPWMSGLINKS::getInstance("M1", "INVENTORYMASTER", "PRODUCTID", "P1", anfLoadFromDB,
                                       afNothing)
                ->getStrValue("VAL_MSGLINK_AUTO_DESC_LINE1"),
            "Inventorymaster P1");
}

TEST_F(RepairOrders, LinesStillLoadAfterReadOnly) {
  TBoPWREPAIRHEADER* order = Order(") VALUES ('R1', 'C1', '01', 'S')");
  pw().Exec(
      {"INSERT INTO PWREPAIRDETAIL (REPAIRDETID, REPAIRHEADERID, SKUID, LINESTAT, QORDERED) "
       "VALUES ('D1', 'R1', 'S1', 'O', 1)"});
  // Read-only is set before the line map is first read, and the line still loads.
  order->SetisReadOnly(true);
  TBOMap* lines = order->PWREPAIRDETAIL_Map();
  ASSERT_EQ(lines->count(), 1u);
  order->SetisReadOnly(false);
  // The map follows later changes to the header's read-only flag, and so does each of its items.
  EXPECT_FALSE(lines->isReadOnly());
  order->SetisReadOnly(true);
  EXPECT_TRUE(lines->isReadOnly());
  EXPECT_TRUE(lines->getItem(0)->isReadOnly());
  // The flag is cleared again at the end.
  order->SetisReadOnly(false);
}

TEST_F(RepairOrders, OrderLineByProcessType) {
  pr().Exec({"INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, REPAIRSEGMENT) VALUES ('RC', 'C')"});
  // Order O123456789 in pw.fdb receives the four detail lines built by `line`, all with SKU 'SKU'.
  pw().Exec(
      {"INSERT INTO PWORDER (ORDERID, CUSTID, ORDERDATE, SHIPDATE, CREATIONBRANCHID, CASHID, "
       "CASHIEREMPLOYEEID) VALUES ('O123456789', 'C1', '2024-03-05', '2024-03-05', '01', '0101', "
       "'E')"});
  const auto line = [](const char* id, const char* repair, int qty, const char* serial) {
    return std::string(
               "INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, QTY, DISCOUNTTYPEID, "
               "CREATIONBRANCHID, CASHZID, REPAIRHEADERID, SERIALNUM, SKUID) VALUES ('") +
           id + "', 'O123456789', " + std::to_string(qty) + ", 'N', '01', 'Z', '" + repair +
           "', '" + serial + "', 'SKU')";
  };
  // L1 belongs to another repair, R9. L2 has quantity 0. L3 has serial X, and L4 has serial SN,
  // the serial of R1.
  pw().Exec({line("L1", "R9", 1, "SN"), line("L2", "R1", 0, "SN"), line("L3", "R1", 1, "X"),
             line("L4", "R1", 1, "SN")});
  TBoPWREPAIRHEADER* order =
      Order(", ORDERID, REPAIRTYPE) VALUES ('R1', 'C1', '01', 'SN', 'O123456789', 'RC')");
  // Only an order in memory is looked at.
  EXPECT_EQ(order->getOD(), nullptr);
  // Loading the order puts it and its lines in memory, so getOD can now find a line.
  TBoPWORDER::getInstance("O123456789", anfLoadFromDB, afNothing);
  // With components: the line of the same serial; a known product repair falls back to the first.
  ASSERT_NE(order->getOD(), nullptr);
  // L2 also names R1 and serial SN, but with quantity 0 it is passed over, so L4 is the match.
  // Keys read as the line id followed by "_PWORDERDETAIL_BO_PW".
  EXPECT_EQ(order->getOD()->BOKey(), "L4_PWORDERDETAIL_BO_PW");
  // Clearing the type and setting product P1 makes the order a known-product repair.
  order->REPAIRTYPE_Field().SetAsString("");
  order->PRODUCTID_Field().SetAsString("P1");
  // L1 is for R9 and L2 has quantity 0, leaving L3 as the first line.
  EXPECT_EQ(order->getOD()->BOKey(), "L3_PWORDERDETAIL_BO_PW");
  // An order id with no order in memory gives no line.
  order->ORDERID_Field().SetAsString("O200000000");
  EXPECT_EQ(order->getOD(), nullptr);
}

TEST_F(RepairOrders, ValidationAndPictures) {
  // The doubled quote in the SQL stores the key R1'X, which the picture rows below also name.
  pw().Exec(
      {"INSERT INTO PWREPAIRHEADER (REPAIRHEADERID, CUSTID, BRANCHID, SERIALNUM) VALUES "
       "('R1''X', 'C1', '01', 'S')"});
  TBoPWREPAIRHEADER* order = TBoPWREPAIRHEADER::getInstance("R1'X", anfLoadFromDB, afNothing);
  // FillValidationInfo returns true when it finds problems. The only one here is the missing
  // DESC_1, and the item points at that field.
  EXPECT_TRUE(order->FillValidationInfo());
  ASSERT_EQ(order->ValidationInfo().size(), 1u);
  EXPECT_EQ(order->ValidationInfo()[0].message, "Description is required");
  EXPECT_EQ(order->ValidationInfo()[0].field, &order->DESC_1_Field());

  pr().Exec(
      {"INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, ENTITYTYPE, REFID) VALUES "
       "('P1', 'a.jpg', 'REPAIR', 'R1''X')",
       "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, ENTITYTYPE, REFID, OPTYPE) VALUES "
       "('P2', 'b.jpg', 'REPAIR', 'R1''X', 'D')",
       "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, ENTITYTYPE, REFID) VALUES "
       "('P3', 'c.jpg', 'PRODUCT', 'R1''X')"});
  // Of the three pictures, P2 is marked deleted by OPTYPE 'D' and P3 belongs to a PRODUCT entity,
  // leaving only P1.
  ASSERT_EQ(order->PictureMap()->count(), 1u);
  pr().Exec(
      {"INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, ENTITYTYPE, REFID) VALUES "
       "('P4', 'd.jpg', 'REPAIR', 'R1''X')"});
  // P4 is added after the first read and is not seen, because the map is kept. The helper checks
  // that it is read again only once a member is freed.
  EXPECT_EQ(order->PictureMap()->count(), 1u);  // read once
  test::ExpectReadAgainOnlyWhenAMemberIsFreed({"pictures", [&] { return order->PictureMap(); }});
}

// An assembly's product template asks for values: a required characteristic without a value of
// the product kind, or with an empty one, gets its message with the characteristic.
TEST_F(RepairOrders, RequiredCharacteristicsOfTheProduct) {
  // Product PT uses template 3, whose characteristics 10 to 13 are added below; only 13 is not
  // required.
  pr().Exec(
      {"INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT, PCTEMPLATEID) "
       "VALUES ('PT', 'T1', 'C1', 'S1', 'D', 3)",
       "INSERT INTO PRPCTEMPLATE (PCTEMPLATEID) VALUES (3)"});
  const std::pair<int, const char*> caracteristics[] = {
      {10, "Metal"}, {11, "Size"}, {12, "Stone"}, {13, "Note"}};
  for (const auto& [id, caption] : caracteristics) {
    const std::string key = std::to_string(id);
    pr().Exec(
        {"INSERT INTO PRPCARACT (PCARACTID, CAPTION_1, VALUETYPE, PCARACTGROUPID, REQUIRED) "
         "VALUES (" +
             key + ", '" + caption + "', 'S', 1, '" + (id == 13 ? "N" : "Y") + "')",
         "INSERT INTO PRPCTEMPLATECARACTS (PCTEMPLATEID, PCARACTID) VALUES (3, " + key + ")"});
  }
  // Metal (10) has an empty value, Size (11) has "7", and Stone (12) has a value with an empty
  // product id. So Metal and Stone get messages, while Note (13) is not required and gets none.
  pw().Exec(
      {"INSERT INTO PWCARACTVALUE (PERMID, CARACTID, PRODUCTID, REPAIRHEADERID, VALUESTR) "
       "VALUES ('V1', 10, 'PT', 'R1', '')",
       "INSERT INTO PWCARACTVALUE (PERMID, CARACTID, PRODUCTID, REPAIRHEADERID, VALUESTR) "
       "VALUES ('V2', 11, 'PT', 'R1', '7')",
       "INSERT INTO PWCARACTVALUE (PERMID, CARACTID, PRODUCTID, REPAIRHEADERID, VALUESTR) "
       "VALUES ('V3', 12, '', 'R1', 'ruby')"});
  // DESC_1 is set so that the description message does not appear; the final product is PT.
  TBoPWREPAIRHEADER* order =
      Order(", DESC_1, FINALPRODUCTID) VALUES ('R1', 'C1', '01', 'S', 'Ring', 'PT')");
  EXPECT_TRUE(order->FillValidationInfo());
  std::vector<std::string> messages;
  for (const TRHValidationItem& item : order->ValidationInfo()) {
    // Characteristic items carry no field but point at the characteristic row.
    EXPECT_EQ(item.field, nullptr);
    ASSERT_NE(item.caracteristic, nullptr);
    messages.push_back(
        item.message + " / " +
        static_cast<TBoPRPCARACT*>(item.caracteristic)->CAPTION_1_Field().AsString());
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Value required for characteristic Metal. / Metal",
                                      "Value required for characteristic Stone. / Stone"}));
}

TEST_F(RepairOrders, CurrentStep) {
  // RPATHSTATE names the current step of the critical path.
  TBoPWREPAIRHEADER* order = Order(", RPATHSTATE) VALUES ('R1', 'C1', '01', 'S', 'A')");
  pw().Exec(
      {"INSERT INTO PWREPAIRCPATHSTEP (REPAIRHEADERID, CPATHSTEPID, STEPSTARTED) VALUES "
       "('R1', 'A', '2024-03-05 09:00:00')",
       "INSERT INTO PWREPAIRCPATHSTEP (REPAIRHEADERID, CPATHSTEPID, STEPSTARTED) VALUES "
       "('R1', 'B', '2024-03-05 10:00:00')",
       "INSERT INTO PWREPAIRCPATHSTEP (REPAIRHEADERID, CPATHSTEPID, STEPSTARTED) VALUES "
       "('R1', 'A', '2024-03-05 11:00:00')"});
  // Returns the start time of the current step, or "none" when there is no current step.
  const auto started = [&] {
    auto* step = static_cast<TBoPWREPAIRCPATHSTEP*>(order->getCurrentRPathStep());
    return step == nullptr ? std::string("none")
                           : FormatIsoDateTime(step->STEPSTARTED_Field().AsDateTime());
  };
  // Step A has two rows, and the later start, 11:00, is taken as current.
  EXPECT_EQ(started(), "2024-03-05 11:00:00");
  order->RPATHSTATE_Field().SetAsString("B");
  EXPECT_EQ(started(), "2024-03-05 10:00:00");
  order->RPATHSTATE_Field().SetAsString("C");
  // With no row for C, there is no current step.
  EXPECT_EQ(started(), "none");

  // A null step returns null without raising; a real step raises the message checked below.
  EXPECT_EQ(order->SetCurrentStepTo(nullptr, TDateTime(), ""), nullptr);
  auto step = NewRow<TBoPRCPATHSTEP>({"A"});
  try {
    order->SetCurrentStepTo(step.get(), TDateTime(), "note");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Current step cannot be changed here at this time.");
  }
}

TEST_F(RepairOrders, LineTests) {
  // Effectiveness and enclosure of a line depend on its quantity, op type, debit branch and
  // deletion.
  auto line = NewRow<TBoPWREPAIRDETAIL>({"D1"});
  line->QORDERED_Field().SetAsInteger(0);
  line->OPTYPE_Field().SetAsString("");
  // Quantity 0 with an empty op type is not effective, while -1 is.
  EXPECT_FALSE(line->isEffective());
  line->QORDERED_Field().SetAsInteger(-1);
  line->DEBITBRANCH_Field().SetAsString("01");
  EXPECT_TRUE(line->isEffective());
  // At quantity -1 the line is not enclosed even on its own debit branch. At 2 it is enclosed for
  // branch 01 only.
  EXPECT_FALSE(line->isEnclosed("01"));
  line->QORDERED_Field().SetAsInteger(2);
  EXPECT_TRUE(line->isEnclosed("01"));
  EXPECT_FALSE(line->isEnclosed("02"));
  line->SKUID_Field().SetAsString("S1");
  line->MERGEINREPAIR_Field().SetAsString("n");
  // MERGEINREPAIR is compared case sensitively: "n" does not mark the line for extraction, while
  // "N" does.
  EXPECT_FALSE(line->isToExtractAsODatFinalizationTime());
  line->MERGEINREPAIR_Field().SetAsString("N");
  EXPECT_TRUE(line->isToExtractAsODatFinalizationTime());
  // After Delete, the line no longer counts as effective.
  line->Delete();
  EXPECT_FALSE(line->isEffective());
}

// A line keeps its repair order until the order is freed, then looks it up again.
TEST_F(RepairOrders, LineFindsItsOrderAgainAfterItIsDropped) {
  Order(") VALUES ('R1', 'C1', '01', 'S')");
  pw().Exec(
      {"INSERT INTO PWREPAIRDETAIL (REPAIRDETID, REPAIRHEADERID, SKUID, LINESTAT, QORDERED, "
       "BINID) VALUES ('D1', 'R1', 'S1', 'O', 1, 'B''1')"});
  // The bin key holds a quote, doubled in the SQL, and is read back below as B'1.
  pr().Exec({"INSERT INTO PRBIN (BINID, BRANCHID, DESCRIPTION) VALUES ('B''1', '01', 'shelf')"});
  auto line = NewRow<TBoPWREPAIRDETAIL>({"D1"});
  // Marking the line as existing lets it look up its header and bin, though it was made in memory.
  line->SetDBStatus(dsExists);
  ASSERT_NE(line->getRepair(), nullptr);
  // All cached headers are freed, so the line's next lookup finds nothing until R1 is loaded
  // again.
  gBORepository.RemoveFromMemoryAllBOForTable("PWREPAIRHEADER");
  EXPECT_EQ(line->getRepair(), nullptr);  // only what is in memory
  TBoPWREPAIRHEADER::getInstance("R1", anfLoadFromDB, afNothing);
  ASSERT_NE(line->getRepair(), nullptr);
  EXPECT_EQ(line->getRepair()->REPAIRHEADERID_Field().AsString(), "R1");
  // getBin reads the PRBIN row named by BINID.
  ASSERT_NE(line->getBin(), nullptr);
  EXPECT_EQ(line->getBin()->DESCRIPTION_Field().AsString(), "shelf");
}

// Warranties, repair types, repair codes and warranty bill families live in pr.fdb, and extended
// warranty EW7 in pw.fdb points at warranty 7.
class Billing : public test::TStoreDatabasesTest {
 protected:
  void SetUp() override {
    TStoreDatabasesTest::SetUp();
    // Warranty -1 ('N') bills as WNONE, 0 ('S') as WSTD, and 7 ('E') has no bill-as SKU. Family F
    // has an empty pair under 7, P/L under 0, and PN with no labor under -1. Family G has no row,
    // and RA is an assembly type.
    pr().Exec(
        {"INSERT INTO PRWARR (WARRID, WARRANTYCODE, BILLASSKUID) VALUES (-1, 'N', 'WNONE')",
         "INSERT INTO PRWARR (WARRID, WARRANTYCODE, BILLASSKUID) VALUES (0, 'S', 'WSTD')",
         "INSERT INTO PRWARR (WARRID, WARRANTYCODE, BILLASSKUID) VALUES (7, 'E', '')",
         "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, BILLASSKUID) VALUES ('RN', 'TYPESKU')",
         "INSERT INTO PRREPAIRTYPE (REPAIRTYPEID, BILLASSKUID, REPAIRSEGMENT) VALUES ('RA', "
         "'TYPESKU', 'P')",
         "INSERT INTO PRREPAIRCODE (REPAIRCODEID, BILLFAMILYID, SKUID) VALUES ('RCF', 'F', "
         "'CODESKU')",
         "INSERT INTO PRREPAIRCODE (REPAIRCODEID, BILLFAMILYID) VALUES ('RCG', 'G')",
         "INSERT INTO PRWARRBILLFAM (WARRID, BILLFAMILYID, PART_SKU, LABOR_SKU) VALUES (7, 'F', "
         "'', '')",
         "INSERT INTO PRWARRBILLFAM (WARRID, BILLFAMILYID, PART_SKU, LABOR_SKU) VALUES (0, 'F', "
         "'P', 'L')",
         "INSERT INTO PRWARRBILLFAM (WARRID, BILLFAMILYID, PART_SKU, LABOR_SKU) VALUES (-1, "
         "'F', 'PN', '')"});
    pw().Exec({"INSERT INTO PWEXTWARR (EXTWARRID, WARRID) VALUES ('EW7', 7)"});
  }
  /// "PART_SKU/LABOR_SKU/SKUID" of a line after SetPartAndLaborSku.
  std::string Bill(const std::string& type, const std::string& extWarranty, const std::string& code,
                   const std::string& covered, const std::string& sku = "") {
    // Every call starts from empty tables and cache, so each case sees only its own R1 and D1.
    gBORepository.RemoveAllBOFromMemory();
    pw().Exec(
        {"DELETE FROM PWREPAIRDETAIL", "DELETE FROM PWREPAIRHEADER",
         "INSERT INTO PWREPAIRHEADER (REPAIRHEADERID, CUSTID, BRANCHID, SERIALNUM, "
         "REPAIRTYPE, EXTWARRID) VALUES ('R1', 'C1', '01', 'S', '" +
             type + "', '" + extWarranty + "')",
         "INSERT INTO PWREPAIRDETAIL (REPAIRDETID, REPAIRHEADERID, SKUID, LINESTAT, QORDERED, "
         "REPAIRCODE, COVEREDBYWARRANTY) VALUES ('D1', 'R1', '" +
             sku + "', 'O', 1, '" + code + "', '" + covered + "')"});
    auto* line = TBoPWREPAIRDETAIL::getInstance("D1", anfLoadFromDB, afNothing);
    line->SetPartAndLaborSku();
    return line->PART_SKU_Field().AsString() + "/" + line->LABOR_SKU_Field().AsString() + "/" +
           line->SKUID_Field().AsString();
  }
};

// Per the cases, a covered line with no extended warranty uses warranty 0 and an uncovered one
// uses -1. The line's SKU becomes the labor SKU, or the part SKU when labor is empty.
TEST_F(Billing, FamiliesWarrantiesAndTypes) {
  EXPECT_EQ(Bill("RN", "EW7", "RCF", "Y"), "P/L/L");  // (7, F) empty: (0, F)
  EXPECT_EQ(Bill("RN", "", "RCF", "Y"), "P/L/L");     // warranty 0
  EXPECT_EQ(Bill("RN", "", "RCF", "N"), "PN//PN");    // (-1, F) as found
  // Without a repair code and not covered, both part and labor take the repair type's SKU, and the
  // line keeps its own OWN.
  EXPECT_EQ(Bill("RN", "", "", "N", "OWN"), "TYPESKU/TYPESKU/OWN");
  EXPECT_EQ(Bill("RN", "EW7", "", "Y", "OWN"), "WSTD/WSTD/OWN");  // warranty 7 bills as 0
  EXPECT_EQ(Bill("RA", "", "RCF", "Y"), "//CODESKU");             // an assembly is not billed
  EXPECT_EQ(Bill("RA", "", "XX", "Y"), "//TYPESKU");
  EXPECT_EQ(Bill("RA", "", "", "Y", "OWN"), "//OWN");
}

TEST_F(Billing, Messages) {
  // Warranty 0 loses its bill-as SKU, so neither case can fall back to WSTD.
  pr().Exec({"UPDATE PRWARR SET BILLASSKUID = '' WHERE WARRID = 0"});
  try {
    // RCG's family G has no bill-family row under warranty 0.
    Bill("RN", "", "RCG", "Y");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Could not determine bill sku for repair code under warranty. Please revise "
                 "warranty bill as sku and bill families of repaircodes.");
  }
  try {
    // With no repair code and covered, warranty 0 has no bill-as SKU left to use.
    Bill("RN", "", "", "Y");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Could not determine part/labor SKU for billing purposes. Please revise billing "
                 "sku configuration.");
  }
}

// Runs without the database fixture; both objects are marked as not in the database.
TEST(SalesRows, PhoneAndCustomerTexts) {
  auto phone = std::make_unique<TBoPWPHONENUMBER>(
      initPkValues(TBoPWPHONENUMBER::StaticClassInfo().PKStructure, std::vector<TPKValue>{"T1"}),
      "BO_PW");
  phone->SetDBStatus(dsNotExists);
  phone->AREACODE_Field().SetAsString("514");
  phone->PHONENUMBER_Field().SetAsString("555-1234");
  // Before ISNORTHAMERICA is set to 'N', an area code is put in parentheses before the number;
  // without an area code the number stands alone.
  EXPECT_EQ(phone->getFormatted(), "(514) 555-1234");
  phone->AREACODE_Field().SetAsString("");
  phone->PHONENUMBER_Field().SetAsString("55");
  EXPECT_EQ(phone->getFormatted(), "55");
  phone->ISNORTHAMERICA_Field().SetAsString("N");
  phone->AREACODE_Field().SetAsString("33");
  phone->PHONENUMBER_Field().SetAsString("1 42 00");
  // A non-North-American number also puts its area code in parentheses, but an international
  // format, once set, replaces the whole text.
  EXPECT_EQ(phone->getFormatted(), "(33) 1 42 00");
  phone->INTLFMTPHONE_Field().SetAsString("+33 1 42 00");
  EXPECT_EQ(phone->getFormatted(), "+33 1 42 00");

  auto customer = std::make_unique<TBoPWCUSTOMER>(
      initPkValues(TBoPWCUSTOMER::StaticClassInfo().PKStructure, std::vector<TPKValue>{"C1"}),
      "BO_PW");
  customer->SetDBStatus(dsNotExists);
  customer->FIRSTNAME_Field().SetAsString(" ");
  customer->LASTNAME_Field().SetAsString(" Roy ");
  // The blank first name is dropped and the last name is trimmed.
  EXPECT_EQ(customer->displayName(), "Roy");
  // With no primary phone id there is no phone object, and the formatted text is empty.
  EXPECT_EQ(customer->primaryPhoneNumberIfExists(), nullptr);
  EXPECT_EQ(customer->getFormattedPrimaryPhoneNumber(), "");
}

TEST_F(RepairOrders, ContactDetailsFromTheCustomer) {
  pw().Exec(
      {"INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID, FIRSTNAME, "
       "LASTNAME, PRIMARYEMAILADDR, PRIMARYPHONEID) VALUES ('C1', 'A1', 'E', 'R', 'Ann', 'Roy', "
       "'ann@example.com', 'T1')",
       "INSERT INTO PWPHONENUMBER (PHONEID, TELTYPE, CUSTID, AREACODE, PHONENUMBER) VALUES "
       "('T1', 'H', 'C1', '514', '5551234')"});
  // R1 already holds phone number 111.
  TBoPWREPAIRHEADER* order = Order(", PHONENUM) VALUES ('R1', 'C1', '01', 'S', '111')");
  // The email comes from the customer, while the phone already set is kept.
  order->InitPhoneAndEmailFromCustomerIfApplicable();
  EXPECT_EQ(order->EMAIL_Field().AsString(), "ann@example.com");
  EXPECT_EQ(order->PHONENUM_Field().AsString(), "111");
  order->PHONENUM_Field().SetAsString("");
  order->InitPhoneAndEmailFromCustomerIfApplicable();
  // Once the phone is emptied, it is filled from the customer's primary phone, with 5551234
  // formatted as 555-1234.
  EXPECT_EQ(order->PHONENUM_Field().AsString(), "(514) 555-1234");
  EXPECT_EQ(order->getCustName(anfNilIfNotInDb), "Ann Roy");
}

TEST_F(RepairOrders, LookupValueWithoutIntegerShowsItsText) {
  // Characteristic 5 is a lookup in group 9, whose value 2 has the caption Gold.
  pr().Exec(
      {"INSERT INTO PRPCARACT (PCARACTID, VALUETYPE, PCARACTGROUPID, LOOKUPGROUPID) VALUES "
       "(5, 'L', 1, 9)",
       "INSERT INTO PRCLKVALS (LOOKUPGROUPID, LKVAL_ID, CAPTION_1) VALUES (9, 2, 'Gold')"});
  pw().Exec({"INSERT INTO PWCARACTVALUE (PERMID, CARACTID, VALUESTR) VALUES ('V1', 5, 'typed')",
             "INSERT INTO PWCARACTVALUE (PERMID, CARACTID, VALUESTR, VALUEINT) VALUES ('V2', 5, "
             "'typed', 2)"});
  auto* typed = TBoPWCARACTVALUE::getInstance("V1", anfLoadFromDB, afNothing);
  EXPECT_EQ(typed->valueType(), cvtLookup);
  // Without VALUEINT, the lookup value shows its typed string.
  EXPECT_EQ(typed->displayValue(), "typed");
  // With VALUEINT 2, it shows the caption of lookup value 2 instead of the typed string.
  EXPECT_EQ(TBoPWCARACTVALUE::getInstance("V2", anfLoadFromDB, afNothing)->displayValue(), "Gold");
}

}  // namespace
}  // namespace kestrune
