/*
 * Adds the business rules for rental lines, damage codes, membership types and memberships on top
 * of their generated base rows. Late days come from the rental's due date and its return date, or
 * from the current date while the item is out. That count is capped by the rental type and then
 * feeds the late-fee text. Damage fees and membership prices both go through TodayPricing on the
 * rented or membership SKU. Each getStrValue answers its own value names and passes every other
 * name to its base class.
 */
#include "tables/sales/rentals.hpp"

#include <cmath>
#include <exception>

#include "bo/language_utils.hpp"
#include "common/date_time.hpp"
#include "common/format_settings.hpp"
#include "common/utils.hpp"
#include "db/bo_exception.hpp"
#include "tables/catalogue/pricing.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

namespace {

// Truncation drops the time of day, so 103.7 counts as day 103.
std::int32_t WholeDays(TDateTime value) {
  return static_cast<std::int32_t>(std::trunc(value.Value));
}

/// Today's price of a product's SKU in the zones, or null.
TBoPRPRICING* TodayPricing(TBoPRSKU* sku, const std::string& branchZone,
                           const std::string& custZone, const std::string& dim1) {
  // Without a product there is no pricing to look up, so the caller gets null.
  TBoPRPRODUCT* product = sku->getProduct();
  return product != nullptr ? product->getTodayPricing(branchZone, custZone, dim1) : nullptr;
}

}  // namespace

std::string TBoPRDAMAGECODE::getStrValue(const std::string& valueName) {
  if (valueName != "VAL_DAMAGE_FEE") return TBasePRDAMAGECODE::getStrValue(valueName);
  const double percent = FEEPCT_Field().AsFloat();
  const double amount = FEEDOLS_Field().AsFloat();
  // Both fields at 0 means no fee, shown in the user's language. A percentage of 15 shows as "15%"
  // via FloatToStr. If both are negative, the text is empty.
  if (SameFloat(percent, 0) && SameFloat(amount, 0))
    return TranslateBOText("No fee", "Aucun frais");
  if (percent > 0) return FloatToStr(percent) + "%";
  if (amount > 0) return FormatFloat("0.00,", amount);
  return "";
}

std::int32_t TBoPWRENTALDETAIL::getRealLateDays() {
  const TDateTime returned = RETURNEDDATE_Field().AsDateTime();
  // A RETURNEDDATE of 0 means the item is still out, so the current time is used instead. For
  // example, due on day 100 and returned on day 103.7 gives 3 days. A return before the due date
  // would give a negative count, which the next lines clamp to 0.
  const std::int32_t until = returned.Value > 0 ? WholeDays(returned) : WholeDays(Now());
  const std::int32_t days = until - WholeDays(RENTALDUEDATE_Field().AsDateTime());
  return days < 0 ? 0 : days;
}

std::int32_t TBoPWRENTALDETAIL::getLateDaysMaxed() {
  std::int32_t days = getRealLateDays();
  const std::int32_t maxDays =
      TBoPRRENTALTYPE::getInstance(RENTALTYPEID_Field().AsString(), anfLoadFromDB, afNothing)
          ->MAXDAYS_Field()
          .AsInteger();
  // A MAXDAYS of 0 or less means no cap. With 10 real days and MAXDAYS 7, the result is 7.
  if (maxDays > 0 && maxDays < days) days = maxDays;
  return days < 0 ? 0 : days;
}

TBoPRSKU* TBoPWRENTALDETAIL::getSKU() {
  return FRentedSKU.getOrLookup(
      [this] { return TBoPRSKU::getInstance(SKUID_Field().AsString(), anfLoadFromDB, afNothing); });
}

TBoPRPRODUCT* TBoPWRENTALDETAIL::getProduct() {
  TBoPRSKU* sku = getSKU();
  return sku != nullptr ? sku->getProduct() : nullptr;
}

