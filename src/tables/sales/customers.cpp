/*
 * Answers the store's rules about a customer from its own columns, its child row maps and
 * reference rows looked up by key. Every phone question goes through primaryPhoneNumberIfExists.
 * Reference rows of the customer are held in TLoadedMap members that load by query through
 * LoadCustomerRows on first use, and getActionsMap can force a reload. getActiveMembershipsMapRef
 * builds a filtered map of memberships that the two rental-type methods then expand into granted
 * rental types and intersect with another map.
 */
#include "tables/sales/customers.hpp"

#include <stdexcept>

#include "common/date_time.hpp"
#include "common/text_utils.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/rules_text.hpp"
#include "tables/sales/addresses.hpp"
#include "tables/sales/customer_details.hpp"
#include "tables/store/param_factory.hpp"
#include "tables/store/staff.hpp"

namespace kestrune {

namespace {

bool IsOneOf(const std::string& caption, std::initializer_list<const char*> names) {
  // The caption is trimmed and upper-cased before the compare, so " english " matches "ENGLISH";
  // the listed names must already be upper case.
  const std::string upper = UpperCase(Trim(caption));
  for (const char* name : names) {
    if (upper == name) return true;
  }
  return false;
}

bool IsEnglishName(const std::string& caption) {
  return IsOneOf(caption, {"ENGLISH", "ANGLAIS", "ENG", "ANG", "EN", "AN"});
}

bool IsFrenchName(const std::string& caption) {
  return IsOneOf(caption, {"FRENCH", "FRANÇAIS", "FRANCAIS", "FRE", "FRA", "FR"});
}

}  // namespace

// ---- Names, phones and e-mail ----------------------------------------------------------------

std::string TBoPWCUSTOMER::displayName() {
  return PersonDisplayName(FIRSTNAME_Field().AsString(), LASTNAME_Field().AsString());
}

std::string TBoPWCUSTOMER::primaryEmailAddr() { return PRIMARYEMAILADDR_Field().AsString(); }

void TBoPWCUSTOMER::setPrimaryEmailAddr(const std::string& value) {
  PRIMARYEMAILADDR_Field().SetAsString(value);
}

std::string TBoPWCUSTOMER::primaryAreaCode() {
  TBoPWPHONENUMBER* phone = primaryPhoneNumberIfExists();
  return phone != nullptr ? phone->AREACODE_Field().AsString() : "";
}

std::string TBoPWCUSTOMER::primaryTel() {
  TBoPWPHONENUMBER* phone = primaryPhoneNumberIfExists();
  return phone != nullptr ? phone->PHONENUMBER_Field().AsString() : "";
}

std::string TBoPWCUSTOMER::primaryTelType() {
  TBoPWPHONENUMBER* phone = primaryPhoneNumberIfExists();
  return phone != nullptr ? phone->TELTYPE_Field().AsString() : "";
}

TBoPWPHONENUMBER* TBoPWCUSTOMER::primaryPhoneNumberIfExists() {
  const std::string phoneId = PRIMARYPHONEID_Field().AsString();
  if (phoneId.empty()) return nullptr;
  // An empty PRIMARYPHONEID gives null; otherwise anfCreateEmptyIfNotInDB means a missing row
  // comes back as an empty row, not null, so the callers then return its empty fields.
  return TBoPWPHONENUMBER::getInstance(phoneId, anfCreateEmptyIfNotInDB, afNothing, BOAlias());
}

std::string TBoPWCUSTOMER::getFormattedPrimaryPhoneNumber() {
  TBoPWPHONENUMBER* phone = primaryPhoneNumberIfExists();
  return phone != nullptr ? phone->getFormatted() : "";
}

std::string TBoPWCUSTOMER::getFormattedSecondaryPhoneNumber() {
  // The primary's formatted text is taken first so a second row showing the same number is skipped
  // below.
  TBoPWPHONENUMBER* primary = primaryPhoneNumberIfExists();
  const std::string primaryText = primary != nullptr ? primary->getFormatted() : "";
  TBOMap* phones = PWPHONENUMBER_Map();
  for (std::size_t i = 0; i < phones->count(); ++i) {
    auto* phone = static_cast<TBoPWPHONENUMBER*>(phones->getItem(i));
    // The primary row itself and rows marked for deletion are never returned.
    if (phone == primary || phone->DeleteOnNextWriteToDb()) continue;
    const std::string text = phone->getFormatted();
    // The first remaining row in map order whose text differs from the primary's wins.
    if (text != primaryText) return text;
  }
  return "";
}

std::string TBoPWCUSTOMER::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_CUST_DISP_NAME") return displayName();
  if (valueName == "VAL_CUST_FMT_PHONE") return getFormattedPrimaryPhoneNumber();
  if (valueName == "VAL_CUST_EMAIL") return primaryEmailAddr();
  if (valueName == "VAL_CUST_ADDR") {
    // The bill-to address is loaded from the database when not in memory; no address gives empty
    // text.
    TBoPWADDR* address = BILLTOADDRID_PWADDR(anfLoadFromDB, afNothing);
    return address != nullptr ? address->getAddressOnOneLine(true, false, false, false) : "";
  }
  return TBasePWCUSTOMER::getStrValue(valueName);
}

