/*
 * Adds the display texts and lookups of a sales branch, and places its weekly shifts on actual
 * dates. Address and phone texts are built from trimmed, non-blank fields through AppendPiece and
 * getPhoneStr. Related branches and supplier lists are read through the branch's own alias. A
 * shift's start must fall on its DAYOFWEEK, while its end rolls over to the next day when the
 * shift crosses midnight.
 */
#include "tables/store/branches.hpp"

#include <stdexcept>

#include "bo/language_utils.hpp"
#include "common/format_settings.hpp"
#include "common/utils.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/rules_text.hpp"
#include "tables/store/param_factory.hpp"

namespace kestrune {

namespace {

/// Appends a piece that is not blank, after its separator when the text is not
/// blank.
void AppendPiece(std::string& text, const std::string& piece, const std::string& separator) {
  // A blank piece is skipped entirely. The separator goes in front of a piece only when the text
  // already has non-blank content. For example, "12 Main St", "Suite 4", "Laval" and "QC" give "12
  // Main St Suite 4, Laval, QC".
  if (Trim(piece).empty()) return;
  if (!Trim(text).empty()) text += separator;
  text += piece;
}

std::string TitleCased(TBOStringField& field) { return ProperCase(Trim(field.AsString()), true); }

/// Monday 1 to Sunday 7.
int IsoWeekDay(TDateTime date) { return (DayOfWeek(date) + 5) % 7 + 1; }

TDateTime DayOrToday(TDateTime referenceDate) {
  // A reference of 0 means today. Any other date has its time of day dropped.
  return referenceDate.Value == 0 ? Date() : DateOf(referenceDate);
}

}  // namespace

// ---- Branches
// --------------------------------------------------------------------------------

std::string TBoPRSALESBRANCH::displayName() {
  return ABBR_Field().AsString() + " - " + BRANCHNAME_Field().AsString();
}

std::string TBoPRSALESBRANCH::getAddressOnOneLine(bool includeZipCode, bool includeTel) {
  std::string text;
  AppendPiece(text, TitleCased(ADDRESS1_Field()), ", ");
  AppendPiece(text, TitleCased(ADDRESS2_Field()), " ");
  AppendPiece(text, TitleCased(CITY_Field()), ", ");
  AppendPiece(text, Trim(STATEPROV_Field().AsString()), ", ");
  if (includeZipCode) AppendPiece(text, Trim(ZIPCODE_Field().AsString()), ", ");
  if (includeTel) {
    // The phone is taken without a prefix because "Tel: " is added here. It comes after ". ", so
    // the text ends like "QC. Tel: (450) 555-0100".
    const std::string phone = Trim(getPhoneStr(""));
    if (!phone.empty()) AppendPiece(text, "Tel: " + phone, ". ");
  }
  return text;
}

std::string TBoPRSALESBRANCH::getAddressOnMultipleLines() {
  return FormatAddressBlock("", "", ADDRESS1_Field().AsString(), ADDRESS2_Field().AsString(),
                            CITY_Field().AsString(), STATEPROV_Field().AsString(), true,
                            ZIPCODE_Field().AsString(), false, "", "", "\r\n");
}

std::string TBoPRSALESBRANCH::getPhoneStr(const std::string& prefixToAddIfApplicable) {
  std::string phone;
  // The emptiness test trims LONGPHONE1, but the value kept is untrimmed.
  if (!Trim(LONGPHONE1_Field().AsString()).empty()) {
    phone = LONGPHONE1_Field().AsString();
  } else if (!PRIMARYTEL_Field().AsString().empty()) {
    const std::string areaCode = AREACODE_Field().AsString();
    phone = (areaCode.empty() ? "" : "(" + areaCode + ") ") + PRIMARYTEL_Field().AsString();
  }
  if (prefixToAddIfApplicable.empty() || phone.empty()) return phone;
  const std::string upper = UpperCase(phone);
  // The prefix is left off when the uppercased phone already contains ":", the prefix itself,
  // "TEL" or "FAX". For example, prefix "T " with "555-0100" gives "T 555-0100", while "Fax
  // 555-0100" is returned unchanged.
  for (const std::string& mark :
       {std::string(":"), prefixToAddIfApplicable, std::string("TEL"), std::string("FAX")}) {
    if (upper.find(mark) != std::string::npos) return phone;
  }
  return prefixToAddIfApplicable + phone;
}

std::string TBoPRSALESBRANCH::getDebitBranchId() {
  const std::string debit = Trim(DEBITBRANCHID_Field().AsString());
  return debit.empty() ? BRANCHID_Field().AsString() : debit;
}

bool TBoPRSALESBRANCH::canShipAPosOrder() {
  const std::string canShip = CANSHIP_Field().AsString();
  return canShip == "Y" || canShip == "P";
}

std::string TBoPRSALESBRANCH::getCompanyName() {
  const std::string master = MASTERBRANCH_Field().AsString();
  TBoPRSALESBRANCH* company =
      master.empty() ? nullptr : getInstance(master, anfNilIfNotInDb, afNothing, BOAlias());
  return company != nullptr ? company->BRANCHNAME_Field().AsString() : "";
}

TBoPRSALESBRANCH* TBoPRSALESBRANCH::getDebitBranch() {
  return getInstance(getDebitBranchId(), anfNilIfNotInDb, afNothing, BOAlias());
}

TBOMap* TBoPRSALESBRANCH::getSameZoneStoresMap() {
  // The map is reloaded on every call, and this branch is among the results because it shares its
  // own zone.
  FSameZoneStoresMap.LoadBySQL(BOAlias(), "select * from PRSalesBranch where storeZone = ?",
                               {TDbValue(STOREZONE_Field().AsString())}, StaticClassInfo(), true,
                               true, true, false, true);
  return &FSameZoneStoresMap;
}

TBOMap* TBoPRSALESBRANCH::RepairSuppliersMap() {
  return &FRepairSuppliersMap.Load([&](TBOMap& suppliers) {
    const std::string supplierType = gPRParamFactory.getParamValue("SUPPLIER_REPAIR_SUPP_TYPE", "");
    // The error is raised inside the load, before any query runs, so no supplier list is kept.
    if (supplierType.empty()) {
      throw std::runtime_error(TranslateBOText(
          "No supplier type has been configured for supplier repairs.",
          "Aucun type de fournisseur n'a été configuré pour les réparations par fournisseur."));
    }
    suppliers.LoadBySQL(BOAlias(),
                        "select s.* from PRSUPPBRDROP d join PRSUPPLIER s on s.SUPPID = d.SUPPID "
                        "where d.BRANCHID = ? and s.SUPPTYPE = ?",
                        {BRANCHID_Field().AsString(), supplierType},
                        TBoPRSUPPLIER::StaticClassInfo(), true, true, true, false, true);
  });
}

std::string TBoPRSALESBRANCH::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_BR_ADDRESS_ONE_LINE") return getAddressOnOneLine(false, true);
  if (valueName == "VAL_BR_LAST_AVAIL_TO_SELL") {
    // Shows whatever number a SKU analysis last stored on this object, or 0 if none has.
    return std::to_string(TempLastAnalysedSkuAvailableToSell);
  }
  if (valueName == "VAL_BR_DISPLAYNAME") return displayName();
  return TBasePRSALESBRANCH::getStrValue(valueName);
}

