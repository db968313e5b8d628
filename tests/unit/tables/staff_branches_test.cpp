// Employees, agenda actions, branches and shifts of the reference database.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "common/date_time.hpp"
#include "common/format_settings.hpp"
#include "kept_list_check.hpp"
#include "support/fake_clock.hpp"
#include "support/map_values.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/store/agenda.hpp"
#include "tables/store/branches.hpp"
#include "tables/store/staff.hpp"

namespace kestrune {
namespace {

// Every row in this file carries the "BO_PR" alias, passed on to the shared test helper.
template <typename T>
std::unique_ptr<T> NewRow(const std::vector<TPKValue>& key) {
  return test::NewRow<T>(key, "BO_PR");
}

// Formatting down to the second lets each check compare the whole date and time as one string.
std::string Stamp(TDateTime t) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", t); }

// The display name title-cases each word and joins the first and last names with a space. The
// short form gives the first name plus the last name's initial and a period, and the very short
// form gives the first initial plus the last name's first three letters. With no first name the
// short form returns the last name as stored ("DUPONT"). With no last name the very short form
// still keeps its ". " part ("A. .").
TEST(Staff, EmployeeNames) {
  struct TCase {
    const char* first;
    const char* last;
    const char* display;
    const char* initial;
    const char* veryShort;
  };
  const TCase cases[] = {
      {"ANNE MARIE", "DUPONT", "Anne Marie Dupont", "Anne Marie D.", "A. Dup."},
      {"", "DUPONT", "Dupont", "DUPONT", "Dup."},
      {"anne", "", "Anne", "Anne", "A. ."},
  };
  for (const TCase& c : cases) {
    auto employee = NewRow<TBoPREMPLOYEE>({"E1"});
    employee->FIRSTNAME_Field().SetAsString(c.first);
    employee->LASTNAME_Field().SetAsString(c.last);
    EXPECT_EQ(employee->displayName(), c.display);
    EXPECT_EQ(employee->getFirstNameAndFirstDigitOfLastName(), c.initial);
    EXPECT_EQ(employee->veryShortDisplayName(), c.veryShort);
    EXPECT_EQ(employee->getStrValue("DISPLAYNAME"), c.display);
    // Kept while the object lives.
    employee->FIRSTNAME_Field().SetAsString("ZED");
    // The name was computed once on the first call and is kept, so renaming the employee
    // afterwards does not change it.
    EXPECT_EQ(employee->displayName(), c.display);
  }
  // Both names empty: the empty form is computed again once names appear.
  auto nameless = NewRow<TBoPREMPLOYEE>({"E2"});
  nameless->FIRSTNAME_Field().SetAsString("");
  nameless->LASTNAME_Field().SetAsString("");
  // An empty result is not kept: once LASTNAME is set, the next call computes "Roy".
  EXPECT_EQ(nameless->displayName(), "");
  nameless->LASTNAME_Field().SetAsString("ROY");
  EXPECT_EQ(nameless->displayName(), "Roy");
}

// A CANSHAREDRAWER of "Y" allows sharing the drawer. Status "AC" is active, and "HS" and "TE" are
// not.
TEST(Staff, EmployeeFlags) {
  auto employee = NewRow<TBoPREMPLOYEE>({"E1"});
  employee->CANSHAREDRAWER_Field().SetAsString("Y");
  employee->EMPSTATUSID_Field().SetAsString("AC");
  EXPECT_TRUE(employee->canShareDrawer());
  EXPECT_TRUE(employee->isActive());
  for (const char* gone : {"HS", "TE"}) {
    employee->EMPSTATUSID_Field().SetAsString(gone);
    EXPECT_FALSE(employee->isActive());
  }
}

// The day ends at 09:00 plus that weekday's allotted hours: Monday 8 h gives 17:00, Saturday 4.5 h
// gives 13:30, and Sunday 0 h leaves 09:00.
TEST(Staff, EmployeeDayEndByWeekday) {
  auto employee = NewRow<TBoPREMPLOYEE>({"E1"});
  employee->MON_ALLOC_HRS_Field().SetAsFloat(8);
  employee->SAT_ALLOC_HRS_Field().SetAsFloat(4.5);
  employee->SUN_ALLOC_HRS_Field().SetAsFloat(0);
  const std::pair<TDateTime, const char*> cases[] = {{EncodeDate(2024, 3, 4), "17:00:00"},
                                                     {EncodeDate(2024, 3, 9), "13:30:00"},
                                                     {EncodeDate(2024, 3, 10), "09:00:00"}};
  for (const auto& [day, expected] : cases) {
    EXPECT_EQ(FormatDateTime("hh:nn:ss", employee->employeeDayEndTime(day)), expected)
        << Stamp(day);
  }
}

// A day is off when its weekday's hours are null or zero, so Saturday's 0.5 h is a working day.
// The 0.75 added to Monday (18:00) shows the time of day plays no part.
TEST(Staff, OffDayHasNoAllottedHours) {
  auto employee = NewRow<TBoPREMPLOYEE>({"E1"});
  employee->MON_ALLOC_HRS_Field().SetAsFloat(8);
  employee->SAT_ALLOC_HRS_Field().SetAsFloat(0.5);
  employee->SUN_ALLOC_HRS_Field().SetAsFloat(0);
  // 2024-03-04 is a Monday; Tuesday's hours are null.
  const std::pair<TDateTime, bool> cases[] = {{EncodeDate(2024, 3, 4) + 0.75, false},
                                              {EncodeDate(2024, 3, 5), true},
                                              {EncodeDate(2024, 3, 9), false},
                                              {EncodeDate(2024, 3, 10), true}};
  for (const auto& [day, off] : cases) EXPECT_EQ(employee->isOffDay(day), off) << Stamp(day);
}

// A blank " : ", an unreadable "xx:yy" and an empty start time all fall back to midnight of
// STARTDATE.
TEST(Staff, ActionStartAndEnd) {
  const TDateTime day = EncodeDate(2024, 3, 5);
  const std::pair<const char*, const char*> cases[] = {{" : ", "2024-03-05 00:00:00"},
                                                       {"09:30", "2024-03-05 09:30:00"},
                                                       {"xx:yy", "2024-03-05 00:00:00"},
                                                       {"", "2024-03-05 00:00:00"}};
  for (const auto& [time, expected] : cases) {
    auto action = NewRow<TBoPRACTION>({"A1"});
    action->STARTDATE_Field().SetAsDateTime(day);
    action->STARTTIME_Field().SetAsString(time);
    EXPECT_EQ(Stamp(action->StartDateTime()), expected) << "'" << time << "'";
  }
  auto action = NewRow<TBoPRACTION>({"A1"});
  // ENDTIME keeps only hours and minutes, so 14:45:30 is stored as "14:45" and reads back as
  // 14:45:00.
  action->setEndDateTime(day + StrToTime("14:45:30").Value);
  EXPECT_EQ(action->ENDTIME_Field().AsString(), "14:45");
  EXPECT_EQ(Stamp(action->EndDateTime()), "2024-03-05 14:45:00");
}

// Only status "O" is in force, and even then a row marked for deletion is not.
TEST(Staff, ActionInForce) {
  auto action = NewRow<TBoPRACTION>({"A1"});
  action->ACTIONSTATUS_Field().SetAsString("O");
  EXPECT_TRUE(action->isEffective());
  for (const char* status : {"A", "C"}) {
    action->ACTIONSTATUS_Field().SetAsString(status);
    EXPECT_FALSE(action->isEffective());
  }
  action->ACTIONSTATUS_Field().SetAsString("O");
  action->SetDeleteOnNextWriteToDb(true);
  EXPECT_FALSE(action->isEffective());
}

// The clock reads 2026-03-10 10:00.
TEST(Staff, ActionInItsActivePeriod) {
  test::FakeClock clock;
  struct TCase {
    const char* name;
    const char* status;
    TDateTime startDate;
    const char* startTime;
    TDateTime endDate;
    const char* endTime;
    bool active;
  };
  const TDateTime today = EncodeDate(2026, 3, 10);
  // An action with no end is active once its start time has passed. An end date without an end
  // time is still active at 10:00 on that date. An end time on today is compared with the clock:
  // 09:59 has passed, 10:01 has not. Cancelled "C" is inactive even inside its dates.
  const TCase cases[] = {{"started, no end", "O", today, "09:00", TDateTime(), "", true},
                         {"starts later today", "O", today, "10:30", TDateTime(), "", false},
                         {"ends today, no end time", "O", today - 1, "", today, "", true},
                         {"ended earlier today", "O", today - 1, "", today, "09:59", false},
                         {"ends later today", "O", today - 1, "", today, "10:01", true},
                         {"ended yesterday", "O", today - 5, "", today - 1, " : ", false},
                         {"cancelled", "C", today - 1, "", today + 1, "", false}};
  for (const TCase& c : cases) {
    auto action = NewRow<TBoPRACTION>({"A1"});
    action->ACTIONSTATUS_Field().SetAsString(c.status);
    action->STARTDATE_Field().SetAsDateTime(c.startDate);
    action->STARTTIME_Field().SetAsString(c.startTime);
    // A zero end date stands for "no end", so ENDDATE is left unset rather than written as zero.
    if (c.endDate.Value != 0) action->ENDDATE_Field().SetAsDateTime(c.endDate);
    action->ENDTIME_Field().SetAsString(c.endTime);
    EXPECT_EQ(action->isEffectiveAndInItsActivePeriod(), c.active) << c.name;
  }
}

TEST(Staff, ActionCustomerNameAndPhone) {
  struct TCase {
    const char* first;
    const char* last;
    const char* name;
    const char* areaCode;
    const char* tel;
    const char* phone;
  };
  // Names are trimmed and joined by a space, and any empty part is skipped. The area code goes in
  // parentheses, and a seven-digit "5551234" gets a dash after its third digit. Without an area
  // code a short number comes back as given.
  const TCase cases[] = {{" Ann ", "Lee ", "Ann Lee", "514", "555-1234", "(514) 555-1234"},
                         {"", "Lee", "Lee", "514", "5551234", "(514) 555-1234"},
                         {"Ann", "", "Ann", "", "55", "55"},
                         {"", "", "", "", "", ""}};
  for (const TCase& c : cases) {
    auto action = NewRow<TBoPRACTION>({"A1"});
    action->CUSTFIRSTNAME_Field().SetAsString(c.first);
    action->CUSTLASTNAME_Field().SetAsString(c.last);
    action->CUSTAREACODE_Field().SetAsString(c.areaCode);
    action->CUSTPRIMARYTEL_Field().SetAsString(c.tel);
    EXPECT_EQ(action->getCustDisplayName(), c.name);
    EXPECT_EQ(action->getFormattedPhoneNum(), c.phone);
  }
}

// The display name is ABBR, " - " and the branch name, so with no abbreviation it begins with " -
// ". The named value picks up the abbreviation set afterwards.
TEST(Branches, DisplayAddressPhoneAndDebitId) {
  auto branch = NewRow<TBoPRSALESBRANCH>({"01"});
  branch->BRANCHNAME_Field().SetAsString("Downtown");
  EXPECT_EQ(branch->displayName(), " - Downtown");
  branch->ABBR_Field().SetAsString("DT");
  EXPECT_EQ(branch->getStrValue("VAL_BR_DISPLAYNAME"), "DT - Downtown");

  branch->CITY_Field().SetAsString("MONTREAL");
  branch->STATEPROV_Field().SetAsString("QC");
  branch->ZIPCODE_Field().SetAsString("H2X 1Y4");
  // The first flag adds the postal code and the second adds the phone. Here the code is left out,
  // and no phone is set yet, so no "Tel" appears.
  EXPECT_EQ(branch->getAddressOnOneLine(false, true), "Montreal, QC");
  branch->ADDRESS2_Field().SetAsString("suite 5");
  EXPECT_EQ(branch->getAddressOnOneLine(true, false), "Suite 5, Montreal, QC, H2X 1Y4");
  // Each word of address 1 is capitalised except "of" and "the", giving "12 Rue of the Port". The
  // named one-line value adds ". Tel: " and the phone but leaves out the postal code.
  branch->ADDRESS1_Field().SetAsString("12 rue of the port");
  branch->PRIMARYTEL_Field().SetAsString("555-1234");
  EXPECT_EQ(branch->getStrValue("VAL_BR_ADDRESS_ONE_LINE"),
            "12 Rue of the Port Suite 5, Montreal, QC. Tel: 555-1234");

  // A blank LONGPHONE1 is ignored in favour of PRIMARYTEL, which gets the area code in parentheses
  // and the prefix. A non-blank LONGPHONE1 is returned exactly as stored, without the prefix.
  branch->LONGPHONE1_Field().SetAsString("   ");
  EXPECT_EQ(branch->getPhoneStr(""), "555-1234");
  branch->AREACODE_Field().SetAsString("514");
  EXPECT_EQ(branch->getPhoneStr("Tel. "), "Tel. (514) 555-1234");
  branch->LONGPHONE1_Field().SetAsString("Fax 514 555 0000");
  EXPECT_EQ(branch->getPhoneStr("Tel. "), "Fax 514 555 0000");
  EXPECT_EQ(branch->getStrValue("VAL_BR_LAST_AVAIL_TO_SELL"), "0");

  // The debit branch id falls back to the branch's own id when the column is null or blank.
  EXPECT_EQ(branch->getDebitBranchId(), "01");
  branch->DEBITBRANCHID_Field().SetAsString("  ");
  EXPECT_EQ(branch->getDebitBranchId(), "01");
  branch->DEBITBRANCHID_Field().SetAsString("07");
  EXPECT_EQ(branch->getDebitBranchId(), "07");
  branch->CANSHIP_Field().SetAsString("P");
  EXPECT_TRUE(branch->canShipAPosOrder());
}

// Lines are joined with CRLF, the city is trimmed and title-cased, and a nine-digit postal code is
// split 5-4 with a dash. The phone is not included.
TEST(Branches, AddressOnMultipleLines) {
  auto branch = NewRow<TBoPRSALESBRANCH>({"01"});
  branch->CITY_Field().SetAsString(" LAVAL ");
  EXPECT_EQ(branch->getAddressOnMultipleLines(), "Laval");
  branch->ADDRESS1_Field().SetAsString("12 RUE OF THE PORT");
  branch->ADDRESS2_Field().SetAsString("suite 5");
  branch->STATEPROV_Field().SetAsString("QC");
  branch->ZIPCODE_Field().SetAsString("123456789");
  branch->PRIMARYTEL_Field().SetAsString("555-1234");
  EXPECT_EQ(branch->getAddressOnMultipleLines(),
            "12 Rue of the Port\r\nSuite 5\r\nLaval, QC 12345-6789");
}

TEST(Branches, NoPhoneAddsNoTel) {
  auto branch = NewRow<TBoPRSALESBRANCH>({"01"});
  branch->CITY_Field().SetAsString("Laval");
  EXPECT_EQ(branch->getAddressOnOneLine(true, true), "Laval");
}

// 2024-03-04 is a Monday.
TEST(Branches, ShiftsOnAReferenceDate) {
  // The weekday in the key must match the reference date. Monday the 4th works, while Tuesday the
  // 5th throws a runtime_error naming the object key and the date.
  const TDateTime monday = EncodeDate(2024, 3, 4);
  auto shift = NewRow<TBoPRBRANCHSHIFT>({"01", "Monday", "D"});
  shift->STARTTIME_Field().SetAsString("09:00");
  shift->ENDTIME_Field().SetAsString("17:00");
  EXPECT_EQ(Stamp(shift->startDateTime(monday)), "2024-03-04 09:00:00");
  // The day shift's end ignores the 0.5 offset and stays at 17:00, whereas the night shift below,
  // marked "Soft", adds its offset.
  EXPECT_EQ(Stamp(shift->endDateTime(monday, 0.5)), "2024-03-04 17:00:00");
  EXPECT_FALSE(shift->isCrossDateShift());
  try {
    shift->startDateTime(monday + 1);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error determining shift start date for shift 01_Monday_D_PRBRANCHSHIFT_BO_PR with "
              "reference date: 2024-03-05 00:00:00. Detail: Week day mismatch.");
  }

