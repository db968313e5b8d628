// On the real server, over pr.fdb and pw.fdb: case moves and their lines, cycle counts, SKU
// inventory transactions and the main-bin log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bo/bo_exceptions.hpp"
#include "bo/bo_map.hpp"
#include "common/date_time.hpp"
#include "support/fake_clock.hpp"
#include "support/store_databases.hpp"
#include "tables/catalogue/case_moves.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/catalogue/stock.hpp"
#include "tables/catalogue/stock_counts.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/store/staff.hpp"

namespace kestrune {
namespace {

using Rows = std::vector<std::string>;

// Tests of case moves, cycle counts, inventory transactions and the log rows against the store's
// pr and pw databases; the helpers insert rows with plain SQL and read them back through the
// business-object classes with anfLoadFromDB.
class CatalogueCaseMoves : public test::TStoreDatabasesTest {
 protected:
  // Inserts one serial line of a move; the quantity goes in unquoted and may be zero or negative,
  // which LineSums uses to check that lines are summed with their signs.
  void Line(const std::string& move, const std::string& bin, const std::string& sku,
            const std::string& serial, int qty) {
    pw().Exec(
        {"INSERT INTO PWBINMOVESKUSERIAL (BINMOVEID, SOURCEBINID, SKUID, SERIALNUM, QTY) "
         "VALUES ('" +
         move + "', '" + bin + "', '" + sku + "', '" + serial + "', " + std::to_string(qty) + ")"});
  }
  TBoPWBINMOVE* Move(const std::string& id) {
    return TBoPWBINMOVE::getInstance(id, anfLoadFromDB, afNothing);
  }
  /// Department 7 TOOLS, class C1 HAND TOOLS, subclass S1 HAMMERS; product P1 (code A100) with
  /// SKU S1.
  void Hierarchy() {
    // P2 names subclass S9, which is never inserted, so its SKU S2 takes the path where the
    // subclass is missing.
    pr().Exec({"INSERT INTO PRPMERCHDEPT (MERCHDEPTID, CAPTION_1) VALUES (7, 'TOOLS')",
               "INSERT INTO PRPCLASS (PCLASSID, CAPTION_1, MERCHDEPTID, TAXCLASSID) "
               "VALUES ('C1', 'HAND TOOLS', 7, 'T')",
               "INSERT INTO PRPSUBCLASS (PCLASSID, PSUBCLASSID, CAPTION_1, TAXCLASSID) "
               "VALUES ('C1', 'S1', 'HAMMERS', 'T')",
               "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, CAPTION_1, PCLASSID, PSUBCLASSID, "
               "DEPT) VALUES ('P1', 'A100', 'CLAW HAMMER', 'C1', 'S1', 'D')",
               "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, CAPTION_1, PCLASSID, PSUBCLASSID, "
               "DEPT) VALUES ('P2', 'B200', 'MALLET', 'C1', 'S9', 'D')",
               "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
               "SALESBOCORP) VALUES ('S1', 'P1', 0, 0, 0, 0)",
               "INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
               "SALESBOCORP) VALUES ('S2', 'P2', 0, 0, 0, 0)"});
  }
  // Reads the cycle-count row of branch 01 for one SKU.
  TBoPRCYCLECOUNTS* Count(const std::string& sku) {
    return TBoPRCYCLECOUNTS::getInstance("01", sku, anfLoadFromDB, afNothing);
  }
};

// For S1 the lines add up to 2 - 1 = 1 in bin B1 and 2 - 1 + 3 = 4 across all bins; S2's only line
// holds 0.
TEST_F(CatalogueCaseMoves, LineSums) {
  pw().Exec({"INSERT INTO PWBINMOVE (BINMOVEID, STATUS) VALUES ('M1', 'PREP')",
             "INSERT INTO PWBINMOVE (BINMOVEID, STATUS) VALUES ('M2', 'PREP')"});
  Line("M1", "B1", "S1", "SN1", 2);
  Line("M1", "B1", "S1", "SN2", -1);
  Line("M1", "B2", "S1", "NA", 3);
  Line("M1", "B3", "S2", "NA", 0);
  TBoPWBINMOVE* move = Move("M1");
  EXPECT_TRUE(move->containsItemsAssignedToBin("B1"));
  // B3 holds only a line of quantity 0, so a zero line does not count as an item assigned to the
  // bin; the next check shows bin ids are matched with their case.
  EXPECT_FALSE(move->containsItemsAssignedToBin("B3"));
  EXPECT_FALSE(move->containsItemsAssignedToBin("b1"));
  EXPECT_EQ(move->getQtyAssignedToBin("S1", "B1"), 1);
  EXPECT_EQ(move->getQtyAssignedToBin("S2", "B1"), 0);
  EXPECT_EQ(move->getTotalQtyForSku("S1"), 4);
  // The lines are read once.
  Line("M1", "B2", "S1", "SN9", 5);
  EXPECT_EQ(move->getTotalQtyForSku("S1"), 4);
  // M2 has no lines at all: the sums are 0 and no bin holds anything.
  EXPECT_EQ(Move("M2")->getTotalQtyForSku("S1"), 0);
  EXPECT_FALSE(Move("M2")->containsItemsAssignedToBin("B1"));
}

// The source bin is found by bin id together with a branch: an empty branch and a bin with no
// PRBIN row both give null.
TEST_F(CatalogueCaseMoves, SourceBinAndEmployee) {
  pr().Exec({"INSERT INTO PRBIN (BINID, BRANCHID) VALUES ('B1', '01')",
             "INSERT INTO PREMPLOYEE (EMPLOYEEID, FIRSTNAME, LASTNAME, ADMINDEPTID, BRANCHID, "
             "EMPSTATUSID) VALUES ('E1', 'ANNA', 'SMITH', 'A', '01', 'A')"});
  pw().Exec({"INSERT INTO PWBINMOVE (BINMOVEID, EMPLID) VALUES ('M1', 'E1')",
             "INSERT INTO PWBINMOVE (BINMOVEID, EMPLID) VALUES ('M2', 'E9')"});
  Line("M1", "B1", "S1", "NA", 1);
  Line("M1", "B9", "S1", "NA", 1);
  auto* onB1 = TBoPWBINMOVESKUSERIAL::getInstance("M1", "B1", "S1", "NA", anfLoadFromDB, afNothing);
  auto* onB9 = TBoPWBINMOVESKUSERIAL::getInstance("M1", "B9", "S1", "NA", anfLoadFromDB, afNothing);
  EXPECT_EQ(onB1->getSourceBin(""), nullptr);
  ASSERT_NE(onB1->getSourceBin("01"), nullptr);
  EXPECT_EQ(onB1->getSourceBin("01")->BINID_Field().AsString(), "B1");
  EXPECT_EQ(onB9->getSourceBin("01"), nullptr);
  // The employee text is the one displayName builds, in capitals and small letters from the
  // upper-case row; a move whose employee row is missing raises EBONotFoundInDB instead of giving
  // an empty text.
  EXPECT_EQ(Move("M1")->getStrValue("VAL_CTO_EMPL"),
            TBoPREMPLOYEE::getInstance("E1", anfLoadFromDB, afNothing)->displayName());
  EXPECT_EQ(Move("M1")->getStrValue("VAL_CTO_EMPL"), "Anna Smith");
  EXPECT_THROW(Move("M2")->getStrValue("VAL_CTO_EMPL"), EBONotFoundInDB);
}

TEST_F(CatalogueCaseMoves, CycleCountTexts) {
  Hierarchy();
  pr().Exec({"INSERT INTO PRCYCLECOUNTS (BRANCHID, SKUID) VALUES ('01', 'S1')",
             "INSERT INTO PRCYCLECOUNTS (BRANCHID, SKUID) VALUES ('01', 'S2')",
             "INSERT INTO PRCYCLECOUNTS (BRANCHID, SKUID) VALUES ('01', 'S3')"});
  TBoPRCYCLECOUNTS* count = Count("S1");
  EXPECT_EQ(count->getStrValue("VAL_CC_DESC"),
            TBoPRSKU::getInstance("S1", anfLoadFromDB, afNothing)->prodAndSkuDescSimple());
  EXPECT_EQ(count->getStrValue("VAL_CC_DESC"), "Claw Hammer");
  // The classification is department - class (class id-subclass id) subclass, each caption turned
  // from upper case into capitals and small letters.
  EXPECT_EQ(count->getStrValue("VAL_CC_CLASSIFICATION"), "Tools - Hand Tools (C1-S1) Hammers");
  EXPECT_EQ(count->getStrValue("VAL_CC_PRODUCT_CODE"), "A100");
  EXPECT_EQ(count->getStrValue("SKUID"), "S1");
  // The subclass is missing: the class and department are reached through it.
  EXPECT_EQ(Count("S2")->getStrValue("VAL_CC_CLASSIFICATION"), " -  (C1-S9) ");
  // A missing SKU gives empty texts, and is not asked for again.
  TBoPRCYCLECOUNTS* missing = Count("S3");
  for (const char* name : {"VAL_CC_DESC", "VAL_CC_CLASSIFICATION", "VAL_CC_PRODUCT_CODE"}) {
    EXPECT_EQ(missing->getStrValue(name), "") << name;
  }
  pr().Exec(
      {"INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
       "SALESBOCORP) VALUES ('S3', 'P1', 0, 0, 0, 0)"});
  // Had the SKU been read again, the code would now be A100 from P1; the empty text shows the
  // missing SKU was remembered.
  EXPECT_EQ(missing->getStrValue("VAL_CC_PRODUCT_CODE"), "");
  EXPECT_EQ(missing->getSku(), nullptr);
}

TEST_F(CatalogueCaseMoves, MarkAsCompleted) {
  test::FakeClock clock;  // 2026-03-10 10:00
  pr().Exec({"INSERT INTO PRCYCLECOUNTS (BRANCHID, SKUID, COUNTQTY) VALUES ('01', 'S1', 4)",
             "INSERT INTO PRCYCLECOUNTS (BRANCHID, SKUID, COUNTQTY) VALUES ('01', 'S2', 4)"});
  TBoPRCYCLECOUNTS* count = Count("S1");
  count->MarkAsCompleted();
  // The three columns come back joined by spaces; COUNTTIME shows only the fake clock's day, and
  // COUNTQTY keeps the value the object holds at the write.
  const std::string row =
      "SELECT COMPLETED || ' ' || COUNTTIME || ' ' || COUNTQTY FROM "
      "PRCYCLECOUNTS WHERE SKUID = 'S1'";
  EXPECT_EQ(pr().Rows(row), Rows{"C 2026-03-10 4"});
  // Written again after a change of its own: the check still finds the row.
  count->COUNTQTY_Field().SetAsInteger(6);
  count->MarkAsCompleted();
  EXPECT_EQ(pr().Rows(row), Rows{"C 2026-03-10 6"});

  TBoPRCYCLECOUNTS* other = Count("S2");
  // The UPDATE changes the row after this object read it, so the write finds values that no longer
  // match what was read and raises EBOOptLock.
  pr().Exec({"UPDATE PRCYCLECOUNTS SET COUNTQTY = 5 WHERE SKUID = 'S2'"});
  EXPECT_THROW(other->MarkAsCompleted(), EBOOptLock);
}

// getSku keeps the SKU it found and returns the same pointer while SKUID is unchanged; after SKUID
// changes it follows the new id, and with anfNilIfNotInDb an id with no row (S9) gives null
// instead of raising.
TEST_F(CatalogueCaseMoves, InventoryTransactionSku) {
  Hierarchy();
  pw().Exec(
      {"INSERT INTO PWINVSKUTR (GROUPID, TRID, SKUTRTYPE, PRODUCTID, SKUID, DIM1, DIM2, "
       "DIM3) VALUES ('G1', 'T1', 'A', 'P1', 'S1', '-', '-', '-')"});
  auto* transaction = TBoPWINVSKUTR::getInstance("G1", "T1", anfLoadFromDB, afNothing);
  TBoPRSKU* first = transaction->getSku(anfNilIfNotInDb);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->SKUID_Field().AsString(), "S1");
  EXPECT_EQ(transaction->getSku(anfNilIfNotInDb), first);
  transaction->SKUID_Field().SetAsString("S2");
  ASSERT_NE(transaction->getSku(anfNilIfNotInDb), nullptr);
  EXPECT_EQ(transaction->getSku(anfNilIfNotInDb)->SKUID_Field().AsString(), "S2");
  // The repository frees the held SKU: it is looked up again.
  gBORepository.RemoveBO(transaction->getSku(anfNilIfNotInDb));
  TBoPRSKU* again = transaction->getSku(anfNilIfNotInDb);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->PRODUCTID_Field().AsString(), "P2");
  transaction->SKUID_Field().SetAsString("S9");
  EXPECT_EQ(transaction->getSku(anfNilIfNotInDb), nullptr);
}