double TBoPWRENTALDETAIL::getDamageFee(const std::string& branchPriceZone,
                                       const std::string& custPriceZone,
                                       TZonePriority /*zonePriority*/) {
  const std::string code = RETURNEDDAMAGECODE_Field().AsString();
  if (code.empty()) return 0;
  TBoPRDAMAGECODE* damage = TBoPRDAMAGECODE::getInstance(code, anfLoadFromDB, afNothing);
  const double percent = damage->FEEPCT_Field().AsFloat();
  const double amount = damage->FEEDOLS_Field().AsFloat();
  // A percentage above 0 takes precedence even when an amount is also set. A percentage of 0 or
  // less falls through to the amount. A negative amount yields 0.
  if (SameFloat(percent, 0) && SameFloat(amount, 0)) return 0;
  if (percent > 0) {
    TBoPRSKU* sku = getSKU();
    TBoPRPRICING* pricing = TodayPricing(sku, branchPriceZone, custPriceZone, sku->dim1());
    if (pricing == nullptr) return 0;
    // For example, 15 percent of a PKPRICE1 of 49.99 is 7.4985, which is brought to a multiple of
    // 0.01. Without a price row for today, the fee is 0 rather than an error.
    return RoundToMultiple(percent / 100 * pricing->PKPRICE1_Field().AsFloat(), 0.01);
  }
  return amount > 0 ? amount : 0;
}

std::string TBoPWRENTALDETAIL::getStrValue(const std::string& valueName) {
  const std::string skuId = SKUID_Field().AsString();
  if (valueName == "VAL_RD_LINE1") {
    if (skuId.empty()) return "";
    // anfNilIfNotInDb returns null for a SKU id with no row, so the line falls back to "SKU <id>"
    // instead of raising.
    TBoPRSKU* sku = TBoPRSKU::getInstance(skuId, anfNilIfNotInDb, afNothing);
    if (sku == nullptr) return "SKU " + skuId;
    TBoPRPRODUCT* product = sku->getProduct();
    return product != nullptr ? product->getDesc(true, lUnknown) : "";
  }
  if (valueName == "VAL_RD_LINE2") {
    if (skuId.empty()) return "";
    TBoPRSKU* sku = TBoPRSKU::getInstance(skuId, anfNilIfNotInDb, afNothing);
    if (sku == nullptr) return "";
    std::string line = RENTALDETAILID_Field().AsString();
    const auto add = [&line](const std::string& part) {
      // A piece is added after " - " only when the line already holds text. This way the line
      // never starts with the separator.
      line += line.empty() ? part : " - " + part;
    };
    if (TBoPRPRODUCT* product = sku->getProduct()) {
      const std::string code = product->PRODUCTCODE_Field().AsString();
      // Each check is a substring search, so a piece already contained in earlier text is skipped.
      // For example, RENTALDETAILID "R12", product code "TNT4" and SKUID "TNT4" give "R12 - TNT4".
      // A SKUID of "TNT4-B" would instead give "R12 - TNT4 - TNT4-B".
      if (product->getDesc(true, lUnknown).find(code) == std::string::npos) add(code);
    }
    if (line.find(sku->SKUID_Field().AsString()) == std::string::npos) {
      add(sku->SKUID_Field().AsString());
    }
    const std::string serial = RENTALSERIALNUM_Field().AsString();
    if (!serial.empty() && line.find(serial) == std::string::npos) add(serial);
    const std::string skuDesc = getBilingualText(sku->skuDesc1(), sku->skuDesc2(), false);
    if (!skuDesc.empty()) add(skuDesc);
    return line;
  }
  if (valueName == "VAL_RD_FULLDESC") {
    const std::string line1 = getStrValue("VAL_RD_LINE1");
    const std::string line2 = getStrValue("VAL_RD_LINE2");
    // Recurses into this same method for both lines. The separator appears only when both lines
    // are non-empty, so a missing SKU leaves the result empty.
    return line1 + (!line1.empty() && !line2.empty() ? " - " : "") + line2;
  }
  if (valueName == "VAL_RD_RETURN_CONDITION") {
    const std::string code = RETURNEDDAMAGECODE_Field().AsString();
    if (code.empty()) return TranslateBOText("Good condition", "Bonne condition");
    TBoPRDAMAGECODE* damage = TBoPRDAMAGECODE::getInstance(code, anfNilIfNotInDb, afNothing);
    if (damage == nullptr) return "Code " + code;
    return getBilingualText(damage->DESC_1_Field().AsString(), damage->DESC_2_Field().AsString(),
                            false);
  }
  if (valueName == "VAL_LATE_TEMP_DAYS") {
    const std::int32_t days = getRealLateDays();
    if (days <= 0) return "";
    // Gives, for example, "1 day" or "3 days" (" jour"/" jours" in French). A day count of 0 gives
    // empty text.
    return std::to_string(days) + TranslateBOText(" day", " jour") + (days > 1 ? "s" : "");
  }
  if (valueName == "VAL_LATE_FEE") {
    const double charged = LATECHARGEFEE_Field().AsFloat();
    // A late fee already charged on the row takes precedence over the computed one.
    if (charged > 0) return FormatFloat("0.00,", charged);
    if (RENTALTYPEID_Field().AsString().empty()) return "";
    const std::int32_t maxed = getLateDaysMaxed();
    if (maxed == 0) return "";
    std::int32_t billable = maxed - tempGraceDays;
    // Grace days reduce the capped day count, never below 0. For example, 5 capped days,
    // tempGraceDays 2 and LATEFEEPERDAY 4 give "3 d @ 4.00/d = 12.00". If the grace days cover
    // every late day, the text still shows "0 d ... = 0.00".
    if (billable < 0) billable = 0;
    const double perDay =
        TBoPRRENTALTYPE::getInstance(RENTALTYPEID_Field().AsString(), anfLoadFromDB, afNothing)
            ->LATEFEEPERDAY_Field()
            .AsFloat();
    return std::to_string(billable) + TranslateBOText(" d", " j") + " @ " +
           FormatFloat("0.00,", perDay) + "/" + TranslateBOText("d", "j") + " = " +
           FormatFloat("0.00,", perDay * billable);
  }
  return TBasePWRENTALDETAIL::getStrValue(valueName);
}

