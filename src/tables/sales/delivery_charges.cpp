// The shipping, expedite and oversize charges of a delivery.
#include <algorithm>
#include <vector>

#include "bo/bo_map.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/deliveries.hpp"
#include "tables/sales/order_lines.hpp"

namespace kestrune {

// A null code changes nothing. SHIPPINGCHARGES is zeroed because the code now prices the delivery.
// With no expedite selection, the expedite code and both expedite amounts are dropped. Manual
// entry keeps USREXPEDITEAMOUNT and zeroes only the computed EXPEDITEAMOUNT.
void TBoPWINVDELSLIP::setShippingCharge(TBoPRSHIPPINGCHARGES* sc) {
  if (sc == nullptr) return;
  SHIPPINGCHARGEID_Field().SetAsString(sc->CHARGEID_Field().AsString());
  SHIPPINGCHARGES_Field().SetAsFloat(0);
  if (sc->SCALEINDOLLARS_Field().AsString() == "Y") WEIGHT_Field().SetAsFloat(0);
  if (sc->USEEXPEDITESELECTION_Field().AsString() == "N") {
    EXPEDITECHARGEID_Field().Clear();
    EXPEDITEAMOUNT_Field().SetAsFloat(0);
    USREXPEDITEAMOUNT_Field().SetAsFloat(0);
  } else if (sc->USEEXPEDITEMANUALENTRY_Field().AsString() == "Y") {
    EXPEDITEAMOUNT_Field().SetAsFloat(0);
  }
}

TBoPRSHIPPINGCHARGESSCALE* TBoPWINVDELSLIP::getShippingScale(const std::string& scIdToUse,
                                                             double& closestValueFound) {
  // A fresh set on each call, so one lookup walks a chain of child deliveries at most once.
  std::set<TBoPWINVDELSLIP*> visited;
  return ShippingScale(scIdToUse, closestValueFound, visited);
}

TBoPRSHIPPINGCHARGESSCALE* TBoPWINVDELSLIP::ShippingScale(const std::string& scIdToUse,
                                                          double& closestValueFound,
                                                          std::set<TBoPWINVDELSLIP*>& visited) {
  // A child prices with its master's rows, and the walk climbs until a master answers. On a loop
  // or a missing master it returns null and leaves closestValueFound as the caller set it.
  if (isChild()) {
    // Deliveries naming each other would ask each other for ever.
    if (!visited.insert(this).second) return nullptr;
    TBoPWINVDELSLIP* master = getMasterIds();
    return master != nullptr ? master->ShippingScale(scIdToUse, closestValueFound, visited)
                             : nullptr;
  }
  closestValueFound = 0;
  if (scIdToUse.empty()) return nullptr;
  TBoPRSHIPPINGCHARGES* charge =
      TBoPRSHIPPINGCHARGES::getInstance(scIdToUse, anfNilIfNotInDb, afNothing);
  if (charge == nullptr) return nullptr;
  // Dollar-scaled codes compare the signed items subtotal and other codes compare the weight. Both
  // include the child deliveries.
  const double value =
      charge->SCALEINDOLLARS_Field().AsString() == "Y" ? getItemsSubTotal(true) : getWeight(true);
  // Ascending MINVALUE: overlapping ranges must not depend on the rows' storage order.
  TBOMap* scale = charge->PRSHIPPINGCHARGESSCALE_Map();
  std::vector<TBoPRSHIPPINGCHARGESSCALE*> rows;
  for (std::size_t i = 0; i < scale->count(); ++i) {
    rows.push_back(static_cast<TBoPRSHIPPINGCHARGESSCALE*>(scale->getItem(i)));
  }
  std::stable_sort(rows.begin(), rows.end(), [](auto* a, auto* b) {
    return a->MINVALUE_Field().AsFloat() < b->MINVALUE_Field().AsFloat();
  });
  // MINVALUE is inclusive and MAXVALUE is exclusive. With rows 0–10 at 5, 10–20 at 8 and 20–30 at
  // 12, a value of 15 returns the second row with closestValueFound 8. A value of 35 passes all
  // three rows, returns null and leaves 12.
  for (TBoPRSHIPPINGCHARGESSCALE* row : rows) {
    if (row->MINVALUE_Field().AsFloat() > value) continue;
    closestValueFound = std::max(closestValueFound, row->AMOUNT_Field().AsFloat());
    if (value < row->MAXVALUE_Field().AsFloat()) return row;
  }
  return nullptr;
}

double TBoPWINVDELSLIP::getExpediteAmountToConsider() {
  // A DELTYPE "R" delivery has no expedite, and its EXPEDITEAMOUNT is left as stored; the same
  // holds below for a delivery without a code.
  if (DELTYPE_Field().AsString() == "R") return 0;
  if (isChild()) {
    EXPEDITEAMOUNT_Field().SetAsFloat(0);
    return 0;
  }
  const std::string chargeId = SHIPPINGCHARGEID_Field().AsString();
  if (chargeId.empty()) return 0;
  TBoPRSHIPPINGCHARGES* charge =
      TBoPRSHIPPINGCHARGES::getInstance(chargeId, anfLoadFromDB, afNothing);
  if (charge->USEEXPEDITESELECTION_Field().AsString() == "N") {
    EXPEDITEAMOUNT_Field().SetAsFloat(0);
    return 0;
  }
  // Manual entry returns the user's amount, while EXPEDITEAMOUNT stays 0.
  if (charge->USEEXPEDITEMANUALENTRY_Field().AsString() == "Y") {
    EXPEDITEAMOUNT_Field().SetAsFloat(0);
    return USREXPEDITEAMOUNT_Field().AsFloat();
  }
  double closest = 0;
  // Past the last covering row the closest amount stands in, so a value above every range pays the
  // largest amount found. An empty EXPEDITECHARGEID finds no row and gives 0.
  TBoPRSHIPPINGCHARGESSCALE* row = getShippingScale(EXPEDITECHARGEID_Field().AsString(), closest);
  EXPEDITEAMOUNT_Field().SetAsFloat(row != nullptr ? row->AMOUNT_Field().AsFloat() : closest);
  return EXPEDITEAMOUNT_Field().AsFloat();
}

double TBoPWINVDELSLIP::getOversizeChargesFromODsIfApplicable() {
  const std::string chargeId = SHIPPINGCHARGEID_Field().AsString();
  if (DELTYPE_Field().AsString() == "R" || chargeId.empty() || isChild()) return 0;
  TBoPRSHIPPINGCHARGES* charge =
      TBoPRSHIPPINGCHARGES::getInstance(chargeId, anfLoadFromDB, afNothing);
  if (charge->APPLYOVERSIZECHARGE_Field().AsString() != "Y") return 0;
  TBOMap lines(false, true);
  FillMapWithOdIncludingChildsExcludingCharges(&lines);
  double total = 0;
  for (std::size_t i = 0; i < lines.count(); ++i) {
    auto* line = static_cast<TBOPWOrderDetail*>(lines.getItem(i));
    if (TBoPRPRODUCT* product = line->getProduct(anfNilIfNotInDb)) {
      // QTY is signed, so returned lines lower the total. Lines whose product is not found add
      // nothing.
      total += line->QTY_Field().AsInteger() * product->OVERSIZECHARGE_Field().AsFloat();
    }
  }
  return total;
}

double TBoPWINVDELSLIP::RecalculateAndGetTotalCharges() {
  // Used wherever the charge is not computed from a code: the oversize and expedite parts are
  // reset.
  const auto dropCharges = [this] {
    OVERSIZEAMOUNT_Field().SetAsFloat(0);
    EXPEDITECHARGEID_Field().Clear();
    EXPEDITEAMOUNT_Field().SetAsFloat(0);
  };
  if (isChild()) {
    TBoPWINVDELSLIP* master = getMasterIds();
    SHIPPINGCHARGEID_Field().SetAsString(
        master != nullptr ? master->SHIPPINGCHARGEID_Field().AsString() : "MANU");
    dropCharges();
    return 0;
  }
  const bool noCharge = DELTYPE_Field().AsString() == "R";
  // DELTYPE "R" totals 0 but keeps its stored SHIPPINGCHARGES. A delivery without a code keeps its
  // typed amount as the base.
  double base = noCharge ? 0 : SHIPPINGCHARGES_Field().AsFloat();
  const std::string chargeId = SHIPPINGCHARGEID_Field().AsString();
  if (noCharge || chargeId.empty()) {
    SHIPPINGCHARGEID_Field().SetAsString("MANU");
    dropCharges();
    return base;
  }
  TBoPRSHIPPINGCHARGES* charge =
      TBoPRSHIPPINGCHARGES::getInstance(chargeId, anfLoadFromDB, afNothing);
  if (charge->PRSHIPPINGCHARGESSCALE_Map()->count() > 0) {
    double closest = 0;
    TBoPRSHIPPINGCHARGESSCALE* row = getShippingScale(chargeId, closest);
    // With scale rows but no covering row, the typed SHIPPINGCHARGES stays the base. Codes without
    // scale rows always use it.
    base = row != nullptr ? row->AMOUNT_Field().AsFloat() : SHIPPINGCHARGES_Field().AsFloat();
  }
  const double expedite = getExpediteAmountToConsider();
  const double oversize = getOversizeChargesFromODsIfApplicable();
  OVERSIZEAMOUNT_Field().SetAsFloat(oversize);
  const double total = base + expedite + oversize;
  // The sum is floored at 0: base 12, expedite 5 and oversize -20 from returned lines give 0, not
  // -3.
  return total >= 0 ? total : 0;
}

}  // namespace kestrune