// Three log rows for the same product, branch and bin differ only in CDS_, the first two by one
// millisecond, and PBATCH_ orders them.
TEST_F(CatalogueCaseMoves, MainBinLogRows) {
  pr().Exec(
      {"INSERT INTO PRUPD_INVBOBRSUMM_LOG (PRODUCTID, BRANCHID, BIN, CDS_, PBATCH_) "
       "VALUES ('P1', '01', 'B1', '2026-03-10 10:00:00.0000', 1)",
       "INSERT INTO PRUPD_INVBOBRSUMM_LOG (PRODUCTID, BRANCHID, BIN, CDS_, PBATCH_) "
       "VALUES ('P1', '01', 'B1', '2026-03-10 10:00:00.0010', 2)",
       "INSERT INTO PRUPD_INVBOBRSUMM_LOG (PRODUCTID, BRANCHID, BIN, CDS_, PBATCH_) "
       "VALUES ('P1', '01', 'B1', '2026-03-10 00:00:00', 3)"});
  TBOMap rows(false, true);
  rows.LoadBySQL("BO_PR", "select * from PRUPD_INVBOBRSUMM_LOG order by PBATCH_", {},
                 TBoPRUPD_INVBOBRSUMM_LOG::StaticClassInfo(), true, true, true, false, true);
  ASSERT_EQ(rows.count(), 3u);
  const TDateTime day = EncodeDate(2026, 3, 10);
  // 10.0 / 24 is ten hours as a fraction of a day and 1 / kMSecsPerDay is one millisecond, so the
  // times are 10:00:00.000, 10:00:00.001 and midnight, matching the rows in PBATCH_ order.
  const TDateTime times[] = {day + 10.0 / 24, day + 10.0 / 24 + 1 / kMSecsPerDay, day};
  for (std::size_t i = 0; i < 3; ++i) {
    // With anfNothing getInstance only looks in memory, so each row must be held under a key with
    // its full time, milliseconds included, and be the very object the map loaded.
    EXPECT_EQ(
        TBoPRUPD_INVBOBRSUMM_LOG::getInstance("P1", "01", "B1", times[i], anfNothing, afNothing),
        rows.getItem(i))
        << i;
  }
}