  // "Funday" is no weekday, and the error detail quotes it in lowercase. The inner try rethrows,
  // so both the message and the exception type are checked.
  auto night = NewRow<TBoPRBRANCHSHIFT>({"01", "Funday", "N"});
  night->STARTTIME_Field().SetAsString("22:00");
  night->ENDTIME_Field().SetAsString("06:00");
  night->ENDHARDSOFT_Field().SetAsString("Soft");
  EXPECT_THROW(
      {
        try {
          night->startDateTime(monday);
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("Detail: Unexpected day of week: funday"),
                    std::string::npos);
          throw;
        }
      },
      std::runtime_error);
  // An end before the start makes a cross-date shift. It ends on the next day, and the soft end
  // adds 0.25 day: 06:00 plus 6 h gives 12:00 on the 5th. endDateTime answers even though
  // startDateTime throws for this shift.
  EXPECT_TRUE(night->isCrossDateShift());
  EXPECT_EQ(Stamp(night->endDateTime(monday, 0.25)), "2024-03-05 12:00:00");

  auto allDay = NewRow<TBoPRBRANCHSHIFT>({"01", "MONDAY", "A"});
  allDay->STARTTIME_Field().SetAsString("08:00");
  allDay->ENDTIME_Field().SetAsString("08:00");
  // Equal start and end times do not count as cross-date, yet the end falls 24 hours later, at
  // 08:00 on the next day.
  EXPECT_FALSE(allDay->isCrossDateShift());
  EXPECT_EQ(Stamp(allDay->endDateTime(monday, 0)), "2024-03-05 08:00:00");
}

