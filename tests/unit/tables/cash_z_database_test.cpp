// Cash Z headers, drawers, deposits and petty cash, and the head-office request of the cash Z,
// credit note and gift certificate headers, on pr.fdb and pw.fdb made from the generated scripts.
#include <gtest/gtest.h>

#include <string>

#include "bo/bo_repository.hpp"
#include "common/date_time.hpp"
#include "common/format_settings.hpp"
#include "db/bo_exception.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/cash_z.hpp"
#include "tables/sales/credit_notes.hpp"

namespace kestrune {
namespace {

/// A request record that counts how often one is freed.
struct TCountedRequest {
  // Adds one to the shared counter on each destruction; the test resets the counter before using
  // it.
  ~TCountedRequest() { ++freed; }
  std::string id;
  static inline int freed = 0;
};

class CashZ : public test::TStoreDatabasesTest {
 protected:
  // Inserts cash Z Z1 for cash 0101 on 2026-03-10 with the given drawer, or NULL when the id is
  // empty, then loads it through the repository.
  TBoPWCASHZ* Z(const std::string& drawerId) {
    pw().Exec(
        {"INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, DRAWERID) VALUES ('Z1', '0101', "
         "'2026-03-10', " +
         (drawerId.empty() ? std::string("NULL") : "'" + drawerId + "'") + ")"});
    return TBoPWCASHZ::getInstance("Z1", anfLoadFromDB, afNothing);
  }
  // Adds an employee with a fixed department, branch and status. The names are stored exactly as
  // given, so the display forms built from them can be checked.
  void Employee(const std::string& id, const std::string& first, const std::string& last) {
    pr().Exec(
        {"INSERT INTO PREMPLOYEE (EMPLOYEEID, FIRSTNAME, LASTNAME, ADMINDEPTID, BRANCHID, "
         "EMPSTATUSID) VALUES ('" +
         id + "', '" + first + "', '" + last + "', 'D', '01', 'A')"});
  }
  /// One employee session of cash Z Z1 per employee, known to the drawer.
  void KnowSessions(TBoPRDRAWER* drawer, std::initializer_list<const char*> employees) {
    for (const char* id : employees) {
      // FMinute gives each session its own start minute, so an employee listed twice gets two
      // sessions with distinct keys.
      const TDateTime start = EncodeDateTime(2026, 3, 10, 10, FMinute++, 0, 0);
      pw().Exec({"INSERT INTO PWDRAWSESSEMPL (EMPLOYEEID, CASHZID, STARTTIME) VALUES ('" +
                 std::string(id) + "', 'Z1', '" + FormatDateTime("yyyy-mm-dd hh:nn:ss", start) +
                 "')"});
      // The loaded session is added to the drawer's last-session map, which is where the users
      // texts below are read from.
      drawer->lastDseKnowledgeMap()->AddBO(
          TBoPWDRAWSESSEMPL::getInstance(id, "Z1", start, anfLoadFromDB, afNothing), true);
    }
  }