// Only M1 has the status the query selects, and its line map holds just its own two lines, each of
// which leads back to the same move object.
TEST_F(CatalogueCaseMoves, UploadRoad) {
  pw().Exec({"INSERT INTO PWBINMOVE (BINMOVEID, STATUS) VALUES ('M1', 'TOMOVE_AGENT')",
             "INSERT INTO PWBINMOVE (BINMOVEID, STATUS) VALUES ('M2', 'PREP')"});
  Line("M1", "B1", "S1", "NA", 2);
  Line("M1", "B2", "S1", "NA", 1);
  Line("M2", "B1", "S1", "NA", 4);
  TBOMap moves(false, true);
  moves.LoadBySQL("BO_PW", "select * from PWBinMove where status='TOMOVE_AGENT'", {},
                  TBoPWBINMOVE::StaticClassInfo(), true, true, true, false, true);
  ASSERT_EQ(moves.count(), 1u);
  auto* move = dynamic_cast<TBoPWBINMOVE*>(moves.getItem(0));
  ASSERT_NE(move, nullptr);
  TBOMap* lines = move->PWBINMOVESKUSERIAL_Map();
  ASSERT_EQ(lines->count(), 2u);
  for (std::size_t i = 0; i < lines->count(); ++i) {
    auto* line = dynamic_cast<TBoPWBINMOVESKUSERIAL*>(lines->getItem(i));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->BINMOVEID_PWBINMOVE(anfLoadFromDB, afNothing), move);
  }
  move->STATUS_Field().SetAsString("MOVED");
  move->STATUSCASHID_Field().SetAsString("77");
  move->WriteToDB();
  // Dropping the map and every object in memory makes the next reads come from the database, so
  // the checks see what WriteToDB stored; M2, never changed, keeps PREP and a null STATUSCASHID.
  moves.Clear();
  gBORepository.RemoveAllBOFromMemory();
  EXPECT_EQ(Move("M1")->getStrValue("STATUS") + "/" + Move("M1")->getStrValue("STATUSCASHID"),
            "MOVED/77");
  EXPECT_EQ(Move("M2")->getStrValue("STATUS"), "PREP");
  EXPECT_EQ(Move("M2")->STATUSCASHID_Field().isNull(), true);
}

}  // namespace
}  // namespace kestrune
