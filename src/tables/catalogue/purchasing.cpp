/*
 * Answers status questions about purchase orders, their receipts, receipt lines, returns to vendor
 * and per-branch quantities from single-letter fields. UpdateHasOpenReceipts computes an order's
 * open-receipt flag from each receipt's isEditable, which in turn reads the order's status through
 * getPO. canAddPoRec only reads that flag, so UpdateHasOpenReceipts must run first for the answer
 * to be current. Looked-up rows (order type, order, SKU) are kept in TBOCacheRef fields through
 * CachedObject.
 */
#include "tables/catalogue/purchasing.hpp"

#include <cstdint>
#include <cstdlib>

#include "bo/language_utils.hpp"
#include "tables/catalogue/catalogue_cache.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

// ---- Purchase orders
// -------------------------------------------------------------------------

bool TBoPWPO::isReturnPo() {
  // An empty PORDERTYPE or a missing type row gives null, which reads as not a return order.
  TBoPRPORDERTYPE* type = CachedObject(FBoPrPOrderType, [&]() -> TBoPRPORDERTYPE* {
    const std::string id = PORDERTYPE_Field().AsString();
    return id.empty() ? nullptr : TBoPRPORDERTYPE::getInstance(id, anfNilIfNotInDb, afNothing);
  });
  return type != nullptr && type->IS_RETURNPO_Field().AsString() == "Y";
}

void TBoPWPO::UpdateHasOpenReceipts() {
  tempHasOpenReceipts = false;
  TBOMap* receipts = PWPOREC_Map();
  // The flag is reset first, and the loop stops at the first editable receipt.
  for (std::size_t i = 0; i < receipts->count() && !tempHasOpenReceipts; ++i) {
    tempHasOpenReceipts = static_cast<TBoPWPOREC*>(receipts->getItem(i))->isEditable();
  }
}

bool TBoPWPO::canAddPoRec(std::string& reason) {
  reason.clear();
  if (!tempHasOpenReceipts) return true;
  reason = TranslateBOText("The PO already has an open receipt in progress.",
                           "Le bon de commande a déjà une réception ouverte en cours.");
  return false;
}

// ---- Receipts
// --------------------------------------------------------------------------------

TBoPWPO* TBoPWPOREC::getPO() {
  return CachedObject(
      FPO, [&] { return PORDERID_PWPO(anfNothing, afNothing); }, false);
}

bool TBoPWPOREC::isCompleted() { return MARKED_Field().AsString() == "5"; }

bool TBoPWPOREC::isEditable() {
  if (isCompleted()) return false;
  TBoPWPO* order = getPO();
  // A null order makes an uncompleted receipt editable.
  return order == nullptr || order->PORDERSTAT_Field().AsString() == "2";
}

bool TBoPWPOREC::isInvoiced() { return INVOICED_Field().AsString() == "Y"; }

bool TBoPWPOREC::isReturnPoRec() {
  TBoPWPO* order = getPO();
  return order != nullptr && order->isReturnPo();
}

void TBoPWPOREC::NotifyQtyEdited() {
  const std::string marked = MARKED_Field().AsString();
  // Only "2" or empty become "3"; any other state, such as completed "5", is left as it is.
  if (marked == "2" || marked.empty()) MARKED_Field().SetAsString("3");
}

std::string TBoPWPORECDET::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_PRD_PRODDESC_LINE1" || valueName == "VAL_PRD_PRODCODES_LINE2") return "";
  // In 64 bits: the smallest INTEGER has no 32-bit absolute value.
  if (valueName == "VAL_PRD_ABS_QTY") {
    return std::to_string(std::llabs(static_cast<std::int64_t>(QTY_Field().AsInteger())));
  }
  return TBasePWPORECDET::getStrValue(valueName);
}

// ---- Returns and quantities by branch
// --------------------------------------------------------

bool TBoPWRTV::isEditable() { return PROCESSFLAG_Field().AsString().empty(); }

TBoPRSKU* TBoPWPODETAILBYBRANCH::getSku() {
  const std::string skuId = SKUID_Field().AsString();
  if (skuId.empty()) return nullptr;
  // An empty SKUID returns null before the cache is reached, so that check runs on every call.
  return CachedObject(FSku,
                      [&] { return TBoPRSKU::getInstance(skuId, anfNilIfNotInDb, afNothing); });
}

}  // namespace kestrune
