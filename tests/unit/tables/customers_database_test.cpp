// The customer rules classes on pr.fdb and pw.fdb made from the generated scripts.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "common/date_time.hpp"
#include "common/format_settings.hpp"
#include "db/bo_exception.hpp"
#include "kept_list_check.hpp"
#include "support/fake_clock.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/addresses.hpp"
#include "tables/sales/customer_details.hpp"
#include "tables/sales/customers.hpp"
#include "tables/sales/head_office_customers.hpp"
#include "tables/store/staff.hpp"

namespace kestrune {
namespace {

// Each test inserts rows as SQL text and then loads business objects through getInstance with
// anfLoadFromDB. A test that inserts the same customer id twice calls Forget and deletes the rows
// in between, so the second load is built from the new values.
class Customers : public test::TStoreDatabasesTest {
 protected:
  /// Customer C1 with the given account type and language.
  TBoPWCUSTOMER* Customer(const std::string& accountType = "REG", const std::string& lang = "1",
                          const std::string& custId = "C1") {
    // Only custId goes through Quoted, so an id such as O'BR becomes the literal 'O''BR'. The
    // language and account type are pasted in as given and must not hold a quote. Every customer
    // gets bill-to address A1 and the names Ann and Lee.
    pw().Exec(
        {"INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID, FIRSTNAME, "
         "LASTNAME) VALUES ('" +
         Quoted(custId) + "', 'A1', '" + lang + "', '" + accountType + "', 'Ann', 'Lee')"});
    return TBoPWCUSTOMER::getInstance(custId, anfLoadFromDB, afNothing);
  }
  /// A text parameter with a global value.
  void GlobalParam(const std::string& id, const std::string& value) {
    // Both tables are cleared for this id before the inserts, so calling GlobalParam again with
    // the same id replaces the value instead of adding a second one. The value rows are deleted
    // before the parameter row, the reverse of the insert order. The value is pasted in unquoted.
    pr().Exec({"DELETE FROM PRPARAMVALUEBYLEVEL WHERE PARAMID = '" + id + "'",
               "DELETE FROM PRPARAM WHERE PARAMID = '" + id + "'",
               "INSERT INTO PRPARAM (PARAMID, VALUETYPE) VALUES ('" + id + "', 'S')",
               "INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES ('" +
                   id + "', 'GLO', 'GLO', '" + value + "')"});
  }
  // Doubles each single quote to build SQL string literal text, so O'BR becomes O''BR. Text
  // without quotes, including the empty string, comes back unchanged.
  static std::string Quoted(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
  }
  // Calls the repository's RemoveAllBOFromMemory. The locking test uses it between cases that
  // reuse customer C1.
  void Forget() { gBORepository.RemoveAllBOFromMemory(); }
};

/// The values of one column of the map's rows, in map order, comma-separated.
std::string Column(TBOMap& map, const std::string& column) {
  std::string values;
  for (std::size_t i = 0; i < map.count(); ++i) {
    // The comma goes before every item but the first. Items A2 and A3 give "A2,A3", one item gives
    // just its value, and an empty map gives "".
    values += (i ? "," : "") + map.getItem(i)->getStrValue(column);
  }
  return values;
}

// R1's ship-to S1 has an agreement row naming PL1. R2 has an empty ship-to and gets an empty id
// with no error. R3's ship-to S9 has no agreement row, so the lookup throws instead of returning
// "".
TEST_F(Customers, ResourcePriceListComesFromTheSiteAgreement) {
  pr().Exec({"INSERT INTO PRCUSTSHIPTO_AGR_PO (SHIPTOID, PRICELISTID) VALUES ('S1', 'PL1')",
             "INSERT INTO PRCUSTRESS (RESSID, SHIPTOID, BRANCHID) VALUES ('R1', 'S1', '01')",
             "INSERT INTO PRCUSTRESS (RESSID, SHIPTOID, BRANCHID) VALUES ('R2', '', '01')",
             "INSERT INTO PRCUSTRESS (RESSID, SHIPTOID, BRANCHID) VALUES ('R3', 'S9', '01')"});
  EXPECT_EQ(TBoPRCUSTRESS::getInstance("R1", anfLoadFromDB, afNothing)->getPriceListId(), "PL1");
  EXPECT_EQ(TBoPRCUSTRESS::getInstance("R2", anfLoadFromDB, afNothing)->getPriceListId(), "");
  EXPECT_THROW(TBoPRCUSTRESS::getInstance("R3", anfLoadFromDB, afNothing)->getPriceListId(),
               EBONotFoundInDB);
}

TEST_F(Customers, ProtectedAccountTypesAndLocking) {
  test::FakeClock clock;
  struct TCase {
    const char* param;
    const char* accountType;
    bool isProtected;
  };
  // The parameter is matched entry by entry after splitting on commas. "VI" is not taken as part
  // of "VIP". In "EMP, VIP" the entry " VIP" keeps its space and so does not match. An empty
  // parameter protects no type.
  const TCase cases[] = {
      {"EMP,VIP", "VIP", true}, {"EMP,VIP", "VI", false}, {"EMP, VIP", "VIP", false},
      {"", "VIP", false},       {"EMP,VIP", "EMP", true},
  };
  for (const TCase& c : cases) {
    GlobalParam("PARAM_PROT_CUST_ACCT", c.param);
    TBoPWCUSTOMER* customer = Customer(c.accountType);
    EXPECT_EQ(customer->isProtectedAccountType(), c.isProtected) << c.param << "/" << c.accountType;
    // With no PRCUSTOMER row for C1, the lock follows the protection result alone.
    EXPECT_EQ(customer->isLockedForEditing(), c.isProtected) << c.param << "/" << c.accountType;
    if (c.isProtected) {
      // A protected customer starts with its temporary unlock already expired.
      EXPECT_EQ(customer->tempUnlockedUntilDT, Now() - 1);
    }
    // Forgetting the object and deleting the row let the next case insert C1 again and build it
    // from its new account type.
    Forget();
    pw().Exec({"DELETE FROM PWCUSTOMER"});
  }

  // A head-office customer is locked until unlocked for a while.
  GlobalParam("PARAM_PROT_CUST_ACCT", "");
  // A PRCUSTOMER row with the same CUSTID makes C1 a head-office customer. Such a customer is
  // locked even though the cleared parameter protects no account type.
  pr().Exec({"INSERT INTO PRCUSTOMER (CUSTID, LASTNAME) VALUES ('C1', 'LEE')"});
  TBoPWCUSTOMER* customer = Customer();
  EXPECT_TRUE(customer->isCorpPrCustomer());
  EXPECT_TRUE(customer->isLockedForEditing());
  // An unlock time ahead of the clock opens the customer. The one-hour advance below carries the
  // fake clock past it, and the lock returns.
  customer->tempUnlockedUntilDT = Now() + 0.01;
  EXPECT_FALSE(customer->isLockedForEditing());
  clock.advance(std::chrono::hours(1));
  EXPECT_TRUE(customer->isLockedForEditing());
  // C2 has no PRCUSTOMER row, so it is not a head-office customer.
  EXPECT_FALSE(Customer("REG", "1", "C2")->isCorpPrCustomer());
}

TEST_F(Customers, CorporateByAccountType) {
  // COR is marked ISCONSUMER 'N' and so counts as corporate, while REG is 'Y'. XXX has no account
  // type row and yields false rather than an error.
  pr().Exec(
      {"INSERT INTO PRACCOUNTTYPE (ACCOUNTTYPEID, CAPTION_1, ISCONSUMER) VALUES ('COR', "
       "'Corp', 'N')",
       "INSERT INTO PRACCOUNTTYPE (ACCOUNTTYPEID, CAPTION_1, ISCONSUMER) VALUES ('REG', "
       "'Reg', 'Y')"});
  EXPECT_TRUE(Customer("COR", "1", "C1")->isCorporate());
  EXPECT_FALSE(Customer("REG", "1", "C2")->isCorporate());
  EXPECT_FALSE(Customer("XXX", "1", "C3")->isCorporate());
}

TEST_F(Customers, LanguageFromTheCaptions) {
  struct TCase {
    const char* caption1;
    const char* caption2;
    TLanguage language;
  };
  // Captions are compared with surrounding spaces and letter case ignored, and CAPTION_2 is
  // consulted too, as the "Klingon"/"fr" case shows. With "FR" and "EN" the result is English.
  // Captions naming neither language give lUnknown.
  const TCase cases[] = {
      {" français ", "", lFrench},       {"Klingon", "fr", lFrench}, {"anglais", "", lEnglish},
      {"Deutsch", "Allemand", lUnknown}, {"FR", "EN", lEnglish},
  };
  // The counter gives every case its own language id and customer id (1 and C1, 2 and C2, and so
  // on), so no case meets the rows or cached objects of another.
  int id = 0;
  for (const TCase& c : cases) {
    const std::string languageId = std::to_string(++id);
    pr().Exec({"INSERT INTO PRLANGUAGE (LANGUAGEID, CAPTION_1, CAPTION_2) VALUES ('" + languageId +
               "', '" + c.caption1 + "', '" + c.caption2 + "')"});
    TBoPWCUSTOMER* customer = Customer("REG", languageId, "C" + languageId);
    EXPECT_EQ(customer->getCustomerLang(anfNilIfNotInDb), c.language) << c.caption1;
  }
  // Language 9 has no PRLANGUAGE row. anfNilIfNotInDb turns that into lUnknown, while
  // anfLoadFromDB throws EBONotFoundInDB.
  TBoPWCUSTOMER* unknown = Customer("REG", "9", "C9");
  EXPECT_EQ(unknown->getCustomerLang(anfNilIfNotInDb), lUnknown);
  EXPECT_THROW(unknown->getCustomerLang(anfLoadFromDB), EBONotFoundInDB);
}

TEST_F(Customers, RecallActionIsTheLatestOfItsType) {
  // The customer id holds a quote: it reaches the actions, pictures and price-list queries as a
  // bound value.
  const std::string custId = "O'BR";
  // Only A1 to A4 belong to O'BR, and A4 is of type OTH. The picture and price-list rows each pair
  // one match for O'BR with one to be left out: P2 is a SKU picture, and PL1 is not linked to the
  // customer.
  pr().Exec(
      {"INSERT INTO PRACTION (ACTIONID, STARTDATE, ACTIONSTATUS, ACTIONTYPEID, CUSTID) "
       "VALUES ('A1', '2026-01-05', 'O', 'REC', 'O''BR')",
       "INSERT INTO PRACTION (ACTIONID, STARTDATE, ACTIONSTATUS, ACTIONTYPEID, CUSTID) "
       "VALUES ('A2', '2026-02-01', 'O', 'REC', 'O''BR')",
       "INSERT INTO PRACTION (ACTIONID, STARTDATE, ACTIONSTATUS, ACTIONTYPEID, CUSTID) "
       "VALUES ('A3', '2026-02-01', 'O', 'REC', 'O''BR')",
       "INSERT INTO PRACTION (ACTIONID, STARTDATE, ACTIONSTATUS, ACTIONTYPEID, CUSTID) "
       "VALUES ('A4', '2026-03-01', 'O', 'OTH', 'O''BR')",
       "INSERT INTO PRACTION (ACTIONID, STARTDATE, ACTIONSTATUS, ACTIONTYPEID, CUSTID) "
       "VALUES ('A5', '2026-04-01', 'O', 'REC', 'C2')",
       "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, ENTITYTYPE, REFID) VALUES ('P1', "
       "'a.jpg', 'CUSTELEMVALUE', 'O''BR')",
       "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, ENTITYTYPE, REFID) VALUES ('P2', "
       "'b.jpg', 'SKU', 'O''BR')",
       "INSERT INTO PRPRICELIST (PRICELISTID) VALUES ('PL1')",
       "INSERT INTO PRPRICELIST (PRICELISTID) VALUES ('PL2')",
       "INSERT INTO PRCUSTPRICELIST (CUSTID, PRICELISTID) VALUES ('O''BR', 'PL2')"});
  TBoPWCUSTOMER* customer = Customer("REG", "1", custId);
  // anfNothing does not load, and nothing has asked for the actions yet, so no map exists.
  EXPECT_EQ(customer->getActionsMap(anfNothing, afNothing), nullptr);

  GlobalParam("CUST_RECALL_ACT_TYPE", "");
  // getRecallAction must throw std::runtime_error with this exact text while the recall type
  // parameter is empty. ADD_FAILURE records a failure if it returns instead.
  try {
    customer->getRecallAction();
    ADD_FAILURE() << "no recall type configured";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Recall Action Type is not configured.");
  }
  GlobalParam("CUST_RECALL_ACT_TYPE", "REC");
  // This call still passes anfNothing, yet a map is expected now. The only customer call since the
  // nullptr check is the getRecallAction that threw.
  TBOMap* actions = customer->getActionsMap(anfNothing, afNothing);
  ASSERT_NE(actions, nullptr);
  const std::string ids = Column(*actions, "ACTIONID");
  // All four of O'BR's actions are listed, whatever their type. A5 belongs to C2.
  EXPECT_EQ(actions->count(), 4u) << ids;
  // A4 is later than A2 and A3 but is of type OTH, so the recall comes from the REC actions only.
  TBoPRACTION* recall = customer->getRecallAction();
  ASSERT_NE(recall, nullptr);
  // Of A2 and A3, both on the latest date, the one met first.
  EXPECT_EQ(recall->getStrValue("ACTIONID"), ids.find("A2") < ids.find("A3") ? "A2" : "A3");

  // Only P1 carries entity type CUSTELEMVALUE, and only PL2 is linked to O'BR through
  // PRCUSTPRICELIST.
  EXPECT_EQ(Column(*customer->PicturesMap(), "PICTUREID"), "P1");
  EXPECT_EQ(Column(*customer->PRPriceListMap(), "PRICELISTID"), "PL2");

  // A new action is seen only on request.
  pr().Exec(
      {"INSERT INTO PRACTION (ACTIONID, STARTDATE, ACTIONSTATUS, ACTIONTYPEID, CUSTID) "
       "VALUES ('A6', '2026-05-01', 'O', 'REC', 'O''BR')"});
  // anfLoadFromDB alone returns the kept map with the old four actions. Only afRefreshFromDB reads
  // again and picks up A6, which then becomes the recall as the latest REC action.
  EXPECT_EQ(customer->getActionsMap(anfLoadFromDB, afNothing)->count(), 4u);
  EXPECT_EQ(customer->getActionsMap(anfLoadFromDB, afRefreshFromDB)->count(), 5u);
  EXPECT_EQ(customer->getRecallAction()->getStrValue("ACTIONID"), "A6");
}

TEST_F(Customers, MembershipsActiveAroundToday) {
  // The fake clock stands at noon of its day. The date strings are built from that clock, so the
  // rows sit around the day the code sees.
  test::FakeClock clock(test::TodayAt(12));
  const std::string today = FormatDateTime("yyyy-mm-dd", Date());
  const std::string yesterday = FormatDateTime("yyyy-mm-dd", Date() - 1);
  const std::string tomorrow = FormatDateTime("yyyy-mm-dd", Date() + 1);
  // M1's TODATE is today, and it is left out at noon. M2 runs to tomorrow and M3 has no end, so
  // both count. M4 has not started, and M5, with no dates at all, is left out too.
  pw().Exec(
      {"INSERT INTO PWMEMBERSHIP (MEMBERSHIPID, CUSTID, MEMBERSHIPTYPEID, FROMDATE, TODATE) "
       "VALUES ('M1', 'C1', 'T1', '" +
           yesterday + "', '" + today + "')",
       "INSERT INTO PWMEMBERSHIP (MEMBERSHIPID, CUSTID, MEMBERSHIPTYPEID, FROMDATE, TODATE) "
       "VALUES ('M2', 'C1', 'T1', '" +
           yesterday + "', '" + tomorrow + "')",
       "INSERT INTO PWMEMBERSHIP (MEMBERSHIPID, CUSTID, MEMBERSHIPTYPEID, FROMDATE) "
       "VALUES ('M3', 'C1', 'T2', '" +
           yesterday + "')",
       "INSERT INTO PWMEMBERSHIP (MEMBERSHIPID, CUSTID, MEMBERSHIPTYPEID, FROMDATE) "
       "VALUES ('M4', 'C1', 'T2', '" +
           tomorrow + "')",
       "INSERT INTO PWMEMBERSHIP (MEMBERSHIPID, CUSTID, MEMBERSHIPTYPEID) "
       "VALUES ('M5', 'C1', 'T2')"});
  pr().Exec({"INSERT INTO PRMEMBERSHIPTYPE (MEMBERSHIPTYPEID, SKUID) VALUES ('T1', 'S')",
             "INSERT INTO PRMEMBERSHIPTYPE (MEMBERSHIPTYPEID, SKUID) VALUES ('T2', 'S')",
             "INSERT INTO PRRENTALTYPE (RENTALTYPEID) VALUES ('R1')",
             "INSERT INTO PRRENTALTYPE (RENTALTYPEID) VALUES ('R2')",
             "INSERT INTO PRRENTALTYPE (RENTALTYPEID) VALUES ('R3')",
             "INSERT INTO PRMEMBERSHIPRENTALTYPE (MEMBERSHIPTYPEID, RENTALTYPEID) VALUES ('T1', "
             "'R1')",
             "INSERT INTO PRMEMBERSHIPRENTALTYPE (MEMBERSHIPTYPEID, RENTALTYPEID) VALUES ('T2', "
             "'R1')",
             "INSERT INTO PRMEMBERSHIPRENTALTYPE (MEMBERSHIPTYPEID, RENTALTYPEID) VALUES ('T2', "
             "'R2')"});
  TBoPWCUSTOMER* customer = Customer();
  TBOMap* active = customer->getActiveMembershipsMapRef();
  const std::string ids = Column(*active, "MEMBERSHIPID");
  // Either order is accepted because the test does not fix the map order.
  EXPECT_TRUE(ids == "M2,M3" || ids == "M3,M2") << ids;
  // The second call returns the same map object, so the active set is kept rather than rebuilt.
  EXPECT_EQ(customer->getActiveMembershipsMapRef(), active);

  TBOMap granted(false, true);
  // T1 grants R1, and T2 grants R1 and R2. The union lists R1 once, and R3, granted by no type, is
  // absent.
  customer->FillMapWithRentalTypesGrantedByMembershipMap(nullptr, &granted);
  const std::string types = Column(granted, "RENTALTYPEID");
  EXPECT_TRUE(types == "R1,R2" || types == "R2,R1") << types;
  TBOMap wanted(false, true);
  wanted.AddBO(TBoPRRENTALTYPE::getInstance("R2", anfLoadFromDB, afNothing), true);
  wanted.AddBO(TBoPRRENTALTYPE::getInstance("R3", anfLoadFromDB, afNothing), true);
  TBOMap both(false, true);
  // The wanted set {R2, R3} meets the granted set {R1, R2} only at R2.
  customer->FillMapWithRtMapIntersectionWithRtMapFromActiveMemberships(&both, &wanted, nullptr);
  EXPECT_EQ(Column(both, "RENTALTYPEID"), "R2");
}

TEST_F(Customers, KeptListsReadAgainOnlyWhenAMemberIsFreed) {
  test::FakeClock clock(test::TodayAt(12));
  const std::string yesterday = FormatDateTime("yyyy-mm-dd", Date() - 1);
  // Every kept list starts non-empty: two open memberships from yesterday, two actions, a picture
  // and a price list.
  pw().Exec(
      {"INSERT INTO PWMEMBERSHIP (MEMBERSHIPID, CUSTID, MEMBERSHIPTYPEID, FROMDATE) "
       "VALUES ('M1', 'C1', 'T1', '" +
           yesterday + "')",
       "INSERT INTO PWMEMBERSHIP (MEMBERSHIPID, CUSTID, MEMBERSHIPTYPEID, FROMDATE) "
       "VALUES ('M2', 'C1', 'T1', '" +
           yesterday + "')"});
  pr().Exec(
      {"INSERT INTO PRACTION (ACTIONID, STARTDATE, ACTIONSTATUS, CUSTID) "
       "VALUES ('A1', '2026-01-05', 'O', 'C1')",
       "INSERT INTO PRACTION (ACTIONID, STARTDATE, ACTIONSTATUS, CUSTID) "
       "VALUES ('A2', '2026-01-06', 'O', 'C1')",
       "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, ENTITYTYPE, REFID) VALUES ('P1', "
       "'a.jpg', 'CUSTELEMVALUE', 'C1')",
       "INSERT INTO PRPRICELIST (PRICELISTID) VALUES ('PL1')",
       "INSERT INTO PRCUSTPRICELIST (CUSTID, PRICELISTID) VALUES ('C1', 'PL1')"});
  TBoPWCUSTOMER* customer = Customer();
  // Each entry pairs a label with a lambda returning one of the customer's kept maps, and the loop
  // hands each entry to the shared check.
  const test::TKeptList lists[] = {
      {"actions", [&] { return customer->getActionsMap(anfLoadFromDB, afNothing); }},
      {"pictures", [&] { return customer->PicturesMap(); }},
      {"price lists", [&] { return customer->PRPriceListMap(); }},
      {"active memberships", [&] { return customer->getActiveMembershipsMapRef(); }}};
  for (const test::TKeptList& list : lists) test::ExpectReadAgainOnlyWhenAMemberIsFreed(list);
  // The flag the store's screens clear still makes the memberships read again.
  TBOMap* active = customer->getActiveMembershipsMapRef();
  // After the removal the map holds one membership. Clearing ActiveMembershipsMapLoaded makes the
  // next call read both rows again, giving 2.
  active->RemoveBO(active->getItem(0)->BOKey(), true);
  customer->ActiveMembershipsMapLoaded = false;
  EXPECT_EQ(customer->getActiveMembershipsMapRef()->count(), 2u);
}

TEST_F(Customers, TitleAndRewardPrograms) {
  test::FakeClock clock(test::TodayAt(12));
  const std::string tomorrow = FormatDateTime("yyyy-mm-dd", Date() + 1);
  // Title code 1 has one text per language. The customer below uses language 2, so its title is
  // "M.".
  pr().Exec({"INSERT INTO PRTITLE (TITLE_CODE, LANGUAGE, TITLEDESC) VALUES (1, '1', 'Mr')",
             "INSERT INTO PRTITLE (TITLE_CODE, LANGUAGE, TITLEDESC) VALUES (1, '2', 'M.')"});
  pw().Exec(
      {"INSERT INTO PWCUSTLOYALTY (CARDNUMBER, CUSTID, REWARDPROGRAMID, STARTDATE) VALUES "
       "('111', 'C1', 'A', '" +
           tomorrow + "')",
       "INSERT INTO PWCUSTLOYALTY (CARDNUMBER, CUSTID, REWARDPROGRAMID) VALUES ('222', "
       "'C1', 'B')"});
  TBoPWCUSTOMER* customer = Customer("REG", "2");
  EXPECT_EQ(customer->getBoTitle(), nullptr);  // no TITLE_CODE
  customer->TITLE_CODE_Field().SetAsInteger(1);
  ASSERT_NE(customer->getBoTitle(), nullptr);
  EXPECT_EQ(customer->getBoTitle()->TITLEDESC_Field().AsString(), "M.");
  // Code 2 has no PRTITLE row, so no title object is found.
  customer->TITLE_CODE_Field().SetAsInteger(2);
  EXPECT_EQ(customer->getBoTitle(), nullptr);

  EXPECT_FALSE(customer->HasActiveRewardProgram("A"));  // its card starts tomorrow
  // Card 222 has no STARTDATE and is active. An empty program id matches no card.
  EXPECT_TRUE(customer->HasActiveRewardProgram("B"));
  EXPECT_FALSE(customer->HasActiveRewardProgram(""));

  // loyaltyActivatedOn is unset at first, which reads as not activated. A time before the clock
  // counts; one after it does not.
  EXPECT_FALSE(customer->isLoyaltyActivated());
  customer->LoyaltyInformation.loyaltyActivatedOn = Now() - 0.5;
  EXPECT_TRUE(customer->isLoyaltyActivated());
  customer->LoyaltyInformation.loyaltyActivatedOn = Now() + 0.5;
  EXPECT_FALSE(customer->isLoyaltyActivated());
}

TEST_F(Customers, UserValuesAndElementTypes) {
  // ES has an empty VALUETYPE, which valueType reports as cvtUnknown. EI is typed 'I' and reads
  // VALUEINT.
  pr().Exec({"INSERT INTO PRELEM (ELEMID, ELECLASS, VALUETYPE) VALUES ('EI', 'C', 'I')",
             "INSERT INTO PRELEM (ELEMID, ELECLASS, VALUETYPE) VALUES ('ES', 'C', '')",
             "INSERT INTO PRELEM (ELEMID, ELECLASS, VALUETYPE) VALUES ('ED', 'C', 'D')"});
  pw().Exec(
      {// First with a value, second without: the first.
       "INSERT INTO PWCUSTELEMVALUE (CUSTID, ORDERINDEX, ELEMID, VALUESTR) VALUES ('C1', 1, 'ES', "
       "'first')",
       "INSERT INTO PWCUSTELEMVALUE (CUSTID, ORDERINDEX, ELEMID, VALUESTR) VALUES ('C1', 2, 'ES', "
       "'')",
       // First without, second with: the second; a deleted row never counts.
       "INSERT INTO PWCUSTELEMVALUE (CUSTID, ORDERINDEX, ELEMID, VALUEINT, VALUESTR) VALUES ('C1', "
       "3, 'EI', NULL, 'ignored')",
       "INSERT INTO PWCUSTELEMVALUE (CUSTID, ORDERINDEX, ELEMID, VALUEINT) VALUES ('C1', 4, 'EI', "
       "7)",
       "INSERT INTO PWCUSTELEMVALUE (CUSTID, ORDERINDEX, ELEMID, VALUEINT, OPTYPE) VALUES ('C1', "
       "5, 'EI', 9, 'D')",
       "INSERT INTO PWCUSTELEMVALUE (CUSTID, ORDERINDEX, ELEMID, VALUEDATE) VALUES ('C1', 6, 'ED', "
       "'2026-03-10')"});
  TBoPWCUSTOMER* customer = Customer();
  TBoPWCUSTELEMVALUE* text = customer->getUDFValue("ES");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->valueType(), TCevValueType::cvtUnknown);
  EXPECT_EQ(text->displayValue(), "first");
  // The ORDERINDEX 3 row holds text in VALUESTR, but that does not give EI a value, since an 'I'
  // element reads VALUEINT.
  TBoPWCUSTELEMVALUE* number = customer->getUDFValue("EI");
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(number->valueType(), TCevValueType::cvtInteger);
  EXPECT_EQ(number->displayValue(), "7");
  EXPECT_FALSE(customer->hasUDFValue("EX"));
  // The date element is shown as month, day and year with slashes, not in the stored year-first
  // form.
  EXPECT_EQ(customer->getUDFValue("ED")->displayValue(), "03/10/2026");