class StaffDb : public test::TStoreDatabasesTest {};

// Employee E2's branch '99' has no row and E2 has no position, so both texts are empty and no
// function object is found.
TEST_F(StaffDb, BranchAndFunctionTexts) {
  pr().Exec(
      {"INSERT INTO PRSALESBRANCH (BRANCHID, BRANCHNAME, PRICEZONEID, CURRENCYID) VALUES "
       "('01', 'Downtown', 'Z', 'CAD')",
       "INSERT INTO PREMPLFUNCTIONS (EMPLYPOSITION, DESC_1, DESC_2) VALUES ('MGR', 'Manager', "
       "'Gérant')",
       "INSERT INTO PREMPLOYEE (EMPLOYEEID, FIRSTNAME, LASTNAME, ADMINDEPTID, BRANCHID, "
       "EMPSTATUSID, EMPPOSITION) VALUES ('E1', 'Ann', 'Roy', 'A', '01', 'AC', 'MGR')",
       "INSERT INTO PREMPLOYEE (EMPLOYEEID, FIRSTNAME, LASTNAME, ADMINDEPTID, BRANCHID, "
       "EMPSTATUSID) VALUES ('E2', 'Bob', 'Roy', 'A', '99', 'AC')"});
  auto* employee = TBoPREMPLOYEE::getInstance("E1", anfLoadFromDB, afNothing);
  EXPECT_EQ(employee->getStrValue("BRANCHDESC"), "Downtown");
  EXPECT_EQ(employee->getStrValue("VAL_BRANCHDESC_AND_EMPLNAME_THIS_STORE_FIRST"), "Downtown");
  // The function text comes from DESC_1, not DESC_2.
  EXPECT_EQ(employee->getStrValue("VAL_EMPL_FUNC_DESC"), "Manager");
  EXPECT_EQ(employee->getStrValue("EMPPOSITION"), "MGR");
  auto* elsewhere = TBoPREMPLOYEE::getInstance("E2", anfLoadFromDB, afNothing);
  EXPECT_EQ(elsewhere->getStrValue("BRANCHDESC"), "");
  EXPECT_EQ(elsewhere->getStrValue("VAL_EMPL_FUNC_DESC"), "");
  EXPECT_EQ(elsewhere->getEmplFunction(), nullptr);
}

