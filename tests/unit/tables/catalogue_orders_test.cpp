// On the real server, over the generated reference and store databases: purchase orders with
// their receipts, order types and SKUs, bill-of-material templates and logo work orders.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "bo/check_bo_columns.hpp"
#include "db/bo_connections.hpp"
#include "db/bo_exception.hpp"
#include "support/fb_test_database.hpp"
#include "support/generated_scripts.hpp"
#include "tables/catalogue/purchasing.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/catalogue/work_orders.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

// Fixture over two databases, one for reference tables and one for store tables, each built once
// per suite from its generated script and connected afresh for every test.
class CatalogueOrders : public ::testing::Test {
 protected:
  // Both databases are created and filled with their schema scripts only once, so the rows a test
  // seeds must be removed in TearDown, not by recreating the database.
  static void SetUpTestSuite() {
    pr = new test::TFbTestDatabase("catalogue_orders_pr");
    pw = new test::TFbTestDatabase("catalogue_orders_pw");
    pr->Exec(test::ScriptStatements("pr.sql"));
    pw->Exec(test::ScriptStatements("pw.sql"));
  }
  static void TearDownTestSuite() {
    delete pr;
    delete pw;
    pr = pw = nullptr;
  }
  // Table classes are registered and class variables reset before connecting, so no cached class
  // state carries over from an earlier test. The two connections are then registered under "BO_PR"
  // and "BO_PW", the names the business objects use to reach their tables.
  void SetUp() override {
    RegisterTableClasses();
    ResetClassVariables();
    prConnection = pr->Connect();
    pwConnection = pw->Connect();
    RegisterBOConnection("BO_PR", *prConnection);
    RegisterBOConnection("BO_PW", *pwConnection);
  }
  // In-memory objects are dropped before the connections are unregistered and the rows deleted.
  // Only the tables listed here are emptied, so a test that seeds another table must add it to the
  // matching list.
  void TearDown() override {
    gBORepository.RemoveAllBOFromMemory();
    UnregisterBOConnection("BO_PR", *prConnection);
    UnregisterBOConnection("BO_PW", *pwConnection);
    for (const char* table : {"PRPORDERTYPE", "PRSKU", "PRBOMTEMPLATE", "PRBOMTEMPLDETS"}) {
      pr->Exec({std::string("DELETE FROM ") + table});
    }
    for (const char* table :
         {"PWPO", "PWPOREC", "PWRTV", "PWPODETAILBYBRANCH", "PWLOGO_WORKORDER"}) {
      pw->Exec({std::string("DELETE FROM ") + table});
    }
  }
  // Builds an SKU row for product P1 with all corporate quantities at zero. The id is pasted
  // between quotes without escaping, so it must not contain a quote.
  static std::string Sku(const std::string& id) {
    return "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
           "SALESBOCORP) VALUES ('" +
           id + "', 'P1', 0, 0, 0, 0)";
  }
  TBoPWPOREC* Receipt(const std::string& id) {
    return TBoPWPOREC::getInstance(id, anfLoadFromDB, afNothing);
  }

  static test::TFbTestDatabase* pr;
  static test::TFbTestDatabase* pw;
  std::unique_ptr<TIBDatabase> prConnection;
  std::unique_ptr<TIBDatabase> pwConnection;
};

test::TFbTestDatabase* CatalogueOrders::pr = nullptr;
test::TFbTestDatabase* CatalogueOrders::pw = nullptr;