double TBoPRMEMBERSHIPTYPE::getScanPrice() {
  const std::string skuId = SKUID_Field().AsString();
  const std::string typeId = MEMBERSHIPTYPEID_Field().AsString();
  if (skuId.empty()) throw EBOException("Missing SKU ID on MembershipType " + typeId);
  TBoPRPRICING* pricing =
      TodayPricing(TBoPRSKU::getInstance(skuId, anfLoadFromDB, afNothing), "00", "00", "");
  if (pricing == nullptr) {
    throw EBOException(
        TranslateBOText("No pricing found for membership type " + typeId + ".",
                        "Aucun prix trouvé pour le type de membership " + typeId + "."));
  }
  return pricing->PKPRICE1_Field().AsFloat();
}

std::string TBoPRMEMBERSHIPTYPE::getStrValue(const std::string& valueName) {
  if (valueName != "VAL_MSCANPRICE") return TBasePRMEMBERSHIPTYPE::getStrValue(valueName);
  try {
    // Any std::exception raised while pricing, such as the missing SKU or missing price, becomes
    // the displayed text instead of propagating.
    return FormatFloat("0.00,", getScanPrice());
  } catch (const std::exception& e) {
    return e.what();
  }
}

bool TBoPWMEMBERSHIP::isFreeMembership(const std::string& branchPriceZone,
                                       const std::string& custPriceZone) {
  TBoPRMEMBERSHIPTYPE* type = TBoPRMEMBERSHIPTYPE::getInstance(MEMBERSHIPTYPEID_Field().AsString(),
                                                               anfLoadFromDB, afNothing);
  // Both lookups use anfLoadFromDB, unlike the anfNilIfNotInDb lookups that the rental texts use.
  TBoPRSKU* sku = TBoPRSKU::getInstance(type->SKUID_Field().AsString(), anfLoadFromDB, afNothing);
  // Free only when a price row says so: no price today is no price of 0.
  TBoPRPRICING* pricing = TodayPricing(sku, branchPriceZone, custPriceZone, "");
  return pricing != nullptr && SameFloat(pricing->PKPRICE1_Field().AsFloat(), 0);
}

}  // namespace kestrune