// ---- Shifts
// ----------------------------------------------------------------------------------

TDateTime TBoPRBRANCHSHIFT::startDateTime(TDateTime referenceDate) {
  static const char* const kDays[] = {"monday", "tuesday",  "wednesday", "thursday",
                                      "friday", "saturday", "sunday"};
  try {
    const TDateTime day = DayOrToday(referenceDate);
    const std::string dayName = LowerCase(DAYOFWEEK_Field().AsString());
    int weekDay = 0;
    for (int i = 0; i < 7; ++i) {
      // Names are matched against English weekday names, in lower case, and numbered Monday 1 to
      // Sunday 7 to match IsoWeekDay.
      if (dayName == kDays[i]) weekDay = i + 1;
    }
    if (weekDay == 0) throw std::runtime_error("Unexpected day of week: " + dayName);
    // For example, DAYOFWEEK "Friday" with a Friday reference and STARTTIME "09:00" gives that
    // Friday at 09:00. A Thursday reference raises this error instead.
    if (weekDay != IsoWeekDay(day)) throw std::runtime_error("Week day mismatch.");
    return day + StrToTime(STARTTIME_Field().AsString()).Value;
  } catch (const std::exception& e) {
    // Every std::exception from the steps above is rethrown with the shift's key and the reference
    // date, including a bad time string.
    throw std::runtime_error(
        "Error determining shift start date for shift " + BOKeyText() + " with reference date: " +
        FormatDateTime("yyyy-mm-dd hh:nn:ss", referenceDate) + ". Detail: " + e.what());
  }
}

// Unlike startDateTime, the weekday is not checked here.
TDateTime TBoPRBRANCHSHIFT::endDateTime(TDateTime referenceDate, double softDurationIfApplicable) {
  const TDateTime start = StrToTime(STARTTIME_Field().AsString());
  const TDateTime end = StrToTime(ENDTIME_Field().AsString());
  TDateTime result = DayOrToday(referenceDate) + end.Value;
  // For example, 22:00 to 06:00 ends at 06:00 on the next day. Equal start and end times also end
  // on the next day, giving a full 24 hours.
  if (start >= end) result = result + 1;
  if (LowerCase(ENDHARDSOFT_Field().AsString()) == "soft" && softDurationIfApplicable > 0) {
    result = result + softDurationIfApplicable;
  }
  return result;
}

bool TBoPRBRANCHSHIFT::isCrossDateShift() {
  // The comparison is strict, so equal times are not cross-date here, while endDateTime still
  // places their end on the next day.
  return StrToTime(STARTTIME_Field().AsString()) > StrToTime(ENDTIME_Field().AsString());
}

}  // namespace kestrune
