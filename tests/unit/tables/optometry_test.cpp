// Eye exams and optometrists: the recall date and the texts of a printed exam, on pr.fdb and
// pw.fdb made from the generated scripts.
#include "tables/store/optometry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bo/bo_repository.hpp"
#include "common/date_time.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {
namespace {

using test::NewRow;

// Fixture over pr.fdb and pw.fdb from TStoreDatabasesTest. SetUp adds optometrist O1, employee E1
// and action A1 to pr.fdb, the rows the tests look up by id.
class Optometry : public test::TStoreDatabasesTest {
 protected:
  // The base SetUp runs first because the inserts need its databases. O1's last name is in
  // capitals with a trailing space and E1's first name is in lower case, so the name checks show
  // the texts come out trimmed and recased.
  void SetUp() override {
    TStoreDatabasesTest::SetUp();
    pr().Exec(
        {"INSERT INTO PROPTOMETRIST (OPTOMETRISTID, FIRSTNAME, LASTNAME, LICENSE) VALUES "
         "('O1', 'JEAN-PAUL', 'HILL OF THE ROSES ', 'LIC-77')",
         "INSERT INTO PREMPLOYEE (EMPLOYEEID, FIRSTNAME, LASTNAME, ADMINDEPTID, BRANCHID, "
         "EMPSTATUSID) VALUES ('E1', 'ann', 'ROY', 'D', '01', 'AC')",
         "INSERT INTO PRACTION (ACTIONID, STARTDATE, ACTIONSTATUS) VALUES ('A1', '2024-06-01', "
         "'O')"});
  }
  // Builds an unsaved exam X1 dated 2021-03-20, the date the billing cases sit on or just before.
  static std::unique_ptr<TBoPWOPTOEXAM> Exam() {
    auto exam = NewRow<TBoPWOPTOEXAM>({"X1"});
    exam->EXAMDATE_Field().SetAsDateTime(EncodeDate(2021, 3, 20));
    return exam;
  }
};

// The paid flag and the exam date together choose the text. "N" on 2021-03-19 gives an empty text,
// while "N" on 2021-03-20 gives "Exam to bill". "Y" gives "Exam billed" even on the earlier day.
// An empty flag or a lower-case "n" gives "N/A", so the flag is matched case by case.
TEST_F(Optometry, BillingStateAroundTheChangeOfRule) {
  struct TCase {
    const char* paid;
    TDateTime date;
    const char* expected;
  };
  const TCase cases[] = {
      {"N", EncodeDate(2021, 3, 19), ""},
      {"N", EncodeDate(2021, 3, 20), "Exam to bill"},
      {"Y", EncodeDate(2021, 3, 19), "Exam billed"},
      {"", EncodeDate(2021, 3, 20), "N/A"},
      {"n", EncodeDate(2021, 3, 20), "N/A"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.expected);
    // A fresh exam per case keeps one case's flag and date out of the next.
    auto exam = Exam();
    exam->EXAMPAID_Field().SetAsString(c.paid);
    exam->EXAMDATE_Field().SetAsDateTime(c.date);
    EXPECT_EQ(exam->getStrValue("VAL_EXAM_PAID"), c.expected);
  }
}

TEST_F(Optometry, ExamTypeAndPeople) {
  auto exam = Exam();
  const std::pair<const char*, const char*> types[] = {
      {"L", "Glasses"}, {"C", "Contacts"}, {"X", "X"}};
  // "L" and "C" have their own texts, and an unknown letter such as "X" is shown unchanged.
  for (const auto& [type, text] : types) {
    exam->EXAMTYPE_Field().SetAsString(type);
    EXPECT_EQ(exam->getStrValue("VAL_EXAM_TYPE"), text);
  }
  EXPECT_EQ(exam->getStrValue("VAL_EXAM_OPTOMETRIST_NAME"), "");
  EXPECT_EQ(exam->getStrValue("VAL_OPTO_LIC_ID"), "");
  exam->OPTOMETRISTID_Field().SetAsString("O1");
  EXPECT_EQ(exam->getStrValue("VAL_EXAM_OPTOMETRIST_NAME"), "Jean-Paul Hill of the Roses");
  // An outside source, once set, wins over the stored optometrist for the name, while the license
  // still comes from O1's row.
  exam->OPTOSRC_Field().SetAsString("Dr. Outside");
  EXPECT_EQ(exam->getStrValue("VAL_EXAM_OPTOMETRIST_NAME"), "Dr. Outside");
  EXPECT_EQ(exam->getStrValue("VAL_OPTO_LIC_ID"), "LIC-77");
  EXPECT_EQ(TBoPROPTOMETRIST::getInstance("O1", anfNothing, afNothing)
                ->getStrValue("VAL_OPTOMETRIST_NAME"),
            "Jean-Paul Hill of the Roses");

  // E9 has no PREMPLOYEE row, so the verified-by name is empty rather than an error. No editor is
  // set, so that text is empty too.
  exam->EMPLYID_Field().SetAsString("E1");
  exam->JOBCHECKEDBY_Field().SetAsString("E9");  // no such employee
  EXPECT_EQ(exam->getStrValue("VAL_OPTICIAN_NAME"), "Ann Roy");
  EXPECT_EQ(exam->getStrValue("VAL_VERIFIED_BY_NAME"), "");
  EXPECT_EQ(exam->getStrValue("VAL_EDITED_BY_NAME"), "");
  // Names are exact: another case goes to the columns, which have no such name.
  EXPECT_THROW(exam->getStrValue("val_exam_type"), std::exception);
  // A missing optometrist gives empty texts.
  exam->OPTOSRC_Field().SetAsString("");
  // The source is cleared first, since it would otherwise still give the name. O9 has no row, and
  // both texts come back empty instead of throwing.
  exam->OPTOMETRISTID_Field().SetAsString("O9");
  EXPECT_EQ(exam->getStrValue("VAL_EXAM_OPTOMETRIST_NAME"), "");
  EXPECT_EQ(exam->getStrValue("VAL_OPTO_LIC_ID"), "");
}

// With no action id, or an id with no row, the recall date is the zero TDateTime. With A1 it is
// A1's STARTDATE.
TEST_F(Optometry, RecallDate) {
  auto exam = Exam();
  EXPECT_EQ(exam->getRecallDate(), TDateTime());
  exam->ACTIONID_Field().SetAsString("A9");
  EXPECT_EQ(exam->getRecallDate(), TDateTime());
  exam->ACTIONID_Field().SetAsString("A1");
  EXPECT_EQ(exam->getRecallDate(), EncodeDate(2024, 6, 1));
}

}  // namespace
}  // namespace kestrune