// ---- User-defined values, language and title -------------------------------------------------

TBoPWCUSTELEMVALUE* TBoPWCUSTOMER::getUDFValue(const std::string& elemId) {
  TBoPWCUSTELEMVALUE* found = nullptr;
  TBOMap* values = PWCUSTELEMVALUE_Map();
  for (std::size_t i = 0; i < values->count(); ++i) {
    auto* value = static_cast<TBoPWCUSTELEMVALUE*>(values->getItem(i));
    // Only rows of the element that are not marked for deletion and whose OPTYPE is not "D" count.
    if (value->ELEMID_Field().AsString() != elemId || value->DeleteOnNextWriteToDb() ||
        value->OPTYPE_Field().AsString() == "D") {
      continue;
    }
    // The first match is kept and each later match with a non-empty value replaces it: rows A
    // (empty), B ("x"), C (empty) give B.
    if (found == nullptr || !value->displayValue().empty()) found = value;
  }
  return found;
}

bool TBoPWCUSTOMER::hasUDFValue(const std::string& elemId) {
  return getUDFValue(elemId) != nullptr;
}

TLanguage TBoPWCUSTOMER::getCustomerLang(TActionIfNotFound actionIfNotFound) {
  const std::string language = LANGUAGE_Field().AsString();
  // An empty LANGUAGE returns lUnknown without any lookup.
  if (language.empty()) return lUnknown;
  TBoPRLANGUAGE* row = TBoPRLANGUAGE::getInstance(language, actionIfNotFound, afNothing);
  if (row == nullptr) return lUnknown;
  const std::string caption1 = row->CAPTION_1_Field().AsString();
  const std::string caption2 = row->CAPTION_2_Field().AsString();
  // English is tested first, so a row whose captions match both lists gives lEnglish.
  if (IsEnglishName(caption1) || IsEnglishName(caption2)) return lEnglish;
  if (IsFrenchName(caption1) || IsFrenchName(caption2)) return lFrench;
  return lUnknown;
}

TBoPRTITLE* TBoPWCUSTOMER::getBoTitle() {
  // A null TITLE_CODE returns null without a lookup; a code with no row in the language also gives
  // null (anfNilIfNotInDb).
  if (TITLE_CODE_Field().isNull()) return nullptr;
  std::string language = LANGUAGE_Field().AsString();
  // Without a customer language, the code getLangText chooses between "1" and "2" is used.
  if (language.empty()) language = getLangText("1", "2");
  return TBoPRTITLE::getInstance(TITLE_CODE_Field().AsInteger(), language, anfNilIfNotInDb,
                                 afNothing);
}

// ---- Protected, locked and corporate accounts ------------------------------------------------

bool TBoPWCUSTOMER::isProtectedAccountType() {
  const std::string accountType = ACCOUNTTYPEID_Field().AsString();
  if (accountType.empty()) return false;
  const std::string listed = gPRParamFactory.getParamValue("PARAM_PROT_CUST_ACCT", "");
  // Wrapping both in commas matches whole entries only: list "A,BC" and type "B" give ",A,BC,"
  // which does not hold ",B,", so false.
  return ("," + listed + ",").find("," + accountType + ",") != std::string::npos;
}

bool TBoPWCUSTOMER::isCorpPrCustomer() {
  // The head-office lookup result is cached in FPrCustomer; a missing PRCUSTOMER gives null and so
  // false.
  return FPrCustomer.getOrLookup([&] {
    return TBoPRCUSTOMER::getInstance(CUSTID_Field().AsString(), anfNilIfNotInDb, afNothing);
  }) != nullptr;
}

