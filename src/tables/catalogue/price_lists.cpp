/*
 * Implements the price-list (contract) lookups and product subsidy eligibility. getPld walks a
 * list's details in PRICELISTDETAILID order and filters them by type, limit type and attribute
 * criteria; getSettingsPld and getSubsidyGroupDept are narrower calls of it. A product's
 * eligibility for a resource is tried in three steps: first a product-specific eligibility detail,
 * then the department's settings detail with its attribute restrictions (parsed by
 * RestrictionItems), then the sub-rules of the same department. The outcome and its reason are
 * kept on the product for the last resource id, under gBofSync.
 */
#include "tables/catalogue/price_lists.hpp"

#include <algorithm>
#include <stdexcept>

#include "bo/bo_map.hpp"
#include "bo/language_utils.hpp"
#include "common/date_time.hpp"
#include "common/text_utils.hpp"
#include "tables/catalogue/catalogue_cache.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

// ---- Restriction lists
// -----------------------------------------------------------------------

std::vector<std::string> RestrictionItems(const std::string& list) {
  std::vector<std::string> items;
  // Blank means any control character or space, but not NUL, so a NUL byte is kept as item text.
  const auto blank = [](char c) { return c > '\0' && c <= ' '; };
  std::size_t p = 0;
  const std::size_t n = list.size();
  while (p < n && blank(list[p])) ++p;
  while (p < n) {
    std::string item;
    if (list[p] == '"') {
      // A quoted item runs to the closing quote; a doubled quote inside stands for one.
      ++p;
      // An unclosed quote takes the rest of the text as the item.
      while (p < n) {
        if (list[p] == '"') {
          if (p + 1 < n && list[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += list[p++];
      }
    } else {
      while (p < n && !blank(list[p]) && list[p] != ',') item += list[p++];
    }
    // Quotes are stripped even from a quoted item, so the doubled-quote form never survives:
    // "a""b" first reads as a"b and then becomes ab.
    item.erase(
        std::remove_if(item.begin(), item.end(), [](char c) { return c == '\'' || c == '"'; }),
        item.end());
    // Empty items are kept: ", x" gives an empty item and then "x".
    items.push_back(item);
    while (p < n && blank(list[p])) ++p;
    if (p < n && list[p] == ',') {
      // A trailing comma adds a final empty item only when it is the very last character: "a,"
      // gives "a" and "", but "a, " gives just "a".
      if (p + 1 == n) items.emplace_back();
      do ++p;
      while (p < n && blank(list[p]));
    }
  }
  return items;
}

// ---- Price-list details
// ----------------------------------------------------------------------

bool TBoPRPRICELISTDETAIL::isActive() {
  // The start must be strictly before today's value, while the end, cut to its day, may equal it,
  // so a detail ending today still counts.
  const TDateTime today = Date();
  return EFDATESTART_Field().AsDateTime() < today &&
         DateOf(EFDATEENDS_Field().AsDateTime()) >= today;
}

std::string TBoPRPRICELISTDETAIL::deptText() {
  // A null department becomes empty text, which only a "*" or an empty criterion in getPld
  // matches.
  return MERCHDEPTID_Field().isNull() ? "" : std::to_string(MERCHDEPTID_Field().AsInteger());
}

// ---- Price lists
// -----------------------------------------------------------------------------

std::vector<TBoPRPRICELISTDETAIL*> TBoPRPRICELIST::detailsInOrder() {
  // The details are copied out of the map and sorted by id, so the map's own order is not changed;
  // getPld's "first match" depends on this id order.
  TBOMap* map = PRPRICELISTDETAIL_Map();
  std::vector<TBoPRPRICELISTDETAIL*> details;
  for (std::size_t i = 0; i < map->count(); ++i) {
    details.push_back(static_cast<TBoPRPRICELISTDETAIL*>(map->getItem(i)));
  }
  std::sort(details.begin(), details.end(), [](auto* a, auto* b) {
    return a->PRICELISTDETAILID_Field().AsInteger() < b->PRICELISTDETAILID_Field().AsInteger();
  });
  return details;
}

TBoPRPRICELISTDETAIL* TBoPRPRICELIST::getPld(
    bool raiseIfMany, bool raiseIfNone, bool mustBeActive, const std::string& pld_type,
    const std::string& elig_grp, const std::string& limit_type, const std::string& groupcode,
    const std::string& pclass, const std::string& psclass, const std::string& brandnamecode,
    const std::string& productid) {
  // "*" is the only wildcard. Any other criterion, including an empty one, must equal the value
  // exactly, so empty criteria pick details that leave that attribute blank.
  const auto matches = [](const std::string& criterion, const std::string& value) {
    return criterion == "*" || criterion == value;
  };
  TBoPRPRICELISTDETAIL* kept = nullptr;
  for (TBoPRPRICELISTDETAIL* detail : detailsInOrder()) {
    const std::string limit = detail->LIMIT_TYPE_Field().AsString();
    if (detail->PLD_TYPE_Field().AsString() != pld_type) continue;
    // The limit type has no wildcard: a detail passes only if it stores exactly limit_type or "-".
    if (limit != limit_type && limit != "-") continue;
    if (!matches(elig_grp, detail->ELIG_GRP_Field().AsString())) continue;
    if (!matches(groupcode, detail->deptText())) continue;
    // Class, subclass, brand and product are trimmed on the detail side only; the criteria are
    // compared as given.
    if (!matches(pclass, Trim(detail->PCLASSID_Field().AsString()))) continue;
    if (!matches(psclass, Trim(detail->PSUBCLASSID_Field().AsString()))) continue;
    if (!matches(brandnamecode, Trim(detail->BRANDID_Field().AsString()))) continue;
    if (!matches(productid, Trim(detail->PRODUCTID_Field().AsString()))) continue;
    if (mustBeActive && !detail->isActive()) continue;
    // With raiseIfMany the scan goes on after the first match and raises on a second one. Without
    // it, the first match ends the scan.
    if (kept != nullptr && raiseIfMany) {
      throw std::runtime_error(
          TranslateBOText("Unexpected more than one price list detail match the criteria.",
                          "Multitude de détails de liste de prix rencontrant les critères prévus "
                          "uniques.") +
          "\r\nPrice List: " + PRICELISTID_Field().AsString() +
          "\r\nDetail:" + "\r\n- PLD Type: " + pld_type + "\r\n- Limit Type: " + limit_type +
          "\r\n- Elig Group: " + elig_grp + "\r\n- Merch Dept: " + groupcode +
          "\r\n- Class: " + pclass + "\r\n- Subclass: " + psclass +
          "\r\n- Brand: " + brandnamecode + "\r\n- Product ID: " + productid);
    }
    kept = detail;
    if (!raiseIfMany) break;
  }
  // When raiseIfNone is false, a failed search returns null rather than raising.
  if (kept == nullptr && raiseIfNone) {
    throw std::runtime_error(
        TranslateBOText("No price list / contract detail found for criteria.",
                        "Aucun détail de liste de prix ou contrat trouvé pour le critère."));
  }
  return kept;
}

TBoPRPRICELISTDETAIL* TBoPRPRICELIST::getSettingsPld(TBoPRCUSTRESS* aCustRess,
                                                     const std::string& groupcode) {
  // aCustRess is dereferenced, so it must not be null. No activity check is made and nothing is
  // raised, so a missing detail gives null.
  return getPld(false, false, false, "E", "*", aCustRess->LIMIT_TYPE_Field().AsString(), groupcode,
                "", "", "", "");
}

TBoPRPMERCHDEPT* TBoPRPRICELIST::getSubsidyGroupDept(std::int32_t aGroupCode,
                                                     const std::string& limitType) {
  // The department itself, possibly null, is loaded first and is what every early return gives
  // back.
  TBoPRPMERCHDEPT* dept = TBoPRPMERCHDEPT::getInstance(aGroupCode, anfNilIfNotInDb, afNothing);
  // Each lookup raises when two active eligibility details match the group, and gives null when
  // none does.
  const auto eligibility = [&](std::int32_t groupCode) {
    return getPld(true, false, true, "E", "*", limitType, std::to_string(groupCode), "", "", "",
                  "");
  };
  TBoPRPRICELISTDETAIL* detail = eligibility(aGroupCode);
  if (detail == nullptr) return dept;
  const std::int32_t subsidyGroup = detail->SUBSIDYGROUP_Field().AsInteger();
  // Example: dept 12's detail has SUBSIDYGROUP 30, so the active detail for 30 is looked up and
  // its MERCHDEPTID department is returned. With SUBSIDYGROUP 0 or 12, dept 12 is kept.
  if (subsidyGroup == 0 || subsidyGroup == aGroupCode) return dept;
  TBoPRPRICELISTDETAIL* groupDetail = eligibility(subsidyGroup);
  if (groupDetail == nullptr) return dept;
  return TBoPRPMERCHDEPT::getInstance(groupDetail->MERCHDEPTID_Field().AsInteger(), anfNilIfNotInDb,
                                      afNothing);
}

// ---- Subsidy eligibility of a product
// --------------------------------------------------------

namespace {

/// One attribute restriction of an eligibility detail against one attribute of the product.
struct TRestriction {
  // Member-function pointers let one checker read any detail's restriction list and the matching
  // product attribute.
  TBOStringField& (TBoPRPRICELISTDETAIL::*list)() const;
  TBOStringField& (TBoPRPRODUCT::*value)() const;
  const char* captionEn;
  const char* captionFr;
};

// Order matters: only the first entry, colour, can be exclusive; the evaluation loop picks it by
// address.
const TRestriction kRestrictions[] = {
    {&TBoPRPRICELISTDETAIL::RESTRICTCOLOR_Field, &TBoPRPRODUCT::NHG1_Field, "Color", "Couleur"},
    {&TBoPRPRICELISTDETAIL::RESTRICTHEIGHT_Field, &TBoPRPRODUCT::NHG2_Field, "Height", "Hauteur"},
    {&TBoPRPRICELISTDETAIL::RESTRICTSAFETY1_Field, &TBoPRPRODUCT::NHG3_Field, "Safety 1",
     "Sécurité 1"},
    {&TBoPRPRICELISTDETAIL::RESTRICTSAFETY2_Field, &TBoPRPRODUCT::NHG4_Field, "Safety 2",
     "Sécurité 2"},
    {&TBoPRPRICELISTDETAIL::RESTRICTSAFETY3_Field, &TBoPRPRODUCT::NHG5_Field, "Safety 3",
     "Sécurité 3"},
};

/// Empty when the product passes the restriction, else the reason.
std::string checkSubsidyRestriction(TBoPRPRICELISTDETAIL& settings, TBoPRPRODUCT& product,
                                    const TRestriction& restriction, bool exclusive) {
  const std::string list = Trim((settings.*restriction.list)().AsString());
  // An empty or blank restriction list imposes nothing.
  if (list.empty()) return "";
  // The product value is compared untrimmed against items that have lost their quotes.
  const std::string value = (product.*restriction.value)().AsString();
  const std::vector<std::string> items = RestrictionItems(list);
  const bool listed = std::any_of(items.begin(), items.end(),
                                  [&](const std::string& item) { return SameText(item, value); });
  const std::string caption = TranslateBOText(restriction.captionEn, restriction.captionFr);
  // An exclusive list forbids the values it names; an inclusive list requires the value to be
  // named. Example: with list "RED, BLUE" and value RED, the product fails when the list is
  // exclusive and passes when it is inclusive.
  if (exclusive && listed) {
    return TranslateBOText("Restricted \"" + caption + "\" value.",
                           "Valeur de \"" + caption + "\" non admissible.");
  }
  if (!exclusive && !listed) {
    return TranslateBOText("Does not meet \"" + caption + "\" requirement.",
                           "Restriction de type \"" + caption + "\"");
  }
  return "";
}

}  // namespace

bool TBoPRPRODUCT::isEligibleForSubsidy(const std::string& ressid, std::string& reason) {
  // An empty id fails at once and neither reads nor changes the stored result.
  if (ressid.empty()) {
    reason = TranslateBOText("No resource specified.", "Aucune ressource spécifiée.");
    return false;
  }
  {
    TSyncWriteGuard guard(gBofSync);
    // Only the last resource id is remembered, so alternating between two ids evaluates again on
    // every call.
    if (ressid == FLastRessIdForSubsidyEval) {
      reason = FlastSubsidyDetailMsg;
      return FLastEligForSubsidyForRessResult;
    }
  }
  // Kept only once evaluated: a missing resource or price list raises again on the next call.
  std::string message;
  // EvaluateSubsidy runs without holding gBofSync; the lock is taken again only to store the
  // result.
  const bool eligible = EvaluateSubsidy(ressid, message);
  TSyncWriteGuard guard(gBofSync);
  FLastRessIdForSubsidyEval = ressid;
  FLastEligForSubsidyForRessResult = eligible;
  FlastSubsidyDetailMsg = message;
  reason = message;
  return eligible;
}

bool TBoPRPRODUCT::EvaluateSubsidy(const std::string& ressid, std::string& reason) {
  TBoPRCUSTRESS* resource = TBoPRCUSTRESS::getInstance(ressid, anfLoadFromDB, afNothing);
  TBoPRPRICELIST* priceList =
      TBoPRPRICELIST::getInstance(resource->getPriceListId(), anfLoadFromDB, afNothing);
  const std::string limitType = resource->LIMIT_TYPE_Field().AsString();
  // A product-specific active eligibility detail, with "*" for every other attribute, grants
  // eligibility at once, before any restriction or department check.
  if (priceList->getPld(false, false, true, "E", "*", limitType, "*", "*", "*", "*",
                        PRODUCTID_Field().AsString()) != nullptr) {
    return true;
  }

  const std::string productDept = std::to_string(getDept()->MERCHDEPTID_Field().AsInteger());
  // The settings detail is not checked for activity here; only its department and limit type must
  // match.
  TBoPRPRICELISTDETAIL* settings = priceList->getSettingsPld(resource, productDept);
  if (settings == nullptr) {
    reason = TranslateBOText("No eligibility specified for limit type " + limitType + " for dept " +
                                 productDept,
                             "Pas d'elligilité spécifiée pour le type de limite " + limitType +
                                 " pour le département " + productDept) +
             ".";
    return false;
  }
  // The colour restriction is exclusive when RCOLOR_IE is "E"; every other restriction always
  // requires the value to be listed. The first failure sets the reason and stops.
  for (const TRestriction& restriction : kRestrictions) {
    const bool exclusive =
        &restriction == &kRestrictions[0] && settings->RCOLOR_IE_Field().AsString() == "E";
    reason = checkSubsidyRestriction(*settings, *this, restriction, exclusive);
    if (!reason.empty()) return false;
  }

  const std::string settingsDept = settings->deptText();
  const std::string pclass = PCLASSID_Field().AsString();
  const std::string psubclass = PSUBCLASSID_Field().AsString();
  // The brand column is fixed-width: its padding is no part of the brand.
  const std::string brand = TrimRight(BRANDID_Field().AsString());
  const std::string productId = PRODUCTID_Field().AsString();
  bool hasSubRules = false;
  bool matched = false;
  // Scans the other type-E details of the settings department; the first line that matches stops
  // the scan.
  for (TBoPRPRICELISTDETAIL* line : priceList->detailsInOrder()) {
    if (line == settings || line->PLD_TYPE_Field().AsString() != "E" ||
        line->deptText() != settingsDept) {
      continue;
    }
    const std::string c = Trim(line->PCLASSID_Field().AsString());
    const std::string s = Trim(line->PSUBCLASSID_Field().AsString());
    const std::string b = Trim(line->BRANDID_Field().AsString());
    const std::string p = Trim(line->PRODUCTID_Field().AsString());
    const std::string d = line->deptText();
    // Any line that names a class, subclass, brand or product means the product must match some
    // sub-rule; the department alone no longer suffices.
    if (!c.empty() || !s.empty() || !b.empty() || !p.empty()) hasSubRules = true;
    // Branches run from most to least specific. Example: a line with brand ACME and subclass 07
    // needs class, subclass and brand all equal, and a line with only a product id needs the same
    // product.
    if (!b.empty() && !s.empty()) {
      matched = pclass == c && psubclass == s && brand == b;
    } else if (!b.empty() && !c.empty()) {
      matched = pclass == c && brand == b;
    } else if (!b.empty() && !d.empty()) {
      matched = brand == b && productDept == d;
    } else if (!s.empty()) {
      matched = pclass == c && psubclass == s;
    } else if (!c.empty()) {
      matched = pclass == c;
    } else if (!p.empty()) {
      matched = productId == p;
    }
    if (matched) break;
  }
  // With no sub-rules, the settings department deciding alone equals the product's department,
  // since getSettingsPld was asked for that department.
  if (!matched && !hasSubRules) matched = settingsDept == productDept;
  if (!matched) {
    // The reason tells whether a sub-rule failed or the department itself is not covered.
    reason = hasSubRules
                 ? TranslateBOText(
                       "Item sub-classification not eligible for subsidy as per "
                       "contract (eg. class, subclass, brand).",
                       "Sous-classification d'item non prévue au contrat (ex: classe, "
                       "sous-classe, marque)")
                 : TranslateBOText("Item department not eligible for subsidy as per contract.",
                                   "Département de l'item non eligible pour subvention au "
                                   "contrat.");
  }
  return matched;
}

}  // namespace kestrune