// Checks the order lookup and edit rule of receipts. R2 looked up before its order is in memory
// gets nullptr, yet once PO2 is loaded the same call finds it, so a missing order is not
// remembered.
TEST_F(CatalogueOrders, ReceiptsOfOrdersInMemory) {
  pw->Exec({"INSERT INTO PWPO (PORDERID, PORDERSTAT) VALUES ('PO1', '2')",
            "INSERT INTO PWPO (PORDERID, PORDERSTAT) VALUES ('PO2', '1')",
            "INSERT INTO PWPOREC (RECEIPTID, PORDERID, MARKED) VALUES ('R1', 'PO1', '5')",
            "INSERT INTO PWPOREC (RECEIPTID, PORDERID, MARKED) VALUES ('R2', 'PO2', '1')",
            "INSERT INTO PWPOREC (RECEIPTID, PORDERID, MARKED) VALUES ('R3', 'PO1', '1')",
            "INSERT INTO PWRTV (RTVID) VALUES (1)"});
  // Not yet in memory: the receipt counts as without order, and asks again later.
  EXPECT_EQ(Receipt("R2")->getPO(), nullptr);
  TBoPWPO* po1 = TBoPWPO::getInstance("PO1", anfLoadFromDB, afNothing);
  TBoPWPO* po2 = TBoPWPO::getInstance("PO2", anfLoadFromDB, afNothing);
  EXPECT_EQ(Receipt("R2")->getPO(), po2);
  // R1 has MARKED '5' and is not editable, even though its order PO1 has status '2'.
  EXPECT_FALSE(Receipt("R1")->isEditable());
  // R2 has MARKED '1' but its order PO2 has status '1', and it is not editable either.
  EXPECT_FALSE(Receipt("R2")->isEditable());
  // R3 is the only receipt with both MARKED '1' and an order of status '2', and it is the only
  // editable one.
  EXPECT_TRUE(Receipt("R3")->isEditable());
  EXPECT_EQ(Receipt("R3")->getPO(), po1);

  TBoPWRTV* rtv = TBoPWRTV::getInstance(1, anfLoadFromDB, afNothing);
  // Adds receipts R1 and R3 to the return's receipt map, which then counts 2.
  rtv->PoRecMap().AddBO(Receipt("R1"), true);
  rtv->PoRecMap().AddBO(Receipt("R3"), true);
  EXPECT_EQ(rtv->PoRecMap().count(), 2u);
  // Freeing every PWPOREC object from memory also takes them out of the return's map, so the map
  // count drops to 0.
  gBORepository.RemoveFromMemoryAllBOForTable("PWPOREC");
  EXPECT_EQ(rtv->PoRecMap().count(), 0u);
}

// Order types live in the reference database and orders in the store database. PO1 of type 'R'
// with IS_RETURNPO 'Y' is a return order and so is its receipt. 'N' is not, an unknown type 'X'
// counts as not a return, and so does a null type.
TEST_F(CatalogueOrders, ReturnOrders) {
  pr->Exec({"INSERT INTO PRPORDERTYPE (PORDERTYPE, IS_RETURNPO) VALUES ('R', 'Y')",
            "INSERT INTO PRPORDERTYPE (PORDERTYPE, IS_RETURNPO) VALUES ('N', 'N')"});
  pw->Exec({"INSERT INTO PWPO (PORDERID, PORDERTYPE, PORDERSTAT) VALUES ('PO1', 'R', '2')",
            "INSERT INTO PWPO (PORDERID, PORDERTYPE) VALUES ('PO2', 'N')",
            "INSERT INTO PWPO (PORDERID, PORDERTYPE) VALUES ('PO3', 'X')",
            "INSERT INTO PWPO (PORDERID) VALUES ('PO4')",
            "INSERT INTO PWPOREC (RECEIPTID, PORDERID, MARKED) VALUES ('R1', 'PO1', '1')"});
  auto order = [](const char* id) { return TBoPWPO::getInstance(id, anfLoadFromDB, afNothing); };
  EXPECT_TRUE(order("PO1")->isReturnPo());
  EXPECT_TRUE(Receipt("R1")->isReturnPoRec());
  EXPECT_FALSE(order("PO2")->isReturnPo());
  EXPECT_FALSE(order("PO3")->isReturnPo());
  TBoPWPO* untyped = order("PO4");
  EXPECT_FALSE(untyped->isReturnPo());
  // Setting the type to the return type after the first answer does not change isReturnPo, which
  // keeps the answer it already has.
  untyped->PORDERTYPE_Field().SetAsString("R");
  EXPECT_FALSE(untyped->isReturnPo());  // the first answer stays
  // A type the repository frees is looked up again, never read after it is gone.
  gBORepository.RemoveFromMemoryAllBOForTable("PRPORDERTYPE");
  EXPECT_TRUE(order("PO1")->isReturnPo());
}

