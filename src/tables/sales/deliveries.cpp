/*
 * Gives a delivery slip its line sets, quantities, state tests, status text and write defaults. A
 * slip is a master or a child that points at its master through REFINVDELID. The line sets start
 * from the order's effective lines that carry a delivery (DeliveredLines), then keep the lines of
 * this slip and, when asked, those of its children found in memory by ChildOf. FillLines picks
 * between the two sets, and each quantity and line-based test builds a scratch map through it.
 * WriteToDB sets null amounts and counts to zero before the base write.
 */
#include "tables/sales/deliveries.hpp"

#include <cstdlib>
#include <stdexcept>

#include "bo/bo_map.hpp"
#include "bo/language_utils.hpp"
#include "common/text_utils.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/shipping.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/order_lines.hpp"
#include "tables/sales/orders.hpp"
#include "tables/sales/row_helpers.hpp"

namespace kestrune {

namespace {

/// The order's effective lines with a delivery, shipping charges left out unless asked.
std::vector<TBOPWOrderDetail*> DeliveredLines(TBoPWINVDELSLIP& delivery, bool keepCharges) {
  std::vector<TBOPWOrderDetail*> lines;
  // A slip without ORDERID has no lines, so every set built from it is empty.
  if (delivery.ORDERID_Field().isNull()) return lines;
  TBoPWORDER* order = delivery.ORDERID_PWORDER(anfLoadFromDB, afNothing);
  for (TBOPWOrderDetail* line : order->Lines()) {
    // An INVDELID of 0 means the line has no delivery and is left out.
    if (!line->isEffective() || line->INVDELID_Field().AsInteger() == 0) continue;
    // FillChildIdsMap keeps charge lines so a child that holds only a shipping charge is still
    // found.
    if (!keepCharges && line->isShippingChargeSKU()) continue;
    lines.push_back(line);
  }
  return lines;
}

/// The delivery (in memory) of a line's INVDELID when it is a child of `master`.
TBoPWINVDELSLIP* ChildOf(TBoPWINVDELSLIP& master, TBOPWOrderDetail* line) {
  // anfNothing finds only slips already in memory under the master's alias; a child not loaded is
  // not seen.
  TBoPWINVDELSLIP* other = TBoPWINVDELSLIP::getInstance(line->INVDELID_Field().AsInteger(),
                                                        anfNothing, afNothing, master.BOAlias());
  // The child's REFINVDELID and the master's INVDELID are compared as text.
  return other != nullptr &&
                 other->REFINVDELID_Field().AsString() == master.INVDELID_Field().AsString()
             ? other
             : nullptr;
}

/// The absolute quantities in `column` of the lines whose product exists and is not BMKS "N".
std::int32_t CountedItems(TBOMap& lines, TBOIntegerField& (TBasePWORDERDETAIL::*column)() const) {
  // Absolute values make a return line count as well: quantities 3 and -2 give 5; a line whose
  // product is missing is not counted.
  std::int32_t total = 0;
  for (TBOPWOrderDetail* line : Rows<TBOPWOrderDetail>(&lines)) {
    TBoPRPRODUCT* product = line->getProduct(anfNilIfNotInDb);
    if (product != nullptr && product->BMKS_Field().AsString() != "N") {
      // column is a pointer to a member function, so the same loop counts QTY or QRESERVED.
      total += std::abs((line->*column)().AsInteger());
    }
  }
  return total;
}

}  // namespace

// ---- Line sets ----

void TBoPWINVDELSLIP::FillMapOfDirectlyShippedOdExcludingChargesAndChilds(TBOMap* map) {
  // A null map is left alone; otherwise it is emptied before being filled.
  if (map == nullptr) return;
  map->Clear();
  const std::int32_t id = INVDELID_Field().AsInteger();
  for (TBOPWOrderDetail* line : DeliveredLines(*this, false)) {
    // Only lines delivered by this slip itself are kept.
    if (line->INVDELID_Field().AsInteger() == id) map->AddBO(line, true);
  }
}

void TBoPWINVDELSLIP::FillMapWithOdIncludingChildsExcludingCharges(TBOMap* map) {
  if (map == nullptr) return;
  map->Clear();
  const std::int32_t id = INVDELID_Field().AsInteger();
  for (TBOPWOrderDetail* line : DeliveredLines(*this, false)) {
    // Lines of this slip plus lines of any in-memory child of it.
    if (line->INVDELID_Field().AsInteger() == id || ChildOf(*this, line) != nullptr) {
      map->AddBO(line, true);
    }
  }
}

void TBoPWINVDELSLIP::FillChildIdsMap(TBOMap* map) {
  if (map == nullptr) return;
  map->Clear();
  for (TBOPWOrderDetail* line : DeliveredLines(*this, true)) {
    // The child slips are collected, not the lines.
    if (TBoPWINVDELSLIP* child = ChildOf(*this, line)) map->AddBO(child, true);
  }
}

void TBoPWINVDELSLIP::FillLines(bool includeChilds, TBOMap& map) {
  if (includeChilds) {
    FillMapWithOdIncludingChildsExcludingCharges(&map);
  } else {
    FillMapOfDirectlyShippedOdExcludingChargesAndChilds(&map);
  }
}

// ---- Quantities ----

std::int32_t TBoPWINVDELSLIP::getQtyOfOrderedItems(bool includeChilds) {
  // A scratch map filled by the set the caller chose, then counted by QTY.
  TBOMap lines(false, true);
  FillLines(includeChilds, lines);
  return CountedItems(lines, &TBasePWORDERDETAIL::QTY_Field);
}

std::int32_t TBoPWINVDELSLIP::getQtyOfReservedItems(bool includeChilds) {
  TBOMap lines(false, true);
  FillLines(includeChilds, lines);
  return CountedItems(lines, &TBasePWORDERDETAIL::QRESERVED_Field);
}

double TBoPWINVDELSLIP::getItemsSubTotal(bool includeChilds) {
  TBOMap lines(false, true);
  FillLines(includeChilds, lines);
  double total = 0;
  for (TBOPWOrderDetail* line : Rows<TBOPWOrderDetail>(&lines)) {
    // Signed quantity times price, so a return line subtracts and every line counts whether its
    // product exists: 2 × 10.5 and -1 × 4 give 17.
    total += line->QTY_Field().AsInteger() * line->SELLPRICE_Field().AsFloat();
  }
  return total;
}

// The stored WEIGHT is returned whether or not children are asked for.
double TBoPWINVDELSLIP::getWeight(bool /*includeChilds*/) { return WEIGHT_Field().AsFloat(); }

// ---- Predicates ----

bool TBoPWINVDELSLIP::isPickup() { return !PICKUPBRANCHID_Field().AsString().empty(); }
// The complement of isPickup, so each slip is exactly one of the two.
bool TBoPWINVDELSLIP::isShipToCustomer() { return PICKUPBRANCHID_Field().AsString().empty(); }

bool TBoPWINVDELSLIP::isShipped() {
  const std::string status = DELIVERYSTATUS_Field().AsString();
  // Both "S" and "9" count, the codes the status table shows as shipped and completed.
  return status == "S" || status == "9";
}

bool TBoPWINVDELSLIP::isReadyToShip() {
  // Only a ship-to-customer slip with status "I" is ready to ship.
  return isShipToCustomer() && DELIVERYSTATUS_Field().AsString() == "I";
}

bool TBoPWINVDELSLIP::hasTrackingNumber() { return !SHIPPINGNUMBER_Field().AsString().empty(); }

bool TBoPWINVDELSLIP::isInvoiced() {
  const std::string invoiceId = INVOICEID_Field().AsString();
  // "NA" and "N/A" in INVOICEID mean not invoiced.
  return !invoiceId.empty() && invoiceId != "NA" && invoiceId != "N/A";
}

bool TBoPWINVDELSLIP::isChild() {
  const std::int32_t ref = REFINVDELID_Field().AsInteger();
  // A reference of 0 or one equal to the slip's own id makes it a master.
  return ref != 0 && ref != INVDELID_Field().AsInteger();
}

bool TBoPWINVDELSLIP::isMaster() { return !isChild(); }

bool TBoPWINVDELSLIP::isWebOrder() {
  // A non-empty tempCustPo counts as a web order without a lookup.
  if (!tempCustPo.empty()) return true;
  const std::string orderId = ORDERID_Field().AsString();
  if (orderId.empty()) return false;
  // The order is only looked up in memory under "BO_PW"; an order not loaded gives false.
  TBoPWORDER* order = TBoPWORDER::getInstance(orderId, anfNothing, afNothing, "BO_PW");
  return order != nullptr && order->isWebOrder();
}

bool TBoPWINVDELSLIP::containsShipAlone() {
  TBOMap lines(false, true);
  // Children's lines are included, so one ship-alone product on a child counts.
  FillLines(true, lines);
  for (TBOPWOrderDetail* line : Rows<TBOPWOrderDetail>(&lines)) {
    TBoPRPRODUCT* product = line->getProduct(anfNilIfNotInDb);
    if (product != nullptr && product->isShipAlone()) return true;
  }
  return false;
}

bool TBoPWINVDELSLIP::isOrphean(bool includeChilds) {
  TBOMap lines(false, true);
  FillLines(includeChilds, lines);
  for (TBOPWOrderDetail* line : Rows<TBOPWOrderDetail>(&lines)) {
    // True when no line can be shipped, and also when the set is empty.
    if (line->canBeShipped()) return false;
  }
  return true;
}

bool TBoPWINVDELSLIP::canBeDetachedWithoutFullPayment() {
  TBoPROD_ZONE* zone = getOdZone(anfNilIfNotInDb);
  // A slip without a known zone, or whose zone ships to the customer, needs full payment.
  return zone != nullptr && !zone->isShipToCustomer();
}

// Always false here.
bool TBoPWINVDELSLIP::isToOurDebitBranch() { return false; }

bool TBoPWINVDELSLIP::isFromOurDebitBranch() {
  // Always raises here, so getTrFilterTypes and getTrTileTypes raise too and never return their
  // empty lists.
  throw std::runtime_error(
      "The isFromOurDebitBranch function can only be called from within the POS application.");
}

std::vector<std::string> TBoPWINVDELSLIP::getTrFilterTypes() {
  isFromOurDebitBranch();
  return {};
}

std::vector<std::string> TBoPWINVDELSLIP::getTrTileTypes() {
  isFromOurDebitBranch();
  return {};
}

// ---- Lookups and texts ----

TBoPROD_ZONE* TBoPWINVDELSLIP::getOdZone(TActionIfNotFound actionIfNotFound) {
  const std::string zoneId = OD_ZONEID_Field().AsString();
  // An empty zone id returns null without a lookup.
  if (zoneId.empty()) return nullptr;
  return TBoPROD_ZONE::getInstance(zoneId, actionIfNotFound, afNothing);
}

TBoPWINVDELSLIP* TBoPWINVDELSLIP::getMasterIds() {
  // A child's master is only found when it is already in memory; otherwise null.
  if (isMaster()) return this;
  return TBoPWINVDELSLIP::getInstance(REFINVDELID_Field().AsInteger(), anfNothing, afNothing,
                                      BOAlias());
}

std::string TBoPWINVDELSLIP::getEntityTitle() {
  return TranslateBOText("Delivery ", "Expédition ") + INVDELID_Field().AsString();
}

std::string TBoPWINVDELSLIP::getStatDesc(bool includeSuffixesAsText, bool includeSuffixesAsIcons) {
  struct TStatus {
    const char* code;
    const char* english;
    const char* french;
  };
  // Status codes with English and French texts; a later matching entry would override an earlier
  // one.
  static constexpr TStatus kPickup[] = {
      {"WT_CONFIRM", "Pickup - Waiting confirmation", "Ramassage - En attente de confirmation"},
      {"WT_ALL_TR_REC", "Pickup - Waiting transfer reception",
       "Ramassage - Attente de réception de transferts"},
      {"ALL_TR_REC", "Pickup - Transfers received", "Ramassage - Transferts reçus"},
      {"WT_POSTAUTH", "Pickup - Waiting post-authorization",
       "Ramassage - Attente de post-autorisation"},
      {"RDY_TO_PICK", "Pickup - Ready for pickup", "Prêt pour ramassage"},
      {"PICKED_UP", "Picked up by customer", "Ramassé par le client"},
      {"BACKORDER", "Pickup - Backordered", "Ramassage - Rupture d'inventaire"},
      {"CANCELLED", "Pickup - Canceled", "Ramassage - Annulé"}};
  static constexpr TStatus kShipping[] = {
      {"O", "Ship to customer (open)", "Expédition à un client (ouverte)"},
      {"I", "Ship to customer", "Expédition à un client"},
      {"S", "Shipped to customer", "Expédié au client"},
      {"9", "Ship to customer - Completed", "Expédition à un client - Complétée"},
      {"R", "Customer shipment return", "Retour d'une expédition à un client"},
      {"V", "Ship to customer - Canceled", "Expédition à un client annulée"},
      {"T", "Ship to customer - Trouble", "Expédition à un client - Problème"},
      {"B", "Ship to customer - Backordered", "Expédition client - Rupture d'inventaire"},
      {"U", "Ship to customer", "Expédition à un client"}};
  std::string text;
  if (isPickup()) {
    const std::string status = PICKUPSTATUS_Field().AsString();
    // An unknown pickup code is shown as the raw code.
    text = status;
    for (const TStatus& entry : kPickup) {
      if (status == entry.code) text = TranslateBOText(entry.english, entry.french);
    }
  } else {
    const std::string status = DELIVERYSTATUS_Field().AsString();
    // An unknown delivery status shows as "Ship to customer (X)" with its code.
    text = TranslateBOText("Ship to customer", "Expédition à un client") + " (" + status + ")";
    for (const TStatus& entry : kShipping) {
      if (status == entry.code) text = TranslateBOText(entry.english, entry.french);
    }
  }
  if (includeSuffixesAsText && isWebOrder()) {
    text += TranslateBOText(" (web order)", " (commande web)");
  }
  // Trim drops the added blank when there are no icons.
  if (includeSuffixesAsIcons) text = Trim(text + " " + getIconsAsText());
  return text;
}

std::string TBoPWINVDELSLIP::getIconsAsText() { return isWebOrder() ? " \u2601" : ""; }

std::string TBoPWINVDELSLIP::getStrValue(const std::string& valueName) {
  const std::string id = INVDELID_Field().AsString();
  // Branch id, a blank and the pick name, shared by both pickup texts.
  const std::string pickup = PICKUPBRANCHID_Field().AsString() + " " + PICKNAME_Field().AsString();
  if (valueName == "VAL_IDS_DESC") {
    if (isPickup()) return TranslateBOText("Pickup", "Ramassage") + " @ " + pickup;
    return TranslateBOText("Shipping from branch ", "Expédition depuis la branche ") +
           BRANCHID_Field().AsString();
  }
  if (valueName == "VAL_PICKUP_SELECTOR_LINE_1") {
    if (isPickup()) return TranslateBOText("Pickup #", "Ramassage #") + id + " @ " + pickup;
    return TranslateBOText("Shipping # " + id + " from branch ",
                           "Expédition #" + id + " depuis la branche ") +
           BRANCHID_Field().AsString();
  }
  if (valueName == "VAL_PICKUP_SELECTOR_LINE_2") {
    TBOMap lines(false, true);
    // The second selector line lists only this slip's own lines, children and charges left out,
    // joined by ", ".
    FillMapOfDirectlyShippedOdExcludingChargesAndChilds(&lines);
    std::string text;
    for (TBOPWOrderDetail* line : Rows<TBOPWOrderDetail>(&lines)) {
      if (!text.empty()) text += ", ";
      text += line->productAndSkuDesc();
    }
    return text;
  }
  return TBasePWINVDELSLIP::getStrValue(valueName);
}

void TBoPWINVDELSLIP::setShipDate(TDateTime value) {
  // A zero moment clears the column instead of storing zero.
  if (value == TDateTime(0)) {
    SHIPDATE_Field().Clear();
  } else {
    SHIPDATE_Field().SetAsDateTime(value);
  }
}

void TBoPWINVDELSLIP::setShipperEmplId(const std::string& value) {
  // Empty text clears the column instead of storing an empty string.
  if (value.empty()) {
    SHIPPEREMPLID_Field().Clear();
  } else {
    SHIPPEREMPLID_Field().SetAsString(value);
  }
}

void TBoPWINVDELSLIP::WriteToDB(TBOUpdateKind aBOUpdateKind, bool reloadAfterWrite,
                                bool raiseIfNothingToDo,
                                bool checkAndClipStringFieldsToMaxCapacityIfNecessary,
                                bool doOptLockCheck) {
  // Null amounts and counts are set to 0 before the base write, so the written row never holds
  // nulls in these columns.
  for (TBOFloatField* amount :
       {&WEIGHT_Field(), &SHIPPINGCHARGES_Field(), &SHIPPINGCHARGESTAXES_Field(),
        &ACTUALSHIPPINGCHARGE_Field(), &USREXPEDITEAMOUNT_Field(), &EXPEDITEAMOUNT_Field(),
        &OVERSIZEAMOUNT_Field()}) {
    if (amount->isNull()) amount->SetAsFloat(0);
  }
  for (TBOIntegerField* count : {&ITEMS_Field(), &QTOFBOXES_Field()}) {
    if (count->isNull()) count->SetAsInteger(0);
  }
  TBasePWINVDELSLIP::WriteToDB(aBOUpdateKind, reloadAfterWrite, raiseIfNothingToDo,
                               checkAndClipStringFieldsToMaxCapacityIfNecessary, doOptLockCheck);
}

}  // namespace kestrune
