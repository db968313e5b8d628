// Optometry: a customer's eye exams in the store database and the store's optometrists, with the
// texts a printed exam shows.
#pragma once

#include <string>

#include "common/date_time.hpp"
#include "tables/generated/store_tables.hpp"

namespace kestrune {

class TBoPWOPTOEXAM final : public TBasePWOPTOEXAM {
 public:
  TBoPWOPTOEXAM(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWOPTOEXAM(aPK, aBOAlias) {}

  /// The start date of the recall action ACTIONID; 0 without one (a missing action stays in
  /// memory as an empty row).
  TDateTime getRecallDate();
  /// "VAL_EXAM_TYPE", "VAL_EXAM_PAID", "VAL_EXAM_OPTOMETRIST_NAME", "VAL_OPTO_LIC_ID",
  /// "VAL_OPTICIAN_NAME", "VAL_VERIFIED_BY_NAME", "VAL_EDITED_BY_NAME"; other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

class TBoPROPTOMETRIST final : public TBasePROPTOMETRIST {
 public:
  TBoPROPTOMETRIST(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePROPTOMETRIST(aPK, aBOAlias) {}

  /// FIRSTNAME, a blank and LASTNAME, trimmed, in title case.
  std::string displayName();
  /// "VAL_OPTOMETRIST_NAME": displayName; other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

}  // namespace kestrune