// Checks when a new receipt may be added. PO1 has no receipts and PO3 has only receipts with
// MARKED '5', so both allow one. PO2 has R1 with MARKED '1' and is refused with the given reason.
TEST_F(CatalogueOrders, NewReceiptsOnlyWithoutOpenOnes) {
  pw->Exec({"INSERT INTO PWPO (PORDERID, PORDERSTAT) VALUES ('PO1', '2')",
            "INSERT INTO PWPO (PORDERID, PORDERSTAT) VALUES ('PO2', '2')",
            "INSERT INTO PWPO (PORDERID, PORDERSTAT) VALUES ('PO3', '2')",
            "INSERT INTO PWPOREC (RECEIPTID, PORDERID, MARKED) VALUES ('R1', 'PO2', '1')",
            "INSERT INTO PWPOREC (RECEIPTID, PORDERID, MARKED) VALUES ('R2', 'PO3', '5')",
            "INSERT INTO PWPOREC (RECEIPTID, PORDERID, MARKED) VALUES ('R3', 'PO3', '5')"});
  struct Case {
    const char* order;
    bool canAdd;
    std::string reason;
  };
  for (const Case& c :
       std::vector<Case>{{"PO1", true, ""},
                         {"PO2", false, "The PO already has an open receipt in progress."},
                         {"PO3", true, ""}}) {
    TBoPWPO* order = TBoPWPO::getInstance(c.order, anfLoadFromDB, afNothing);
    // The open-receipt state is refreshed before canAddPoRec reads it; the reason stays empty when
    // adding is allowed.
    order->UpdateHasOpenReceipts();
    std::string reason;
    EXPECT_EQ(order->canAddPoRec(reason), c.canAdd) << c.order;
    EXPECT_EQ(reason, c.reason);
  }
}

// An SKU missing at the first lookup stays nullptr even after its row is inserted. After the
// repository frees the PRSKU objects, a line that found its SKU fetches a live object again, still
// with id S2.
TEST_F(CatalogueOrders, SkuOfABranchQuantity) {
  pw->Exec(
      {"INSERT INTO PWPODETAILBYBRANCH (PORDERID, BRANCHID, PRODUCTID, SKUID) "
       "VALUES ('PO1', '01', 'P1', 'S1')",
       "INSERT INTO PWPODETAILBYBRANCH (PORDERID, BRANCHID, PRODUCTID, SKUID) "
       "VALUES ('PO1', '01', 'P1', 'S2')"});
  pr->Exec({Sku("S2")});
  auto line = [](const char* sku) {
    return TBoPWPODETAILBYBRANCH::getInstance("PO1", "01", "P1", sku, anfLoadFromDB, afNothing);
  };
  EXPECT_EQ(line("S1")->getSku(), nullptr);
  pr->Exec({Sku("S1")});
  EXPECT_EQ(line("S1")->getSku(), nullptr);  // looked up once
  TBoPRSKU* held = line("S2")->getSku();
  ASSERT_NE(held, nullptr);
  gBORepository.RemoveFromMemoryAllBOForTable("PRSKU");
  TBoPRSKU* again = line("S2")->getSku();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->SKUID_Field().AsString(), "S2");
}

