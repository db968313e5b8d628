/*
 * Supplies the printed texts of eye exams and optometrists, and an exam's recall date. Related
 * rows (action, optometrist, employee) are fetched with anfCreateEmptyIfNotInDB, so a missing row
 * yields empty text instead of null. Unhandled value names go to the generated base classes.
 */
#include "tables/store/optometry.hpp"

#include "bo/language_utils.hpp"
#include "common/utils.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

namespace {

/// From this day on an exam not paid is shown as still to bill.
const TDateTime kExamToBillFrom = EncodeDate(2021, 3, 20);

/// The display name of the employee of that id, empty for none; a missing row gives an empty
/// name.
std::string EmployeeName(const std::string& employeeId) {
  if (employeeId.empty()) return "";
  // A missing employee stays in memory as an empty row and gives its empty display name.
  return TBoPREMPLOYEE::getInstance(employeeId, anfCreateEmptyIfNotInDB, afNothing)->displayName();
}

}  // namespace

TDateTime TBoPWOPTOEXAM::getRecallDate() {
  const std::string actionId = ACTIONID_Field().AsString();
  // Without an action, the default TDateTime is returned.
  if (actionId.empty()) return TDateTime();
  return TBoPRACTION::getInstance(actionId, anfCreateEmptyIfNotInDB, afNothing)
      ->STARTDATE_Field()
      .AsDateTime();
}

std::string TBoPWOPTOEXAM::getStrValue(const std::string& valueName) {
  // The lookup runs only for the value names that need the optometrist.
  const auto optometrist = [&]() -> TBoPROPTOMETRIST* {
    const std::string id = OPTOMETRISTID_Field().AsString();
    return id.empty() ? nullptr
                      : TBoPROPTOMETRIST::getInstance(id, anfCreateEmptyIfNotInDB, afNothing);
  };
  if (valueName == "VAL_EXAM_TYPE") {
    const std::string type = EXAMTYPE_Field().AsString();
    if (type == "L") return TranslateBOText("Glasses", "Lunettes");
    if (type == "C") return TranslateBOText("Contacts", "Contacts");
    // Any other exam type code is shown as stored.
    return type;
  }
  if (valueName == "VAL_EXAM_PAID") {
    const std::string paid = EXAMPAID_Field().AsString();
    if (paid == "Y") return TranslateBOText("Exam billed", "Examen facturé");
    if (paid == "N") {
      // Unpaid exams dated before kExamToBillFrom show nothing. Only the date part of EXAMDATE is
      // compared.
      return DateOf(EXAMDATE_Field().AsDateTime()) < kExamToBillFrom
                 ? ""
                 : TranslateBOText("Exam to bill", "Examen non-facturé");
    }
    // Any EXAMPAID other than "Y" or "N", empty included, gives "N/A".
    return TranslateBOText("N/A", "N/A");
  }
  if (valueName == "VAL_EXAM_OPTOMETRIST_NAME") {
    // A filled OPTOSRC overrides the optometrist row's name.
    if (!OPTOSRC_Field().AsString().empty()) return OPTOSRC_Field().AsString();
    TBoPROPTOMETRIST* row = optometrist();
    return row != nullptr ? row->displayName() : "";
  }
  if (valueName == "VAL_OPTO_LIC_ID") {
    TBoPROPTOMETRIST* row = optometrist();
    return row != nullptr ? row->LICENSE_Field().AsString() : "";
  }
  if (valueName == "VAL_OPTICIAN_NAME") return EmployeeName(EMPLYID_Field().AsString());
  if (valueName == "VAL_VERIFIED_BY_NAME") return EmployeeName(JOBCHECKEDBY_Field().AsString());
  if (valueName == "VAL_EDITED_BY_NAME") return EmployeeName(EDITEDBY_Field().AsString());
  return TBasePWOPTOEXAM::getStrValue(valueName);
}

std::string TBoPROPTOMETRIST::displayName() {
  // Trim removes the blank left by a missing part. Example: an empty FIRSTNAME and "SMITH" give
  // "SMITH" before casing.
  return ProperCase(Trim(FIRSTNAME_Field().AsString() + " " + LASTNAME_Field().AsString()), true);
}

std::string TBoPROPTOMETRIST::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_OPTOMETRIST_NAME") return displayName();
  return TBasePROPTOMETRIST::getStrValue(valueName);
}

}  // namespace kestrune