bool TBoPWCUSTOMER::isLockedForEditing() {
  // A customer that is neither protected nor managed by the head office is never locked.
  if (!isProtectedAccountType() && !isCorpPrCustomer()) return false;
  // On the first ask the unlock moment is set to one before now, so the customer starts locked;
  // later a caller may store a later moment to unlock it until then.
  if (tempUnlockedUntilDT.Value == 0) tempUnlockedUntilDT = Now() - 1;
  return Now() > tempUnlockedUntilDT;
}

bool TBoPWCUSTOMER::isCorporate() {
  const std::string accountType = ACCOUNTTYPEID_Field().AsString();
  if (accountType.empty()) return false;
  TBoPRACCOUNTTYPE* type = TBoPRACCOUNTTYPE::getInstance(accountType, anfNilIfNotInDb, afNothing);
  // Only an account type found in the database whose ISCONSUMER is "N" counts as corporate; a
  // missing type gives false.
  return type != nullptr && type->ISCONSUMER_Field().AsString() == "N";
}

// ---- Actions and the maps loaded from the reference database ---------------------------------

void TBoPWCUSTOMER::LoadCustomerRows(TBOMap& map, const std::string& sql,
                                     const TBOClassInfo& instanceClass) {
  // The customer's CUSTID is the single query parameter, bound to the "?" of each caller's SQL.
  map.LoadBySQL("BO_PR", sql, {CUSTID_Field().AsString()}, instanceClass, true, true, true, false,
                true);
}

TBOMap* TBoPWCUSTOMER::getActionsMap(TActionIfNotFound anf, TActionIfFound af) {
  // afRefreshFromDB empties the map so the load below runs again.
  if (af == afRefreshFromDB) {
    FActionsMap.Reset();
  } else if (!FActionsMap.wasLoaded() && anf == anfNothing) {
    // A map never loaded is not queried when the caller passes anfNothing.
    return nullptr;
  }
  return &FActionsMap.Load([&](TBOMap& actions) {
    LoadCustomerRows(actions, "select * from PRAction where custid=?",
                     TBoPRACTION::StaticClassInfo());
  });
}

TBoPRACTION* TBoPWCUSTOMER::getRecallAction() {
  TBOMap* actions = getActionsMap(anfLoadFromDB, afNothing);
  // The actions are loaded before the parameter is checked, so a missing parameter still costs the
  // query before it raises the translated message.
  const std::string recallType = gPRParamFactory.getParamValue("CUST_RECALL_ACT_TYPE", "");
  if (recallType.empty()) {
    throw std::runtime_error(TranslateBOText("Recall Action Type is not configured.",
                                             "Le type d'action de rappel n'est pas configuré."));
  }
  const std::string custId = CUSTID_Field().AsString();
  TBoPRACTION* latest = nullptr;
  for (std::size_t i = 0; i < actions->count(); ++i) {
    auto* action = static_cast<TBoPRACTION*>(actions->getItem(i));
    if (action->ACTIONTYPEID_Field().AsString() != recallType ||
        action->CUSTID_Field().AsString() != custId) {
      continue;
    }
    // The latest by STARTDATE wins; with equal dates the first in map order is kept because the
    // compare is strict.
    if (latest == nullptr ||
        action->STARTDATE_Field().AsDateTime() > latest->STARTDATE_Field().AsDateTime()) {
      latest = action;
    }
  }
  return latest;
}

TBOMap* TBoPWCUSTOMER::PicturesMap() {
  return &FPicturesMap.Load([&](TBOMap& pictures) {
    LoadCustomerRows(pictures, "select * from picture where entitytype='CUSTELEMVALUE' and refid=?",
                     TBoPICTURE::StaticClassInfo());
  });
}

TBOMap* TBoPWCUSTOMER::PRPriceListMap() {
  return &FPRPriceListMap.Load([&](TBOMap& priceLists) {
    LoadCustomerRows(priceLists,
                     "select PL.* from PRCustPriceList cpl join prpricelist PL on "
                     "(cpl.pricelistid = PL.pricelistId and cpl.custid=?)",
                     TBoPRPRICELIST::StaticClassInfo());
  });
}

// ---- Memberships, rental types, loyalty ------------------------------------------------------