// The parent of a template line is the line of the same template and ATYPEID with the lowest
// ORDERINDEX, here 3 rather than 5. The child's price comes from its CTYPEPERC share of the
// parent's kit value: 50 percent of 10.01 is 5.005, expected as 5.01.
TEST_F(CatalogueOrders, TemplateLinePrices) {
  pr->Exec({"INSERT INTO PRBOMTEMPLATE (BOMTEMPLATEID, DESC) VALUES ('T1', 'kit')",
            "INSERT INTO PRBOMTEMPLDETS (BOMTEMPLATEID, ORDERINDEX, ATYPEID, ATYPEPERC) "
            "VALUES ('T1', 5, 'A', 100)",
            "INSERT INTO PRBOMTEMPLDETS (BOMTEMPLATEID, ORDERINDEX, ATYPEID, ATYPEPERC) "
            "VALUES ('T1', 3, 'A', 100)",
            "INSERT INTO PRBOMTEMPLDETS (BOMTEMPLATEID, ORDERINDEX, ATYPEID, CTYPEID, CTYPEPERC) "
            "VALUES ('T1', 9, 'A', 'C', 50)",
            "INSERT INTO PRBOMTEMPLDETS (BOMTEMPLATEID, ORDERINDEX, ATYPEID, CTYPEID, CTYPEPERC) "
            "VALUES ('T1', 10, 'B', 'C', 50)",
            "INSERT INTO PRBOMTEMPLDETS (BOMTEMPLATEID, ORDERINDEX, ATYPEID, CTYPEID, CTYPEPERC) "
            "VALUES ('T9', 1, 'A', 'C', 50)"});
  auto line = [](const char* id, int index) {
    return TBoPRBOMTEMPLDETS::getInstance(id, index, anfLoadFromDB, afNothing);
  };
  TBoPRBOMTEMPLDETS* child = line("T1", 9);
  TBoPRBOMTEMPLDETS* parent = child->getParentDet();
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->ORDERINDEX_Field().AsInteger(), 3);  // the lowest index of type A
  // The kit value is set directly on the parent object, not stored in the database.
  parent->tempKitValue = 10.01;
  EXPECT_DOUBLE_EQ(child->getPrice(), 5.01);

  TBoPRBOMTEMPLDETS* orphan = line("T1", 10);
  EXPECT_EQ(orphan->getParentDet(), nullptr);
  EXPECT_DOUBLE_EQ(orphan->getPrice(), 0);
  pr->Exec(
      {"INSERT INTO PRBOMTEMPLDETS (BOMTEMPLATEID, ORDERINDEX, ATYPEID, ATYPEPERC) "
       "VALUES ('T1', 1, 'B', 100)"});
  EXPECT_EQ(orphan->getParentDet(), nullptr);  // looked up once

  // T9 has detail rows but no PRBOMTEMPLATE row, and asking for a parent throws EBONotFoundInDB.
  EXPECT_THROW(line("T9", 1)->getParentDet(), EBONotFoundInDB);
}

// finalSku returns the same object while FINALSKU is unchanged, follows the field when it changes,
// and gives nullptr for an unknown id S9 or an empty one.
TEST_F(CatalogueOrders, FinalSkuFollowsItsId) {
  pr->Exec({Sku("S1"), Sku("S2")});
  pw->Exec(
      {"INSERT INTO PWLOGO_WORKORDER (REQUESTID, BRANCHID, WO_TYPE, GENERICSKU, FINALSKU) "
       "VALUES ('W1', '01', 'REQ', 'G1', 'S1')"});
  TBoPWLOGO_WORKORDER* order = TBoPWLOGO_WORKORDER::getInstance("W1", anfLoadFromDB, afNothing);
  TBoPRSKU* first = order->finalSku();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(order->finalSku(), first);
  order->FINALSKU_Field().SetAsString("S2");
  TBoPRSKU* second = order->finalSku();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->SKUID_Field().AsString(), "S2");
  order->FINALSKU_Field().SetAsString("S9");
  EXPECT_EQ(order->finalSku(), nullptr);
  order->FINALSKU_Field().SetAsString("");
  EXPECT_EQ(order->finalSku(), nullptr);
  // A SKU the repository frees is looked up again.
  order->FINALSKU_Field().SetAsString("S1");
  ASSERT_NE(order->finalSku(), nullptr);
  gBORepository.RemoveFromMemoryAllBOForTable("PRSKU");
  ASSERT_NE(order->finalSku(), nullptr);
  EXPECT_EQ(order->finalSku()->SKUID_Field().AsString(), "S1");
}

}  // namespace
}  // namespace kestrune