// An event's branch is looked up once; its actions are read with the event id bound.
TEST_F(StaffDb, EventBranchAndActions) {
  pr().Exec(
      {"INSERT INTO PRSALESBRANCH (BRANCHID, BRANCHNAME, PRICEZONEID, CURRENCYID) VALUES "
       "('01', 'Downtown', 'Z', 'CAD')",
       "INSERT INTO PRACTION (ACTIONID, STARTDATE, ACTIONSTATUS, CUSTID, SCEVENTID) VALUES "
       "('A1', '2024-03-05', 'O', 'C1', 'EV''1')",
       "INSERT INTO PRACTION (ACTIONID, STARTDATE, ACTIONSTATUS, CUSTID, SCEVENTID) VALUES "
       "('A2', '2024-03-05', 'A', 'C2', 'EV''1')",
       "INSERT INTO PRACTION (ACTIONID, STARTDATE, ACTIONSTATUS, CUSTID, SCEVENTID) VALUES "
       "('A3', '2024-03-05', 'O', 'C3', 'OTHER')"});
  // The key holds a quote, and the event is marked as not in the database so that nothing is
  // loaded for it.
  auto event = std::make_unique<TBoPWSC_EVENT>(
      initPkValues(TBoPWSC_EVENT::StaticClassInfo().PKStructure, std::vector<TPKValue>{"EV'1"}),
      "BO_PW");
  event->SetDBStatus(dsNotExists);
  event->BRANCHID_Field().SetAsString("01");
  TBoPRSALESBRANCH* branch = event->getBranch();
  ASSERT_NE(branch, nullptr);
  EXPECT_EQ(branch->displayName(), " - Downtown");
  EXPECT_EQ(event->getBranch(), branch);

  // Only A1 and A2 share the event, so both are counted, including A2 with status "A". Only an
  // action in force registers its customer.
  EXPECT_EQ(event->getActionsMap()->count(), 2u);
  EXPECT_EQ(event->actionsCount(), 2u);
  EXPECT_TRUE(event->isCustomerRegistered("C1"));
  EXPECT_FALSE(event->isCustomerRegistered("C2"));  // cancelled
  EXPECT_FALSE(event->isCustomerRegistered("C3"));  // another event
  // An action the repository frees: the actions as last read are read again, whole.
  gBORepository.RemoveBO(TBoPRACTION::getInstance("A1", anfNothing, afNothing));
  EXPECT_TRUE(event->isCustomerRegistered("C1"));
  EXPECT_EQ(event->actionsCount(), 2u);
}

