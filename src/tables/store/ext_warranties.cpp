/*
 * Derives an extended warranty's state, and the repair work it covered, from rows the repository
 * holds. The state tests compare CANCELLEDON and ENDSON with today's date, and a zero value means
 * the date is unset. The repair data is built as a chain: getBorhMap gathers the customer's
 * matching repair orders, getAllRds takes the effective lines of the orders that are not
 * cancelled, and getActiveRds narrows those to covered SKU lines with reversals paired off.
 * getTotalOfActiveRds and pictureMap then read that result. Each step clears and refills a member
 * map on every call, so a pointer returned earlier shows the newest content. Kit serials and
 * pictures instead go into TLoadedMap members under the object's write guard.
 */
#include "tables/store/ext_warranties.hpp"

#include <vector>

#include "bo/language_utils.hpp"
#include "common/date_time.hpp"
#include "common/sync_objects.hpp"
#include "tables/catalogue/pictures.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/for_each_bo.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/customers.hpp"
#include "tables/store/repair_lines.hpp"
#include "tables/store/repair_orders.hpp"
#include "tables/store/warranties.hpp"

namespace kestrune {

// ---- State -----------------------------------------------------------------------------------

bool TBoPWEXTWARR::isCancelled() {
  const TDateTime cancelledOn = CANCELLEDON_Field().AsDateTime();
  // Cancellation takes effect on its own day, hence >=, while expiry below uses > so that the
  // ENDSON day itself is still covered.
  return cancelledOn.Value > 0 && Date() >= cancelledOn;
}

bool TBoPWEXTWARR::isExpiredOrCancelled() {
  const TDateTime endsOn = ENDSON_Field().AsDateTime();
  // Example: with ENDSON on the 10th, the warranty is still in force on the 10th and expired on
  // the 11th.
  return (endsOn.Value > 0 && Date() > endsOn) || isCancelled();
}

bool TBoPWEXTWARR::isPeriodicVisitPkg() {
  if (WARRID_Field().isNull()) return false;
  // The plan is fetched with anfLoadFromDB, and the result is dereferenced without a null test.
  return TBoPRWARR::getInstance(WARRID_Field().AsInteger(), anfLoadFromDB, afNothing)
      ->isPeriodicVisitPkg();
}

bool TBoPWEXTWARR::isCompatibleWithRepairType(const std::string& repairtypeid) {
  if (repairtypeid.empty() || WARRID_Field().isNull()) return false;
  // anfNothing reads nothing, so a plan and repair type pair not already in memory reads as
  // incompatible.
  return TBoPRWARRREPAIRTYPE::getInstance(WARRID_Field().AsInteger(), repairtypeid, anfNothing,
                                          afNothing) != nullptr;
}

// ---- Repair orders and lines -----------------------------------------------------------------

TBOMap* TBoPWEXTWARR::getBorhMap() {
  const std::string custId = CUSTID_Field().AsString();
  if (custId.empty()) return &FBORHMap;
  // The map is cleared before the customer lookup, so a customer missing from memory leaves it
  // empty.
  FBORHMap.Clear();
  TBoPWCUSTOMER* customer = TBoPWCUSTOMER::getInstance(custId, anfNothing, afNothing);
  if (customer == nullptr) return &FBORHMap;
  const std::string serial = SERIALNUM_Field().AsString();
  const std::string extWarrId = EXTWARRID_Field().AsString();
  // An order joins when its serial or its warranty id matches. The test is a single condition, so
  // an order matching both is added once.
  ForEach<TBoPWREPAIRHEADER>(customer->PWREPAIRHEADER_Map(), [&](TBoPWREPAIRHEADER* order) {
    const std::string orderSerial = order->SERIALNUM_Field().AsString();
    const std::string orderWarranty = order->EXTWARRID_Field().AsString();
    // "NA" stands for no serial number: such an order joins only by its warranty.
    if ((!orderSerial.empty() && orderSerial != "NA" && orderSerial == serial) ||
        (!orderWarranty.empty() && orderWarranty == extWarrId)) {
      FBORHMap.AddBO(order, true);
    }
  });
  return &FBORHMap;
}

TBOMap* TBoPWEXTWARR::getAllRds() {
  // The order map is rebuilt first, so the lines always follow the current orders.
  TBOMap* orders = getBorhMap();
  FAllRdsMap.Clear();
  ForEach<TBoPWREPAIRHEADER>(orders, [&](TBoPWREPAIRHEADER* order) {
    // The lines of a cancelled order are skipped whatever their own state.
    if (order->isCancelled()) return;
    ForEach<TBoPWREPAIRDETAIL>(order->PWREPAIRDETAIL_Map(), [&](TBoPWREPAIRDETAIL* line) {
      if (line->isEffective()) FAllRdsMap.AddBO(line, true);
    });
  });
  return &FAllRdsMap;
}

TBOMap* TBoPWEXTWARR::getActiveRds() {
  TBOMap* lines = getAllRds();
  FActiveRdsMap.Clear();
  // The map was already cleared, so an expired or cancelled warranty returns empty and leaves
  // every line's tempActiveKnowledge as it was.
  if (isExpiredOrCancelled()) return &FActiveRdsMap;
  std::vector<TBoPWREPAIRDETAIL*> candidates;
  ForEach<TBoPWREPAIRDETAIL>(lines, [&](TBoPWREPAIRDETAIL* line) {
    // Every line starts as akUnknown. Lines dropped by the filters below stay akUnknown, not
    // akInactive.
    line->tempActiveKnowledge = akUnknown;
    // Lines with a repair code are not SKU lines and never become candidates.
    if (!line->REPAIRCODE_Field().AsString().empty()) return;
    TBoPRSKU* sku = line->getSKU();
    if (sku == nullptr) return;
    // Products whose ASSEMBLYTYPE is "X" are left out. The product is fetched with anfLoadFromDB
    // and used without a null test.
    if (sku->PRODUCTID_PRPRODUCT(anfLoadFromDB, afNothing)->ASSEMBLYTYPE_Field().AsString() ==
        "X") {
      return;
    }
    // Lines on orders whose process type is ptRepairKnownProduct are left out.
    if (line->REPAIRHEADERID_PWREPAIRHEADER(anfLoadFromDB, afNothing)->getProcessType() ==
        ptRepairKnownProduct) {
      return;
    }
    candidates.push_back(line);
  });
  // A line and its reversal (same SKU and serial, opposite quantity) cancel each other; the
  // first pair found cancels.
  for (TBoPWREPAIRDETAIL* a : candidates) {
    for (TBoPWREPAIRDETAIL* b : candidates) {
      // The a == b test stops a zero-quantity line from pairing with itself, since 0 equals -0.
      // Two distinct zero-quantity lines of the same SKU and serial still cancel each other.
      if (a == b || a->tempActiveKnowledge == akInactive || b->tempActiveKnowledge == akInactive) {
        continue;
      }
      // Example: A (SKU 7, serial S, qty 1), B (SKU 7, S, qty -1), C (SKU 7, S, qty 1). With a =
      // A, B is found first, so A and B go inactive. C then has no partner left and stays active.
      if (a->SKUID_Field().AsString() == b->SKUID_Field().AsString() &&
          a->SERIALNUM_Field().AsString() == b->SERIALNUM_Field().AsString() &&
          a->QORDERED_Field().AsInteger() == -b->QORDERED_Field().AsInteger()) {
        a->tempActiveKnowledge = akInactive;
        b->tempActiveKnowledge = akInactive;
      }
    }
  }
  for (TBoPWREPAIRDETAIL* line : candidates) {
    if (line->tempActiveKnowledge == akInactive) continue;
    // Lines that survive the pairing become akActive and enter the map in candidate order.
    line->tempActiveKnowledge = akActive;
    FActiveRdsMap.AddBO(line, true);
  }
  return &FActiveRdsMap;
}

double TBoPWEXTWARR::getTotalOfActiveRds() {
  double total = 0;
  ForEach<TBoPWREPAIRDETAIL>(getActiveRds(), [&](TBoPWREPAIRDETAIL* line) {
    // An integer quantity times a float price. An unpaired negative line lowers the total.
    total += line->QORDERED_Field().AsInteger() * line->SELLPRICE_Field().AsFloat();
  });
  return total;
}

// ---- Item: kit serials, pictures, texts ------------------------------------------------------

TBOMap* TBoPWEXTWARR::getKitCSerialsMap() {
  // The guard wraps both the loaded check and the fill done in Load.
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  return &FKitCSerialsMap.Load([&](TBOMap& serials) {
    const std::string skuId = ITEMSKUID_Field().AsString();
    const std::string serial = SERIALNUM_Field().AsString();
    // Without an item SKU or a serial, the lambda adds nothing.
    if (skuId.empty() || serial.empty()) return;
    // anfNilIfNotInDb gives null for a SKU absent from the database, so no query runs.
    if (TBoPRSKU* sku = TBoPRSKU::getInstance(skuId, anfNilIfNotInDb, afNothing)) {
      // Kit serials are keyed by the SKU's product id, not the SKU id, together with the item's
      // serial.
      serials.LoadBySQL("BO_PR", "select * from PRKitCSerial where productid = ? and serialnum = ?",
                        {sku->PRODUCTID_Field().AsString(), serial},
                        TBoPRKITCSERIAL::StaticClassInfo(), true, true, true, false, true);
    }
  });
}

TBOMap* TBoPWEXTWARR::pictureMap() {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  return &FPictureMap.Load([&](TBOMap& pictures) {
    LoadEntityPictures(pictures, "ORDERDETAIL", ITEMODID_Field().AsString());
    const std::string skuId = ITEMSKUID_Field().AsString();
    if (!skuId.empty()) {
      if (TBoPRSKU* sku = TBoPRSKU::getInstance(skuId, anfNilIfNotInDb, afNothing)) {
        TBoPRPRODUCT* product = sku->getProduct();
        // Pictures of a product with assembly type "C" are skipped. A SKU whose product row is
        // missing still gets its product pictures.
        if (product == nullptr || product->ASSEMBLYTYPE_Field().AsString() != "C") {
          LoadEntityPictures(pictures, "PRODUCT", sku->PRODUCTID_Field().AsString());
        }
      }
    }
    // Loading pictures rebuilds the repair maps and resets the lines' tempActiveKnowledge as a
    // side effect.
    ForEach<TBoPWREPAIRHEADER>(getBorhMap(), [&](TBoPWREPAIRHEADER* order) {
      LoadEntityPictures(pictures, "REPAIR", order->REPAIRHEADERID_Field().AsString());
    });
    // Active lines are SKU lines without a repair code.
    ForEach<TBoPWREPAIRDETAIL>(getActiveRds(), [&](TBoPWREPAIRDETAIL* line) {
      // getSKU needs no null test here, because getActiveRds keeps only lines whose getSKU
      // returned a SKU.
      LoadEntityPictures(pictures, "PRODUCT", line->getSKU()->PRODUCTID_Field().AsString());
    });
  });
}

std::string TBoPWEXTWARR::getMasterC_OD_sn() {
  const std::string serial = SERIALNUM_Field().AsString();
  const std::string skuId = ITEMSKUID_Field().AsString();
  if (serial.empty() || skuId.empty()) return "";
  TBoPRSKU* sku = TBoPRSKU::getInstance(skuId, anfNilIfNotInDb, afNothing);
  TBoPRPRODUCT* product = sku != nullptr ? sku->getProduct() : nullptr;
  // Without its product row the item is not known to be an assembly.
  return product != nullptr && product->ASSEMBLYTYPE_Field().AsString() == "C" ? serial : "";
}

std::string TBoPWEXTWARR::getSmartDesc(TActionIfNotFound actionIfItemSkuNotFound) {
  const std::string skuId = ITEMSKUID_Field().AsString();
  const std::string desc = DESC_1_Field().AsString();
  TBoPRPRODUCT* product = nullptr;
  if (!skuId.empty()) {
    // The caller's action decides whether a SKU absent from memory is read, made empty, or given
    // as null.
    if (TBoPRSKU* sku = TBoPRSKU::getInstance(skuId, actionIfItemSkuNotFound, afNothing)) {
      product = sku->PRODUCTID_PRPRODUCT(anfLoadFromDB, afNothing);
    }
  }
  // With a product row, a set DESC_1 wins over the product's description.
  if (product != nullptr) return desc.empty() ? product->getDesc(true, lUnknown) : desc;
  // Example: ITEMSKUID "123", DESC_1 "Blender" and no product give "123 - Blender".
  if (!skuId.empty() && !desc.empty()) return skuId + " - " + desc;
  TBoPRWARR* plan = WARRID_Field().isNull() ? nullptr
                                            : TBoPRWARR::getInstance(WARRID_Field().AsInteger(),
                                                                     anfNilIfNotInDb, afNothing);
  if (plan != nullptr) {
    return getBilingualText(plan->DESC_1_Field().AsString(), plan->DESC_2_Field().AsString(),
                            false);
  }
  // Reached only when DESC_1 is empty or the SKU is unknown, and no plan is found.
  if (!skuId.empty()) {
    return getBilingualText("SKU " + skuId + " (not in database).",
                            "SKU " + skuId + " (non répertorié).", false);
  }
  return getBilingualText("Unspecified SKU", "SKU non spécifié.", false);
}

}  // namespace kestrune
