/*
 * Answers a transfer's state questions and display texts from the codes in TRANSSTAT,
 * DIRECT_CUST_SHIP, INVDELID and OWNERSHIP. It covers whether the transfer is shipped, ready,
 * provisioning or from a warehouse, and builds bilingual descriptions through TranslateBOText. The
 * questions about the point of sale's own branch raise a POS-only error, and so does every method
 * that calls them. Transfer lines read their header's status to choose which quantity counts.
 * Repair jobs on a transfer record receipt as a 0 or 1 derived from the SCANRECVD timestamp.
 */
#include "tables/catalogue/transfers.hpp"

#include <stdexcept>

#include "bo/bo_map.hpp"
#include "bo/language_utils.hpp"
#include "common/utils.hpp"
#include "tables/catalogue/catalogue_cache.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/orders.hpp"
#include "tables/store/branches.hpp"
#include "tables/store/param_factory.hpp"
#include "tables/store/repair_orders.hpp"

namespace kestrune {

namespace {

/// The error of an operation only the point of sale can answer.
[[noreturn]] void RaisePosOnly(const std::string& function) {
  // Example message: "The isToOurDebitBranch function can only be called from within the POS
  // application."
  throw std::runtime_error("The " + function +
                           " function can only be called from within the POS application.");
}

/// The ABBR of a branch, empty for a branch not in the database.
std::string BranchAbbr(const std::string& branchId) {
  return TBoPRSALESBRANCH::getInstance(branchId, anfCreateEmptyIfNotInDB, afNothing)
      ->ABBR_Field()
      .AsString();
}

}  // namespace

// ---- Plain accessors
// -------------------------------------------------------------------------

std::string TBoPWTRANSFER::getID() { return TRANSFERID_Field().AsString(); }
TDateTime TBoPWTRANSFER::getCDS() { return CDS__Field().AsDateTime(); }
std::string TBoPWTRANSFER::getInvoiceId() { return POSINVOICEREF_Field().AsString(); }
std::string TBoPWTRANSFER::getNote() { return NOTE_Field().AsString(); }
void TBoPWTRANSFER::setNote(const std::string& note) { NOTE_Field().SetAsString(note); }
std::string TBoPWTRANSFER::getOrderId() { return ORDERID_Field().AsString(); }
std::string TBoPWTRANSFER::getOriginDebitBranchId() { return FROMBRANCH_Field().AsString(); }
std::int32_t TBoPWTRANSFER::getQtyOfBoxes() { return QTOFBOXES_Field().AsInteger(); }
void TBoPWTRANSFER::setQtyOfBoxes(std::int32_t value) { QTOFBOXES_Field().SetAsInteger(value); }
TDateTime TBoPWTRANSFER::getShipDate() { return SHIPDATE_Field().AsDateTime(); }
void TBoPWTRANSFER::setShipDate(TDateTime aDateTime) { SHIPDATE_Field().SetAsDateTime(aDateTime); }
std::string TBoPWTRANSFER::getShipperEmplId() { return SHIPPEREMPLID_Field().AsString(); }
void TBoPWTRANSFER::setShipperEmplId(const std::string& emplId) {
  SHIPPEREMPLID_Field().SetAsString(emplId);
}

std::string TBoPWTRANSFER::getEntityTitle() {
  return TranslateBOText("Transfer ", "Transfert ") + TRANSFERID_Field().AsString();
}

// Sums QSHIPPED over every line in the PWTRDET map, whatever the header status. Example: lines of
// 3, 0 and 2 give 5.
std::int32_t TBoPWTRANSFER::getTotalShipped() {
  std::int32_t total = 0;
  TBOMap* lines = PWTRDET_Map();
  for (std::size_t i = 0; i < lines->count(); ++i) {
    total += static_cast<TBoPWTRDET*>(lines->getItem(i))->QSHIPPED_Field().AsInteger();
  }
  return total;
}

// Answers false for every transfer, whether or not ownership is considered.
bool TBoPWTRANSFER::isEditable(bool /*considerOwnership*/) { return false; }

// ---- State
// -----------------------------------------------------------------------------------

bool TBoPWTRANSFER::isOwned() { return !OWNERSHIP_Field().AsString().empty(); }
// A transfer is in progress exactly when OWNERSHIP is set. Both the pencil icon and the "(in
// progress)" suffix depend on this.
bool TBoPWTRANSFER::inProgress() { return isOwned(); }
bool TBoPWTRANSFER::isWebOrder() { return FLOORCODE_Field().AsString() == "2"; }
bool TBoPWTRANSFER::isShipToCustomer() { return DIRECT_CUST_SHIP_Field().AsString() == "S"; }

// Both "S" (ship to customer) and "P" (customer pickup) count as direct. isShipToCustomer accepts
// only "S".
bool TBoPWTRANSFER::isDirectCustShip() {
  const std::string direct = DIRECT_CUST_SHIP_Field().AsString();
  return direct == "S" || direct == "P";
}

// Status "9" is also treated as a completed receive in getStatDesc.
bool TBoPWTRANSFER::isShipped() {
  const std::string status = TRANSSTAT_Field().AsString();
  return status == "5" || status == "9";
}

bool TBoPWTRANSFER::hasTrackingNumber() {
  return !TRACKINGNUM_Field().AsString().empty() || !shippingLabels.empty();
}

// "S" always goes by carrier, and any other non-empty code never does. An empty code falls back to
// the store parameter, which defaults to "N". So a regular transfer uses a carrier only when
// TR_USE_CARRIER_REG_TR is "Y".
bool TBoPWTRANSFER::isShipThroughCarrier() {
  const std::string direct = DIRECT_CUST_SHIP_Field().AsString();
  if (direct == "S") return true;
  if (!direct.empty()) return false;
  return gPRParamFactory.getParamValue("TR_USE_CARRIER_REG_TR", "N") == "Y";
}

// For carrier transfers, status "5" is not enough on its own. Example: code "S" with status "5"
// and no tracking number or label is not physically shipped, while status "9" always is.
bool TBoPWTRANSFER::isPhysicallyShipped() {
  if (!isShipThroughCarrier()) return isShipped();
  const std::string status = TRANSSTAT_Field().AsString();
  if (status == "9") return true;
  if (status == "5") return hasTrackingNumber();
  return false;
}

// Status "0" is ready only for a transfer with no direct-ship code and no INVDELID. Status "1" is
// always ready. Every other status is never ready.
bool TBoPWTRANSFER::isReadyToShip() {
  const std::string status = TRANSSTAT_Field().AsString();
  bool ready = false;
  if (status == "0") {
    ready = DIRECT_CUST_SHIP_Field().AsString().empty() && INVDELID_Field().AsInteger() == 0;
  } else if (status == "1") {
    ready = true;
  }
  return ready && !isPhysicallyShipped();
}

bool TBoPWTRANSFER::isProvisioningTransfer() {
  return INVDELID_Field().AsInteger() >= 1 && !ORDERID_Field().AsString().empty() &&
         DIRECT_CUST_SHIP_Field().AsString().empty();
}

// An invoice reference counts as payment unless it is empty, "NA" or "N/A".
bool TBoPWTRANSFER::isProvisioningTransferAssociatedToPaidOrder() {
  if (!isProvisioningTransfer()) return false;
  const std::string invoice = POSINVOICEREF_Field().AsString();
  if (!invoice.empty() && invoice != "NA" && invoice != "N/A") return true;
  // Only an order already in memory is asked; the database is not read.
  TBoPWORDER* order = TBoPWORDER::getInstance(ORDERID_Field().AsString(), anfNothing, afNothing);
  // An order that is not in memory counts as paid, as does a closed one.
  return order == nullptr || order->isClosed();
}

bool TBoPWTRANSFER::originsFromWarehouse() {
  // The Y/N answer is held in FOriginFromWarehouseKnowledge. An empty FROMBRANCH, or a branch that
  // is missing or not of type "W", gives "N", and the result is read back with false as the
  // default.
  return YNToBoolDef(CachedText(FOriginFromWarehouseKnowledge, "",
                                [&] {
                                  const std::string from = FROMBRANCH_Field().AsString();
                                  if (from.empty()) return std::string("N");
                                  TBoPRSALESBRANCH* branch = TBoPRSALESBRANCH::getInstance(
                                      from, anfNilIfNotInDb, afNothing);
                                  return BoolToYN(branch != nullptr &&
                                                  branch->BRANCHTYPE_Field().AsString() == "W");
                                }),
                     false);
}

// Both questions raise the POS-only error here. getTrFilterTypes, getTrTileTypes and getStatDesc
// for status "5" without a direct code therefore end in that error too.
bool TBoPWTRANSFER::isFromOurDebitBranch() { RaisePosOnly("isFromOurDebitBranch"); }
bool TBoPWTRANSFER::isToOurDebitBranch() { RaisePosOnly("isToOurDebitBranch"); }

std::set<TTrFilterType> TBoPWTRANSFER::getTrFilterTypes() {
  isToOurDebitBranch();
  return {};
}

std::set<TTrTileType> TBoPWTRANSFER::getTrTileTypes() {
  isToOurDebitBranch();
  return {};
}

// ---- Texts
// -----------------------------------------------------------------------------------

std::string TBoPWTRANSFER::getTypeDesc() {
  const std::string direct = DIRECT_CUST_SHIP_Field().AsString();
  if (direct == "S") return TranslateBOText("Ship to Customer", "Expédition à un client");
  if (direct == "P") return TranslateBOText("Customer Pickup", "Ramassage par un client");
  // The statuses are compared as strings. "0", "1" and "2" read as Corporate Ship, while "5" and
  // "9" read as Corporate Receive.
  if (TRANSSTAT_Field().AsString() < "5") {
    return TranslateBOText("Corporate Ship", "Expédition corporative");
  }
  return TranslateBOText("Corporate Receive", "Réception corporative");
}

std::string TBoPWTRANSFER::getIconsAsText() {
  std::string icons;
  // Each symbol is added with a leading space, and getStatDesc trims the joined text.
  if (inProgress()) icons += " \u270E";
  if (isWebOrder()) icons += " \u2601";
  return icons;
}

std::string TBoPWTRANSFER::getStatDesc(bool includeSuffixesAsText, bool includeSuffixesAsIcons) {
  const std::string status = TRANSSTAT_Field().AsString();
  // Statuses "2" and "9" return before the suffixes and icons are added, so those descriptions
  // never carry them.
  if (status == "2") {
    return TranslateBOText("Shipped Head-Office request", "Demande du siège social expédiée");
  }
  if (status == "9") {
    return isShipToCustomer()
               ? TranslateBOText("Shipped to customer.", "Expédié au client.")
               : TranslateBOText("Received transfer completed", "Transfert reçu finalisé");
  }
  const std::string direct = DIRECT_CUST_SHIP_Field().AsString();
  std::string text;
  if (status == "0") {
    text = inProgress() ? TranslateBOText("Packing", "Emballage")
                        : TranslateBOText("Open transfer", "Transfert ouvert");
  } else if (status == "1") {
    if (direct == "P") {
      text = TranslateBOText("Customer Pickup-up", "Ramassage par un client");
    } else if (direct == "S") {
      text = TranslateBOText("Ship to customer", "Expédition à un client");
    } else {
      text = TranslateBOText("Request from Head-Office", "Demande du siège social");
    }
  } else if (status == "5") {
    if (direct == "P") {
      text = TranslateBOText("Ready for pick-up", "Prêt pour ramassage");
    } else if (direct == "S") {
      text = TranslateBOText("Ship to customer", "Expédition au client");
    } else {
      isFromOurDebitBranch();
    }
  }
  // A status other than "0", "1" or "5" leaves the text empty, so only the suffixes or icons
  // remain.
  if (includeSuffixesAsText) {
    if (inProgress()) text += TranslateBOText(" (in progress)", " (en cours)");
    if (isWebOrder()) text += TranslateBOText(" (web order)", " (commande web)");
  }
  // Trim removes the space left when the text or the icons are empty. Example: status "0", not
  // owned, not web gives "Open transfer".
  if (includeSuffixesAsIcons) text = Trim(text + " " + getIconsAsText());
  return text;
}

std::string TBoPWTRANSFER::getStrValue(const std::string& valueName) {
  // The status column shows icons rather than text suffixes.
  if (valueName == "VAL_TR_STAT_DESC") return getStatDesc(false, true);
  if (valueName == "VAL_TR_FROM_TO") {
    std::string text;
    const std::string from = FROMBRANCH_Field().AsString();
    const std::string to = TOBRANCH_Field().AsString();
    // Example: branches with ABBR "MTL" and "QC" give "From MTL to QC". With only a destination,
    // the text is trimmed to "to QC".
    if (!from.empty()) text += TranslateBOText("From ", "De ") + BranchAbbr(from);
    if (!to.empty()) text += TranslateBOText(" to ", " à ") + BranchAbbr(to);
    return Trim(text);
  }
  return TBasePWTRANSFER::getStrValue(valueName);
}

// ---- Transfer lines
// --------------------------------------------------------------------------

TBoPWTRANSFER* TBoPWTRDET::getTransferHeader() {
  return CachedObject(
      FTransferHeader, [&] { return TRANSFERID_PWTRANSFER(anfLoadFromDB, afNothing); }, false);
}

// The header's status picks the quantity: "9" uses QTYRECEIVED, "5" uses QSHIPPED, and any other
// status, or a missing header, uses QORDERED.
std::int32_t TBoPWTRDET::getLatestQty() {
  TBoPWTRANSFER* header = getTransferHeader();
  const std::string status = header != nullptr ? header->TRANSSTAT_Field().AsString() : "";
  if (status == "9") return QTYRECEIVED_Field().AsInteger();
  if (status == "5") return QSHIPPED_Field().AsInteger();
  return QORDERED_Field().AsInteger();
}

// A line counts when any one of its ordered, shipped or received quantities is not zero.
bool TBoPWTRDET::isEffective() {
  return QORDERED_Field().AsInteger() != 0 || QSHIPPED_Field().AsInteger() != 0 ||
         QTYRECEIVED_Field().AsInteger() != 0;
}

// ---- Jobs on a transfer
// ----------------------------------------------------------------------

TBoPWREPAIRHEADER* TBoPWTRREPHDR::getRepair(TActionIfNotFound anf) {
  return CachedObject(FRH, [&]() -> TBoPWREPAIRHEADER* {
    // An empty REPAIRHEADERID gives none without a lookup.
    const std::string id = REPAIRHEADERID_Field().AsString();
    return id.empty() ? nullptr : TBoPWREPAIRHEADER::getInstance(id, anf, afNothing);
  });
}

double TBoPWTRREPHDR::getReplValue(TActionIfNotFound anf) {
  TBoPWREPAIRHEADER* job = getRepair(anf);
  return job != nullptr ? job->getReplValue() : 0;
}

// A job stays effective until it is marked for deletion on the next write.
bool TBoPWTRREPHDR::isEffective() { return !DeleteOnNextWriteToDb(); }

std::int32_t TBoPWTRREPHDR::qtyreceived() {
  // Any SCANRECVD date value above 0.001 counts as received, so a cleared or zero date reads as 0.
  return SCANRECVD_Field().AsDateTime().Value > 0.001 ? 1 : 0;
}

void TBoPWTRREPHDR::setQtyreceived(std::int32_t value) {
  // Setting 0 clears both the time and who scanned the job. Setting 1 stamps only the time and
  // leaves SCANRECVDBY as it was.
  if (value == 0) {
    SCANRECVD_Field().Clear();
    SCANRECVDBY_Field().Clear();
  } else if (value == 1) {
    SCANRECVD_Field().SetAsDateTime(Now());
  } else {
    throw std::runtime_error(
        TranslateBOText("Quantity received must be either 0 or 1 for a job.",
                        "La quantité reçue doit être 0 ou 1 pour un bon de travail."));
  }
}

std::string TBoPWTRREPHDR::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_TRH_REPL_VALUE") {
    const std::string id = REPAIRHEADERID_Field().AsString();
    // The job is looked up with anfNothing and without filling FRH, unlike getRepair. A job not
    // found this way shows an empty value.
    TBoPWREPAIRHEADER* job =
        id.empty() ? nullptr : TBoPWREPAIRHEADER::getInstance(id, anfNothing, afNothing);
    return job != nullptr ? job->getStrValue("VAL_RH_REPL_VALUE") : "";
  }
  return TBasePWTRREPHDR::getStrValue(valueName);
}

}  // namespace kestrune