TEST_F(StaffDb, RepairSuppliersOfTheBranch) {
  pr().Exec(
      {"INSERT INTO PRSALESBRANCH (BRANCHID, BRANCHNAME, PRICEZONEID, CURRENCYID) VALUES "
       "('01', 'Downtown', 'Z', 'CAD')",
       "INSERT INTO PRSUPPLIER (SUPPID, SUPPTYPE) VALUES ('S1', 'RP')",
       "INSERT INTO PRSUPPLIER (SUPPID, SUPPTYPE) VALUES ('S2', 'RP')",
       "INSERT INTO PRSUPPLIER (SUPPID, SUPPTYPE) VALUES ('S3', 'OT')",
       "INSERT INTO PRSUPPLIER (SUPPID, SUPPTYPE) VALUES ('S4', 'RP')",
       "INSERT INTO PRSUPPBRDROP (BRANCHID, SUPPID) VALUES ('01', 'S1')",
       "INSERT INTO PRSUPPBRDROP (BRANCHID, SUPPID) VALUES ('01', 'S2')",
       "INSERT INTO PRSUPPBRDROP (BRANCHID, SUPPID) VALUES ('01', 'S3')",
       "INSERT INTO PRSUPPBRDROP (BRANCHID, SUPPID) VALUES ('02', 'S4')"});
  TBoPRSALESBRANCH* branch = TBoPRSALESBRANCH::getInstance("01", anfLoadFromDB, afNothing);
  // No supplier type configured: without the parameter, and with it empty.
  for (const char* setUp : {"",
                            "INSERT INTO PRPARAM (PARAMID, VALUETYPE) VALUES "
                            "('SUPPLIER_REPAIR_SUPP_TYPE', 'S')"}) {
    // The first setup is empty, so the parameter is missing. The second adds the parameter with no
    // value row, and that row stays for the later steps.
    if (*setUp != 0) pr().Exec({setUp});
    try {
      branch->RepairSuppliersMap();
      ADD_FAILURE() << "no supplier type configured";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "No supplier type has been configured for supplier repairs.");
    }
  }
  pr().Exec(
      {"INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES "
       "('SUPPLIER_REPAIR_SUPP_TYPE', 'GLO', 'GLO', 'RP')"});
  // The branch's suppliers of that type; not another type's, nor another branch's.
  EXPECT_EQ(test::ColumnValues(branch->RepairSuppliersMap(), "SUPPID"),
            (std::set<std::string>{"S1", "S2"}));
  // The shared helper checks that the map is read again only after one of its members is freed.
  test::ExpectReadAgainOnlyWhenAMemberIsFreed(
      {"repair suppliers", [&] { return branch->RepairSuppliersMap(); }});
}