 private:
  // A minute counter shared by all KnowSessions calls in one test; sessions start at 10:00, one
  // minute apart.
  int FMinute = 0;
};

TEST_F(CashZ, WithoutDrawerIdNoDrawerEver) {
  // The empty id stores NULL in DRAWERID.
  TBoPWCASHZ* z = Z("");
  EXPECT_EQ(z->Drawer(), nullptr);
  EXPECT_EQ(z->getStrValue("VAL_CASHZ_DRAWERLABEL"), "");
  EXPECT_EQ(z->getStrValue("VAL_CASHZ_DRAWERUSERS"), "");
  // The answer stays for the object's life.
  pr().Exec(
      {"INSERT INTO PRDRAWER (DRAWERID, BRANCHID, DRAWERLABEL) VALUES ('D1', '01', 'Front')"});
  z->DRAWERID_Field().SetAsString("D1");
  EXPECT_EQ(z->Drawer(), nullptr);
}

TEST_F(CashZ, MissingDrawerIsLookedUpAgain) {
  TBoPWCASHZ* z = Z("D1");
  // Unlike the NULL case, an id whose drawer is missing throws EBONotFoundInDB, and the miss is
  // not remembered.
  EXPECT_THROW(z->Drawer(), EBONotFoundInDB);
  EXPECT_THROW(z->getStrValue("VAL_CASHZ_DRAWERLABEL"), EBONotFoundInDB);
  pr().Exec(
      {"INSERT INTO PRDRAWER (DRAWERID, BRANCHID, DRAWERLABEL) VALUES ('D1', '01', 'Front')"});
  ASSERT_NE(z->Drawer(), nullptr);
  EXPECT_EQ(z->getStrValue("VAL_CASHZ_DRAWERLABEL"), "Front");

  // A drawer dropped from memory before its cash Z is read again, not followed.
  gBORepository.RemoveFromMemoryAllBOForTable("PRDRAWER");
  EXPECT_EQ(z->getStrValue("VAL_CASHZ_DRAWERLABEL"), "Front");
}

TEST_F(CashZ, DrawerUsers) {
  Employee("E1", "ann", "LEEMAN");
  Employee("E2", "bob", "STONE");
  Employee("E3", "cy", "ROY");
  Employee("E4", "", "DUFF");
  pr().Exec({"INSERT INTO PRDRAWER (DRAWERID, BRANCHID) VALUES ('D1', '01')"});
  TBoPWCASHZ* z = Z("D1");
  TBoPRDRAWER* drawer = z->Drawer();
  ASSERT_NE(drawer, nullptr);
  // With no sessions known, the users text is empty.
  EXPECT_EQ(z->getStrValue("VAL_CASHZ_DRAWERUSERS"), "");
  KnowSessions(drawer, {"E1", "E2", "E1", "E3"});
  // Three employees (one seen twice) keep their display names; the order is the map's.
  std::string users = z->getStrValue("VAL_CASHZ_DRAWERUSERS");
  for (const char* name : {"Ann Leeman", "Bob Stone", "Cy Roy"}) {
    EXPECT_NE(users.find(name), std::string::npos) << users;
  }
  // With all three names present, an equal length rules out a fourth entry, such as E1 listed a
  // second time.
  EXPECT_EQ(users.size(), std::string("Ann Leeman, Bob Stone, Cy Roy").size()) << users;
  KnowSessions(drawer, {"E4"});
  users = drawer->getStrValue("VAL_DRAWER_USERS");
  // The drawer's own list abbreviates each name to a first initial and the first three letters of
  // the last name, each followed by a period. So "ann LEEMAN" becomes "A. Lee.", and E4, who has
  // no first name, becomes just "Duf.".
  for (const char* name : {"A. Lee.", "B. Sto.", "C. Roy.", "Duf."}) {
    EXPECT_NE(users.find(name), std::string::npos) << users;
  }
}

TEST_F(CashZ, DepositAndDetailTexts) {
  Employee("E1", "ann", "LEE");
  pr().Exec(
      {"INSERT INTO PRPAYMENTTYPE (PAYMENTTYPEID, CAPTION_1, CAPTION_2) VALUES ('CA', "
       "'Cash', 'Comptant')"});
  pw().Exec(
      {"INSERT INTO PWCASHZDEPOSIT (CASHZID, CURRENCYID, DEPOSITTIME, DEPOSITAMOUNT, "
       "CASHPART, DEP_EMPL_ID, VERIFIED_AMNT) VALUES ('Z1', 'CAD', '2026-03-10 11:00:00', "
       "100, 100, 'E1', 90)",
       "INSERT INTO PWCASHZDETAIL (CASHZID, PAYMENTTYPEID, CURRENCYID, SYSTOTAL, "
       "MANUALTOTAL) VALUES ('Z1', 'CA', 'CAD', 1, 1)",
       "INSERT INTO PWCASHZDETAIL (CASHZID, PAYMENTTYPEID, CURRENCYID, SYSTOTAL, "
       "MANUALTOTAL) VALUES ('Z1', 'XX', 'CAD', 1, 1)"});
  TBoPWCASHZ* z = Z("");
  auto* deposit = static_cast<TBoPWCASHZDEPOSIT*>(z->PWCASHZDEPOSIT_Map()->getItem(0));
  EXPECT_EQ(deposit->getVerifAmtOrDepAmtIfNotVerified(), 100);  // not verified: 90 is ignored
  // Names are built as first name then last name, each capitalized, so "ann LEE" gives "Ann Lee".
  // With no verifier set, the verifier's name is empty.
  EXPECT_EQ(deposit->getStrValue("VAL_DEP_EMPL_NAME"), "Ann Lee");
  EXPECT_EQ(deposit->getStrValue("VAL_VERIF_EMPL_NAME"), "");
  deposit->VERIF_EMPL_ID_Field().SetAsString("E1");
  // Once a verifier is set, the verified amount of 90 is used.
  EXPECT_EQ(deposit->getVerifAmtOrDepAmtIfNotVerified(), 90);
  deposit->VERIF_EMPL_ID_Field().SetAsString("E9");
  // An unknown verifier throws rather than giving an empty name.
  EXPECT_THROW(deposit->getStrValue("VAL_VERIF_EMPL_NAME"), EBONotFoundInDB);

  auto* cash = TBoPWCASHZDETAIL::getInstance("Z1", "CA", "CAD", anfLoadFromDB, afNothing);
  // Each caption column of the payment type can be read by its language number.
  EXPECT_EQ(cash->getStrValue("PT_DESC_1"), "Cash");
  EXPECT_EQ(cash->getStrValue("PT_DESC_2"), "Comptant");
  auto* unknown = TBoPWCASHZDETAIL::getInstance("Z1", "XX", "CAD", anfLoadFromDB, afNothing);
  // Payment type XX has no PRPAYMENTTYPE row, so reading its caption throws.
  EXPECT_THROW(unknown->getStrValue("PT_DESC_1"), EBONotFoundInDB);
}

TEST_F(CashZ, PettyCashEntriesApartByLessThanASecondStayTwo) {
  // The two entries fall within the same second, 300 ms apart.
  pw().Exec(
      {"INSERT INTO PWPCASH (CASHZID, ENTRYDATETIME, AMOUNTTXINCL, DESC_1) VALUES ('Z1', "
       "'2026-03-10 10:00:00.100', 5, 'coffee')",
       "INSERT INTO PWPCASH (CASHZID, ENTRYDATETIME, AMOUNTTXINCL, DESC_1) VALUES ('Z1', "
       "'2026-03-10 10:00:00.400', 7, 'milk')"});
  TBOMap* entries = Z("")->PWPCASH_Map();
  ASSERT_EQ(entries->count(), 2u);
  auto* first = static_cast<TBoPWPCASH*>(entries->getItem(0));
  auto* second = static_cast<TBoPWPCASH*>(entries->getItem(1));
  EXPECT_NE(first->DESC_1_Field().AsString(), second->DESC_1_Field().AsString());
  // Looking up each entry by its own time finds that same entry, so the key keeps the
  // milliseconds.
  EXPECT_EQ(TBoPWPCASH::getInstance("Z1", first->ENTRYDATETIME_Field().AsDateTime(), anfNothing,
                                    afNothing),
            first);
  EXPECT_EQ(TBoPWPCASH::getInstance("Z1", second->ENTRYDATETIME_Field().AsDateTime(), anfNothing,
                                    afNothing),
            second);
  // The confirmation number is the cash Z id, the date as yymmdd and the time as hhnnss. So
  // 2026-03-10 10:00:00.100 gives "Z1260310-100000", dropping the milliseconds.
  EXPECT_EQ(first->getConfNo(), "Z1260310-100000");
}

TEST_F(CashZ, RequestMadeOnceFreedOnceRowsOutliveTheirHeader) {
  pw().Exec(
      {"INSERT INTO PWPCASH (CASHZID, ENTRYDATETIME, AMOUNTTXINCL, DESC_1, OPTYPE) VALUES "
       "('Z1', '2026-03-10 10:00:00', 5, 'coffee', 'I')",
       "INSERT INTO PWCREDITNOTE (CREDITNOTEID, OPTYPE) VALUES ('N1', 'U')",
       "INSERT INTO PWGIFTCERT (GIFTCERTID, CREATIONDATE, BRANCHID, CERTCREDLIMIT, "
       "CERTBALANCE, OPTYPE) VALUES ('G1', '2026-03-10', '01', 50, 50, 'U')"});
  TBoPWCASHZ* z = Z("");
  auto* entry = static_cast<TBoPWPCASH*>(z->PWPCASH_Map()->getItem(0));
  auto* note = TBoPWCREDITNOTE::getInstance("N1", anfLoadFromDB, afNothing);
  auto* cert = TBoPWGIFTCERT::getInstance("G1", anfLoadFromDB, afNothing);
  // Resets the counter after loading, so only frees caused by this test are counted.
  TCountedRequest::freed = 0;

  TCountedRequest* zRequest = z->getManageCashZInput<TCountedRequest>();
  // A second call returns the request made by the first call instead of making another.
  EXPECT_EQ(z->getManageCashZInput<TCountedRequest>(), zRequest);
  TCountedRequest* noteRequest = note->getManageCreditNoteInput<TCountedRequest>();
  EXPECT_EQ(note->getManageCreditNoteInput<TCountedRequest>(), noteRequest);
  TCountedRequest* certRequest = cert->getManageGiftCertInput<TCountedRequest>();
  EXPECT_EQ(cert->getManageGiftCertInput<TCountedRequest>(), certRequest);
  // Each header owns its own request.
  EXPECT_TRUE(zRequest != noteRequest && noteRequest != certRequest);

  // A row appended twice is held once; each header may hold itself and its rows.
  EXPECT_TRUE(z->BoWithOpTypeToSendList().AddBO(entry));
  EXPECT_FALSE(z->BoWithOpTypeToSendList().AddBO(entry));
  EXPECT_TRUE(z->BoWithOpTypeToSendList().AddBO(z));
  EXPECT_TRUE(note->BoWithOpTypeToSendList().AddBO(note));
  // The same entry may sit in the lists of two different headers.
  EXPECT_TRUE(note->BoWithOpTypeToSendList().AddBO(entry));
  EXPECT_TRUE(cert->BoWithOpTypeToSendList().AddBO(cert));
  // The z list holds the entry and z itself; the duplicate add was not counted.
  EXPECT_EQ(z->BoWithOpTypeToSendList().count(), 2u);

  for (const char* table : {"PWCASHZ", "PWCREDITNOTE", "PWGIFTCERT"}) {
    gBORepository.RemoveFromMemoryAllBOForTable(table);
  }
  // Dropping the three header tables frees each of the three requests exactly once.
  EXPECT_EQ(TCountedRequest::freed, 3);
  // The petty cash entry that was held in the headers' lists stays in the repository and keeps its
  // values.
  EXPECT_EQ(gBORepository.FindBO("PWPCASH", entry->BOKey()), entry);
  EXPECT_EQ(entry->DESC_1_Field().AsString(), "coffee");
}

}  // namespace
}  // namespace kestrune