TBOMap* TBoPWCUSTOMER::getActiveMembershipsMapRef() {
  // A false flag empties the map so the filter below runs again; the flag is set right after so
  // later calls reuse it.
  if (!ActiveMembershipsMapLoaded) FActiveMembershipsMap.Reset();
  ActiveMembershipsMapLoaded = true;
  return &FActiveMembershipsMap.Load([&](TBOMap& active) {
    const TDateTime now = Now();
    const TDateTime today = Date();
    TBOMap* memberships = PWMEMBERSHIP_Map();
    for (std::size_t i = 0; i < memberships->count(); ++i) {
      auto* membership = static_cast<TBoPWMEMBERSHIP*>(memberships->getItem(i));
      const TDateTime from = membership->FROMDATE_Field().AsDateTime();
      const TDateTime to = membership->TODATE_Field().AsDateTime();
      // Active means FROMDATE is set and before now, and TODATE is empty or after today: a
      // membership ending today is not active, unlike a loyalty card.
      if (from.Value > 0.001 && now > from && (to.Value < 0.001 || to > today)) {
        active.AddBO(membership, true);
      }
    }
  });
}

void TBoPWCUSTOMER::FillMapWithRentalTypesGrantedByMembershipMap(TBOMap* memberShipMapToUse,
                                                                 TBOMap* rtMapToFill) {
  // A null target is left alone; a null membership map means the active memberships.
  if (rtMapToFill == nullptr) return;
  rtMapToFill->Clear();
  TBOMap* memberships =
      memberShipMapToUse != nullptr ? memberShipMapToUse : getActiveMembershipsMapRef();
  for (std::size_t i = 0; i < memberships->count(); ++i) {
    auto* membership = static_cast<TBoPWMEMBERSHIP*>(memberships->getItem(i));
    TBoPRMEMBERSHIPTYPE* type = TBoPRMEMBERSHIPTYPE::getInstance(
        membership->MEMBERSHIPTYPEID_Field().AsString(), anfLoadFromDB, afNothing);
    TBOMap* granted = type->PRMEMBERSHIPRENTALTYPE_Map();
    for (std::size_t j = 0; j < granted->count(); ++j) {
      auto* grant = static_cast<TBoPRMEMBERSHIPRENTALTYPE*>(granted->getItem(j));
      // Each rental type of each membership type's grant rows is loaded from the database and
      // added.
      rtMapToFill->AddBO(grant->RENTALTYPEID_PRRENTALTYPE(anfLoadFromDB, afNothing), true);
    }
  }
}

void TBoPWCUSTOMER::FillMapWithRtMapIntersectionWithRtMapFromActiveMemberships(
    TBOMap* mapToFill, TBOMap* rtMapToIntersectWith, TBOMap* membershipMapToUse) {
  // The active memberships are found before the null checks, so they are loaded even when the call
  // then returns.
  TBOMap* memberships =
      membershipMapToUse != nullptr ? membershipMapToUse : getActiveMembershipsMapRef();
  if (mapToFill == nullptr || rtMapToIntersectWith == nullptr) return;
  mapToFill->Clear();
  // A scratch map built with the same flags as the header's not-owned maps, filled with every
  // granted rental type.
  TBOMap granted(false, true);
  FillMapWithRentalTypesGrantedByMembershipMap(memberships, &granted);
  for (std::size_t i = 0; i < granted.count(); ++i) mapToFill->AddBO(granted.getItem(i), true);
  // Walks backwards so removing an item never shifts an index still to be visited; with zero items
  // the loop does not run.
  for (std::size_t i = mapToFill->count(); i-- > 0;) {
    const std::string key = mapToFill->getItem(i)->BOKey();
    // Keeps only rental types whose key rtMapToIntersectWith also holds.
    if (rtMapToIntersectWith->indexOf(key) < 0) mapToFill->RemoveBO(key, true);
  }
}

bool TBoPWCUSTOMER::isLoyaltyActivated() {
  const TDateTime activatedOn = LoyaltyInformation.loyaltyActivatedOn;
  // An activation moment at or near zero means the service never activated the customer.
  return activatedOn.Value > 0.001 && Now() > activatedOn;
}

bool TBoPWCUSTOMER::HasActiveRewardProgram(const std::string& rewardProgramId) {
  // An empty program id returns false without reading the cards.
  if (rewardProgramId.empty()) return false;
  TBOMap* cards = PWCUSTLOYALTY_Map();
  for (std::size_t i = 0; i < cards->count(); ++i) {
    auto* card = static_cast<TBoPWCUSTLOYALTY*>(cards->getItem(i));
    // The first active card of the program ends the search.
    if (card->isActive() && card->REWARDPROGRAMID_Field().AsString() == rewardProgramId) {
      return true;
    }
  }
  return false;
}

}  // namespace kestrune