TEST_F(StaffDb, BranchesOfTheSameZoneAndTheCompany) {
  pr().Exec(
      {"INSERT INTO PRSALESBRANCH (BRANCHID, BRANCHNAME, PRICEZONEID, CURRENCYID, "
       "STOREZONE, MASTERBRANCH, DEBITBRANCHID) VALUES ('01', 'Head', 'Z', 'CAD', 'N', "
       "'01', NULL)",
       "INSERT INTO PRSALESBRANCH (BRANCHID, BRANCHNAME, PRICEZONEID, CURRENCYID, "
       "STOREZONE, MASTERBRANCH, DEBITBRANCHID) VALUES ('02', 'North', 'Z', 'CAD', 'N', "
       "'01', '01')",
       "INSERT INTO PRSALESBRANCH (BRANCHID, BRANCHNAME, PRICEZONEID, CURRENCYID, "
       "STOREZONE, MASTERBRANCH, DEBITBRANCHID) VALUES ('03', 'South', 'Z', 'CAD', 'S', "
       "'99', '98')"});
  // Each call loads the branch and lists the ids of its same-zone map.
  const auto zone = [](const std::string& id) {
    TBOMap* map =
        TBoPRSALESBRANCH::getInstance(id, anfLoadFromDB, afNothing)->getSameZoneStoresMap();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < map->count(); ++i) {
      ids.push_back(static_cast<TBoPRSALESBRANCH*>(map->getItem(i))->BRANCHID_Field().AsString());
    }
    // The ids are sorted because the map's order is not part of what is checked.
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // Branch 02 shares zone "N" with 01, and the list includes 02 itself.
  EXPECT_EQ(zone("02"), (std::vector<std::string>{"01", "02"}));
  EXPECT_EQ(zone("03"), std::vector<std::string>{"03"});
  // Read again: a branch moved to the zone since is listed.
  pr().Exec({"UPDATE PRSALESBRANCH SET STOREZONE = 'S' WHERE BRANCHID = '01'"});
  EXPECT_EQ(zone("03"), (std::vector<std::string>{"01", "03"}));

  auto* north = TBoPRSALESBRANCH::getInstance("02", anfLoadFromDB, afNothing);
  auto* south = TBoPRSALESBRANCH::getInstance("03", anfLoadFromDB, afNothing);
  // The company name is the name of the master branch. 03's master '99' has no row, so its name is
  // empty, and likewise its debit branch '98' is not found.
  EXPECT_EQ(north->getCompanyName(), "Head");
  EXPECT_EQ(south->getCompanyName(), "");
  ASSERT_NE(north->getDebitBranch(), nullptr);
  EXPECT_EQ(north->getDebitBranch()->BRANCHID_Field().AsString(), "01");
  EXPECT_EQ(south->getDebitBranch(), nullptr);
}

