// Layaway plans: the payment schedule of a plan and its terms as a text.
#pragma once

#include <cstdint>
#include <string>

#include "tables/generated/sales_tables.hpp"

namespace kestrune {

class TBoPRLAYAWAYTYPES final : public TBasePRLAYAWAYTYPES {
 public:
  TBoPRLAYAWAYTYPES(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRLAYAWAYTYPES(aPK, aBOAlias) {}
  /// The days between two payments by LT_PAYMENTPERUNITS; raises for a code outside "0" to "6".
  std::int32_t getPaymentEveryNumberOfDays();
  /// The payout term in days by LT_PAYOUTTERMUNITS ("1" days, "3" weeks, "5" months); 0 else.
  std::int32_t getTotalTermLengthDays();
  /// The whole number of payments over the term; 0 without days between payments.
  std::int32_t getTotalNumberOfPayments();
  /// "VAL_LT_TERMS_STR_MULTI_LINE" and "VAL_LT_TERMS_STR_ONE_LINE": the plan's terms; other
  /// names as the base.
  std::string getStrValue(const std::string& valueName) override;

 private:
  std::string TermsText();
};

}  // namespace kestrune
