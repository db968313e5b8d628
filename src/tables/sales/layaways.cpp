/*
 * Turns a layaway type's coded units into payment intervals, term lengths and payment counts. It
 * also composes the plan's terms as a multi-line text, whose one-line form swaps each line break
 * for a space. One frequency table serves both the interval lookup and the payment sentence. An
 * unknown payment code therefore raises from the terms text as well as from the interval lookup.
 */
#include "tables/sales/layaways.hpp"

#include "common/format_settings.hpp"
#include "common/text_utils.hpp"
#include "db/bo_exception.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

namespace {

struct TFrequency {
  const char* code;
  std::int32_t days;
  const char* sentence;
};

// "6" pays yearly, as its days say; its sentence is the yearly one.
constexpr TFrequency kFrequencies[] = {
    {"0", 7, "Weekly payments. "},         {"1", 14, "Payment every 2 weeks. "},
    {"2", 28, "Payment every 4 weeks. "},  {"3", 30, "Monthly payments. "},
    {"4", 91, "Payment every 3 months. "}, {"5", 365, "Payment every year. "},
    {"6", 365, "Payment every year. "}};

std::string Money(double value) { return FormatFloat("$0.00,", value); }

/// months x 365 / 12 to the nearest day, ties to the even day.
std::int32_t MonthsInDays(std::int32_t months) {
  // Widened to 64 bits so months × 365 cannot overflow. 6 months give 2190/12 = 182.5, a tie kept
  // at the even 182, while 18 months give 547.5, raised to 548. The second test mirrors this for
  // negative terms, whose remainder is negative.
  const std::int64_t total = static_cast<std::int64_t>(months) * 365;
  std::int64_t days = total / 12;
  const std::int64_t twiceRest = 2 * (total % 12);
  if (twiceRest > 12 || (twiceRest == 12 && days % 2 != 0)) ++days;
  if (twiceRest < -12 || (twiceRest == -12 && days % 2 != 0)) --days;
  return static_cast<std::int32_t>(days);
}

}  // namespace

std::int32_t TBoPRLAYAWAYTYPES::getPaymentEveryNumberOfDays() {
  const std::string code = LT_PAYMENTPERUNITS_Field().AsString();
  for (const TFrequency& frequency : kFrequencies) {
    if (code == frequency.code) return frequency.days;
  }
  throw EBOException("Unexpected LT_PAYMENTPERUNITS \"" + code + "\"in layaway type " +
                     LAYAWAYTYPE_Field().AsString());
}

std::int32_t TBoPRLAYAWAYTYPES::getTotalTermLengthDays() {
  const std::string unit = LT_PAYOUTTERMUNITS_Field().AsString();
  const std::int32_t term = LT_PAYOUTTERM_Field().AsInteger();
  if (unit == "1") return term;
  if (unit == "3") return term * 7;
  if (unit == "5") return MonthsInDays(term);
  return 0;
}

std::int32_t TBoPRLAYAWAYTYPES::getTotalNumberOfPayments() {
  const std::int32_t days = getTotalTermLengthDays();
  const std::int32_t every = getPaymentEveryNumberOfDays();
  // Whole payments only: 6 months (182 days) paid every 30 days give 6.
  return every == 0 ? 0 : days / every;
}

std::string TBoPRLAYAWAYTYPES::TermsText() {
  const std::string basis = LT_BASIS_Field().AsString();
  if (basis != "P" && basis != "A") return "";
  // An unknown unit leaves the bare number followed by a space.
  std::string text = LT_PAYOUTTERM_Field().AsString() + " ";
  const std::string unit = LT_PAYOUTTERMUNITS_Field().AsString();
  if (unit == "1") text += "days.";
  if (unit == "3") text += "weeks.";
  if (unit == "5") text += "months.";
  // Called only to raise on an unknown payment code before the text is built further.
  getPaymentEveryNumberOfDays();
  const std::string code = LT_PAYMENTPERUNITS_Field().AsString();
  for (const TFrequency& frequency : kFrequencies) {
    if (code == frequency.code) text += std::string("\r\n") + frequency.sentence;
  }
  if (const std::int32_t payments = getTotalNumberOfPayments(); payments != 0) {
    text += "\r\n(" + std::to_string(payments) + " payments)";
  }
  text += "\r\nDown payment: ";
  const double minimum = MINDOWNPAYMENT_Field().AsFloat();
  const double percent = MINDOWNPAYMENTPERC_Field().AsFloat();
  const double additional = ADD_DP_Field().AsFloat();
  // The minimum is left out only for a percentage-only down payment. A minimum of 50 with 10
  // percent shows the amount, then " +" and "10% ". A minimum of 0 with 10 percent shows only "10%
  // ". With no down payment at all, the zero amount is still shown.
  if (!(percent > 0.001 && minimum < 0.0001)) text += Money(minimum);
  if (additional > 0) {
    text += " (" + std::string(ADD_DP_OPERAND_Field().AsString() == "2" ? "+" : "") +
            Money(additional) + " > " + Money(ADD_DP_THRESH_Field().AsFloat()) + ")";
  }
  if (percent > 0.0001) {
    if (minimum > 0.0001 || additional > 0) text += " +";
    // The percentage is written as the field's own text, not through Money.
    text += MINDOWNPAYMENTPERC_Field().AsString() + "% ";
  }
  text += "\r\nService: " + Money(SERVICECHARGEAMOUNT_Field().AsFloat()) +
          "; Restocking: " + Money(RESTOCKINGCHARGE_Field().AsFloat());
  return Trim(text);
}

std::string TBoPRLAYAWAYTYPES::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_LT_TERMS_STR_MULTI_LINE") return TermsText();
  if (valueName == "VAL_LT_TERMS_STR_ONE_LINE") {
    std::string text = getStrValue("VAL_LT_TERMS_STR_MULTI_LINE");
    // at moves past the inserted space before the next search, so "a\r\nb\r\nc" becomes "a b c".
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
      text.replace(at, 2, " ");
      ++at;
    }
    return text;
  }
  return TBasePRLAYAWAYTYPES::getStrValue(valueName);
}

}  // namespace kestrune