// Store and employee follow the current ids: null while unset, found once the ids are set, and
// null again after switching to ids that have no row.
TEST_F(StaffDb, ActionBranchAndEmployee) {
  pr().Exec(
      {"INSERT INTO PRSALESBRANCH (BRANCHID, BRANCHNAME, PRICEZONEID, CURRENCYID) VALUES "
       "('01', 'Downtown', 'Z', 'CAD')",
       "INSERT INTO PREMPLOYEE (EMPLOYEEID, FIRSTNAME, LASTNAME, ADMINDEPTID, BRANCHID, "
       "EMPSTATUSID) VALUES ('E1', 'Ann', 'Roy', 'A', '01', 'AC')"});
  auto action = NewRow<TBoPRACTION>({"A1"});
  EXPECT_EQ(action->getStore(), nullptr);
  EXPECT_EQ(action->getEmpl(), nullptr);
  action->BRANCHID_Field().SetAsString("01");
  action->EMPLOYEEID_Field().SetAsString("E1");
  ASSERT_NE(action->getStore(), nullptr);
  EXPECT_EQ(action->getStore()->BRANCHNAME_Field().AsString(), "Downtown");
  ASSERT_NE(action->getEmpl(), nullptr);
  EXPECT_EQ(action->getEmpl()->displayName(), "Ann Roy");
  action->BRANCHID_Field().SetAsString("99");
  action->EMPLOYEEID_Field().SetAsString("E9");
  EXPECT_EQ(action->getStore(), nullptr);
  EXPECT_EQ(action->getEmpl(), nullptr);
}