  // Text that is not a number throws EConvertError and leaves the stored 7 untouched.
  EXPECT_THROW(number->setDisplayValue("seven"), EConvertError);
  EXPECT_EQ(number->displayValue(), "7");
  // Spaces around a number are trimmed before conversion.
  number->setDisplayValue(" 12 ");
  EXPECT_EQ(number->VALUEINT_Field().AsInteger(), 12);
  // Empty text stores zero, shown as "0", and leaves VALUESTR empty.
  number->setDisplayValue("");
  EXPECT_EQ(number->displayValue(), "0");
  EXPECT_EQ(number->VALUESTR_Field().AsString(), "");
}

TEST_F(Customers, PhonesOfTheCustomer) {
  // P1 is a home number in area 514. P2 holds only an international text equal to P1's formatted
  // form. P3 is a cell number in area 450.
  pw().Exec(
      {"INSERT INTO PWPHONENUMBER (PHONEID, CUSTID, TELTYPE, AREACODE, PHONENUMBER) VALUES "
       "('P1', 'C1', 'H', '514', '555-1234')",
       "INSERT INTO PWPHONENUMBER (PHONEID, CUSTID, TELTYPE, INTLFMTPHONE) VALUES ('P2', "
       "'C1', 'W', '(514) 555-1234')",
       "INSERT INTO PWPHONENUMBER (PHONEID, CUSTID, TELTYPE, AREACODE, PHONENUMBER) VALUES "
       "('P3', 'C1', 'C', '450', '555-9999')"});
  TBoPWCUSTOMER* customer = Customer();
  // The primary phone is found through PRIMARYPHONEID. Its text puts the area code in parentheses
  // before the number.
  customer->PRIMARYPHONEID_Field().SetAsString("P1");
  EXPECT_EQ(customer->getFormattedPrimaryPhoneNumber(), "(514) 555-1234");
  EXPECT_EQ(customer->primaryAreaCode(), "514");
  EXPECT_EQ(customer->primaryTelType(), "H");
  EXPECT_EQ(customer->getStrValue("VAL_CUST_FMT_PHONE"), "(514) 555-1234");
  // P2 shows the primary's text: the next one is taken.
  EXPECT_EQ(customer->getFormattedSecondaryPhoneNumber(), "(450) 555-9999");
  // With P3 marked for deletion on the next write, and P2 still skipped, no phone is left for the
  // secondary.
  TBoPWPHONENUMBER::getInstance("P3", anfLoadFromDB, afNothing)->SetDeleteOnNextWriteToDb(true);
  EXPECT_EQ(customer->getFormattedSecondaryPhoneNumber(), "");

  // An empty PRIMARYPHONEID gives empty text rather than an error.
  customer->PRIMARYPHONEID_Field().SetAsString("");
  EXPECT_EQ(customer->getFormattedPrimaryPhoneNumber(), "");
  EXPECT_EQ(customer->primaryTel(), "");

  // The phone type's caption only once the type is in memory.
  pr().Exec(
      {"INSERT INTO PRTELTYPE (TELTYPEID, CAPTION_1, CAPTION_2) VALUES ('H', 'HOME "
       "PHONE', 'Maison')"});
  TBoPWPHONENUMBER* home = TBoPWPHONENUMBER::getInstance("P1", anfLoadFromDB, afNothing);
  // Type H now has a PRTELTYPE row, but the description stays empty until the type object is
  // loaded into memory.
  EXPECT_EQ(home->getStrValue("VAL_TYPE_TYPE_DESC"), "");
  TBoPRTELTYPE::getInstance("H", anfLoadFromDB, afNothing);
  // CAPTION_1 'HOME PHONE' comes back with each word capitalized.
  EXPECT_EQ(home->getStrValue("VAL_TYPE_TYPE_DESC"), "Home Phone");
}

TEST_F(Customers, AddressTextsOfBillToAndShipTo) {
  // A1 is the bill-to address every helper-made customer uses. A2, which has only ADDRNAME2 among
  // the names, is C1's ship-to.
  pw().Exec(
      {"INSERT INTO PWADDR (ADDRID, TAXZONEID, ADDRLINE1, CITY, STATEPROV, ZIPCODE, AVSTAT) "
       "VALUES ('A1', 'QC', '1 main', 'laval', 'QC', '123456789', 'Y')",
       "INSERT INTO PWADDR (ADDRID, TAXZONEID, ADDRNAME2, ADDRLINE1, CITY) VALUES ('A2', "
       "'QC', 'Bob', '2 side', 'laval')",
       "INSERT INTO PWCUSTSHIPTO (CUSTID, ADDRID) VALUES ('C1', 'A2')"});
  TBoPWCUSTOMER* customer = Customer();
  // Words are capitalized and the state is kept as given. A nine-digit zip is split into five and
  // four. The AVSTAT 'Y' mark is not added to this text.
  EXPECT_EQ(customer->getStrValue("VAL_CUST_ADDR"), "1 Main, Laval, QC 12345-6789");
  EXPECT_EQ(customer->getStrValue("VAL_CUST_DISP_NAME"), "Ann Lee");

  TBoPWCUSTSHIPTO* shipTo = TBoPWCUSTSHIPTO::getInstance("C1", "A2", anfLoadFromDB, afNothing);
  // In the text, the empty ADDRNAME1 is filled with Ann, the customer's FIRSTNAME, after
  // ADDRNAME2.
  EXPECT_EQ(shipTo->getStrValue("VAL_CUSTSHIPTO_ADDRESS_ONE_LINE"), "Bob Ann, 2 Side, Laval");
  // anfNothing finds A2 because building the ship-to text loaded it. The checks below show the
  // name used in that text was not written into the address, which stays unmodified.
  TBoPWADDR* address = TBoPWADDR::getInstance("A2", anfNothing, afNothing);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->ADDRNAME1_Field().AsString(), "");
  EXPECT_FALSE(address->isModified());
}

}  // namespace
}  // namespace kestrune
