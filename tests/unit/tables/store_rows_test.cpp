// The store-operations rows that need no database: agenda time slots and events, quick jobs, time
// cards, the statistics tables' column lists, warranty plans and repair codes.
#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/date_time.hpp"
#include "common/format_settings.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/store/agenda.hpp"
#include "tables/store/quick_jobs.hpp"
#include "tables/store/repair_types.hpp"
#include "tables/store/time_cards.hpp"
#include "tables/store/warranties.hpp"

namespace kestrune {
namespace {

using test::NewRow;

/// The sorted column names of a class, comma-separated.
std::string ColumnList(const TBOClassInfo& cls) {
  // Joins getFieldName(i) in FieldsInfos order, putting a comma before every name but the first.
  // Two fields A and B give "A,B", and a class with no fields gives "".
  std::string names;
  for (std::size_t i = 0; i < cls.FieldsInfos.Count(); ++i) {
    names += (i ? "," : "") + cls.getFieldName(i);
  }
  return names;
}

TEST(StoreRows, StatisticsTablesShareTheirColumnList) {
  // The two generated statistics classes must report the same names in the same order.
  EXPECT_EQ(ColumnList(TBasePWSTATORDERDETAIL::StaticClassInfo()),
            ColumnList(TBasePRSTATORDERDETAIL::StaticClassInfo()));
}

// 2024-03-04 is a Monday.
TEST(StoreRows, TimeSlotAppliesToADate) {
  const TDateTime mon = EncodeDate(2024, 3, 4);
  const TDateTime tue = mon + 1;
  const TDateTime nextMon = mon + 7;
  struct TCase {
    const char* name;
    double from;  // 0: unset
    double to;
    bool mondays;
    TDateTime day;
    bool applies;
  };
  // From only, with no weekday flags, the slot applies on that date alone; with a weekday flag it
  // applies on matching weekdays from then on. To only is the mirror image. With no dates and no
  // flags the slot applies every day. mon + 0.75 is Monday 18:00 and still matches, so the time of
  // day is ignored.
  const TCase cases[] = {
      {"within both dates", mon.Value, nextMon.Value, false, tue, true},
      {"after the last date", mon.Value, tue.Value, false, nextMon, false},
      {"from only, no weekdays: that day", mon.Value, 0, false, mon, true},
      {"from only, no weekdays: not later", mon.Value, 0, false, tue, false},
      {"from only, weekdays: from then on", mon.Value, 0, true, nextMon, true},
      {"from only, weekdays: not before", mon.Value, 0, true, mon - 7, false},
      {"to only, no weekdays: that day", 0, tue.Value, false, tue, true},
      {"to only, no weekdays: not before", 0, tue.Value, false, mon, false},
      {"to only, weekdays: up to then", 0, nextMon.Value, true, mon, true},
      {"to only, weekdays: not after", 0, mon.Value, true, nextMon, false},
      {"no dates", 0, 0, false, tue, true},
      {"weekday not in the set", 0, 0, true, tue, false},
      {"weekday in the set", 0, 0, true, nextMon, true},
      {"date with a time of day", mon.Value, 0, false, mon + 0.75, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh row, so flags set by one case never carry into the next.
    auto slot = NewRow<TBoPWSC_TIMESLOT>({"T1"});
    slot->ISACTIVE_Field().SetAsString("Y");
    // A zero bound is left unset instead of being stored as date 0.
    if (c.from) slot->FROMDATE_Field().SetAsDateTime(TDateTime(c.from));
    if (c.to) slot->TODATE_Field().SetAsDateTime(TDateTime(c.to));
    if (c.mondays) slot->MONDAY_Field().SetAsString("Y");
    EXPECT_EQ(slot->appliesToThisDate(c.day), c.applies);
  }
}

TEST(StoreRows, InactiveTimeSlotNeverApplies) {
  // Any one of ISACTIVE N, DELETED Y or ISPRESET Y stops a slot applying, even on a date it
  // otherwise covers.
  const char* const marks[][3] = {// ISACTIVE, DELETED, ISPRESET, then OPTYPE below
                                  {"N", "", ""},
                                  {"Y", "Y", ""},
                                  {"Y", "", "Y"}};
  for (const auto& m : marks) {
    auto slot = NewRow<TBoPWSC_TIMESLOT>({"T1"});
    slot->ISACTIVE_Field().SetAsString(m[0]);
    slot->DELETED_Field().SetAsString(m[1]);
    slot->ISPRESET_Field().SetAsString(m[2]);
    EXPECT_FALSE(slot->appliesToThisDate(EncodeDate(2024, 3, 4)));
  }
  auto marked = NewRow<TBoPWSC_TIMESLOT>({"T1"});
  marked->ISACTIVE_Field().SetAsString("Y");
  // OPTYPE D makes an otherwise active slot inactive.
  marked->OPTYPE_Field().SetAsString("D");
  EXPECT_FALSE(marked->isActive());
  auto toDelete = NewRow<TBoPWSC_TIMESLOT>({"T2"});
  toDelete->ISACTIVE_Field().SetAsString("Y");
  EXPECT_TRUE(toDelete->isActive());
  // Marking a row for deletion on its next write also makes isActive false.
  toDelete->SetDeleteOnNextWriteToDb(true);
  EXPECT_FALSE(toDelete->isActive());
}

TEST(StoreRows, TimeSlotTexts) {
  auto slot = NewRow<TBoPWSC_TIMESLOT>({"T1"});
  const std::pair<const char*, const char*> cases[] = {
      {"", "Available / Non-available ?"}, {"Y", "Available"}, {"N", "Not available"}, {"X", ""}};
  // An empty AVAIL gives the prompt text, Y and N give their texts, and any other value gives an
  // empty text.
  for (const auto& [avail, text] : cases) {
    slot->AVAIL_Field().SetAsString(avail);
    EXPECT_EQ(slot->getAutoDesc(false), text);
  }
  slot->AVAIL_Field().SetAsString("Y");
  slot->LABEL_Field().SetAsString("Front desk.");
  // With the label requested, the label comes first, then CRLF, then the availability text. The
  // named value VAL_TS_DESC_NOLABEL_ONELINE matches getAutoDesc(false).
  EXPECT_EQ(slot->getAutoDesc(true), "Front desk.\r\nAvailable");
  EXPECT_EQ(slot->getAutoDesc(false), "Available");
  EXPECT_EQ(slot->getStrValue("VAL_TS_DESC_NOLABEL_ONELINE"), "Available");
  EXPECT_EQ(slot->getStrValue("LABEL"), "Front desk.");
}

TEST(StoreRows, TimeSlotTimesRoundToFiveSeconds) {
  auto slot = NewRow<TBoPWSC_TIMESLOT>({"T1"});
  slot->FROMTIME_Field().SetAsFloat(StrToTime("09:00:02").Value);
  slot->TOTIME_Field().SetAsFloat(StrToTime("17:29:58").Value);
  // Times round to the nearest five seconds: 09:00:02 goes down to 09:00:00, and 17:29:58 goes up
  // into the next minute, 17:30:00.
  EXPECT_EQ(FormatDateTime("hh:nn:ss", slot->startTime()), "09:00:00");
  EXPECT_EQ(FormatDateTime("hh:nn:ss", slot->endTime()), "17:30:00");
}

TEST(StoreRows, EventInForceUnlessCancelled) {
  auto event = NewRow<TBoPWSC_EVENT>({"E1"});
  // A new event is in effect. Setting STATUS to A takes it out of effect.
  EXPECT_TRUE(event->isEffective());
  event->STATUS_Field().SetAsString("A");
  EXPECT_FALSE(event->isEffective());
}

TEST(StoreRows, QuickJobContactText) {
  auto job = NewRow<TBoPWQUICKJOB>({"Q1"});
  job->NAME_Field().SetAsString("Ann");
  job->SMS_Field().SetAsString("5145551234");
  job->NOTE_Field().SetAsString("call first");
  // Name, SMS and note are joined by CRLF in that order.
  EXPECT_EQ(job->getContactText(), "Ann\r\n5145551234\r\ncall first");
}

TEST(StoreRows, RequestRecordsMadeOnce) {
  struct TInput {
    int filled = 0;
  };
  auto card = NewRow<TBoPWEMPLTIMECARD2>({"C1"});
  // Two calls return the same pointer, so the row creates the input record on the first call and
  // keeps it for later calls.
  EXPECT_EQ(card->getManageTimeCardInput<TInput>(), card->getManageTimeCardInput<TInput>());
  auto job = NewRow<TBoPWQUICKJOB>({"Q1"});
  EXPECT_EQ(job->getManageQuickJobInput<TInput>(), job->getManageQuickJobInput<TInput>());
  // Each row can be added to its own send list, and AddBO reports true.
  EXPECT_TRUE(job->BoWithOpTypeToSendList().AddBO(job.get()));
  EXPECT_TRUE(card->BoWithOpTypeToSendList().AddBO(card.get()));
}

/// The machine's number format is French while it lives (when the machine has it).
class FrenchNumbers {
 public:
  // The current locale name is copied into a string at once, because a later setlocale call may
  // overwrite the buffer it points to. Both common spellings of the French UTF-8 locale are tried.
  FrenchNumbers() : FSaved(std::setlocale(LC_ALL, nullptr)) {
    FFound = std::setlocale(LC_ALL, "fr_FR.UTF-8") != nullptr ||
             std::setlocale(LC_ALL, "fr_FR.utf8") != nullptr;
  }
  // Restores the locale that was in force when the object was made.
  ~FrenchNumbers() { std::setlocale(LC_ALL, FSaved.c_str()); }
  bool found() const { return FFound; }

 private:
  std::string FSaved;
  bool FFound = false;
};

TEST(WarrantyRows, PeriodicVisitPackageAndPrices) {
  const std::pair<const char*, bool> cases[] = {
      {"WEEK", true}, {"WEEKS", true}, {"week", false}, {"MONTH", false}, {"", false}};
  for (const auto& [control, periodic] : cases) {
    SCOPED_TRACE(control);
    auto plan = NewRow<TBoPRWARR>({std::int32_t{1}}, "BO_PR");
    plan->VISITCTRLTYPE_Field().SetAsString(control);
    EXPECT_EQ(plan->isPeriodicVisitPkg(), periodic);
  }

  FrenchNumbers french;
  ASSERT_TRUE(french.found());
  auto plan = NewRow<TBoPRWARR>({std::int32_t{1}}, "BO_PR");
  plan->DESC_1_Field().SetAsString("Gold");
  // With no temporary price set, the value is "0.00". After 1234.5 it reads "1,234.50", with a
  // comma grouping thousands and a dot decimal even under the French locale.
  EXPECT_EQ(plan->getStrValue("VAL_PRICE_FOR_OD"), "0.00");
  plan->tempPrice = 1234.5;
  EXPECT_EQ(plan->getStrValue("VAL_PRICE_FOR_OD"), "1,234.50");
  EXPECT_EQ(plan->getStrValue("DESC_1"), "Gold");
  auto code = NewRow<TBoPRREPAIRCODE>({"RC1"}, "BO_PR");
  code->RETAILPRICE_Field().SetAsFloat(1234.5);
  EXPECT_EQ(code->getStrValue("VAL_FORMATTED_RETAILPRICE"), "1,234.50");
  // Value names are case-sensitive: the lower-case spelling throws instead of matching.
  EXPECT_THROW(code->getStrValue("val_formatted_retailprice"), std::exception);
}

// A price scale's key takes the price as its shortest text, whether given as 100 or 100.0.
TEST(WarrantyRows, PriceScaleKeyText) {
  const TPrimaryKey& structure = TBoPRWARRPRICE::StaticClassInfo().PKStructure;
  // 100.0 gives the key text "100" and 1.50 gives "1.5", so trailing zeros and a bare decimal
  // point are dropped.
  EXPECT_EQ(initPkValues(structure, std::vector<TPKValue>{std::int32_t{5}, 100.0}).values,
            (std::vector<std::string>{"5", "100"}));
  EXPECT_EQ(initPkValues(structure, std::vector<TPKValue>{std::int32_t{5}, 1.50}).values,
            (std::vector<std::string>{"5", "1.5"}));
}

}  // namespace
}  // namespace kestrune