TEST_F(StaffDb, ActionGroupOfTheType) {
  const std::pair<const char*, TActionGrp> cases[] = {
      {"A", agAppointment}, {"C", agCall}, {"P", agPromocode}, {"T", agUnknown}, {"", agUnknown}};
  for (const auto& [group, expected] : cases) {
    // Each pass adds type "T" plus the group, for example "TA" with group "A". The empty group
    // gives type "T" with an empty ACTGRP.
    pr().Exec({std::string("INSERT INTO PRACTIONTYPE (ACTIONTYPEID, ACTGRP) VALUES ('T") + group +
               "', '" + group + "')"});
    auto action = NewRow<TBoPRACTION>({"A1"});
    action->ACTIONTYPEID_Field().SetAsString(std::string("T") + group);
    EXPECT_EQ(action->getActGrp(), expected) << group;
  }
  // No type, or a type without its row.
  auto action = NewRow<TBoPRACTION>({"A1"});
  // With no type id, or with an id such as "ZZ" that has no row, the group is unknown.
  EXPECT_EQ(action->getActGrp(), agUnknown);
  action->ACTIONTYPEID_Field().SetAsString("ZZ");
  EXPECT_EQ(action->getActGrp(), agUnknown);
}

}  // namespace
}  // namespace kestrune
