/*
 * Implements the order's behaviour: state tests built on INVOICEID and on which lines are
 * effective, totals over those lines, and lookups that reach repair orders, deliveries, actions
 * and sales representatives through the lines. Most methods walk Lines(), the order's
 * PWORDERDETAIL map as line objects. IsNoInvoice gives one rule for "no invoice" (empty, "NA" or
 * "N/A") to isClosed and setInvoiceId. Changes such as setCardId, setProdcatKey and RemoveLine
 * cascade to lines and do nothing or raise on a closed order. The actions map, the last action
 * note and the mixed-representative flag are computed on demand and then kept.
 */
#include "tables/sales/orders.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

#include "bo/bo_map.hpp"
#include "bo/language_utils.hpp"
#include "common/sync_objects.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "db/bo_connections.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/order_lines.hpp"
#include "tables/sales/order_tables.hpp"
#include "tables/sales/row_helpers.hpp"
#include "tables/store/repair_orders.hpp"
#include "tables/store/staff.hpp"

namespace kestrune {

namespace {

/// "name=value" lines of a text, in order.
std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A trailing carriage return is dropped, so the CRLF text setCustomAttrValue writes reads back
    // as clean "name=value" lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// "NA" gives true here, so an order whose INVOICEID is "NA" is not closed.
bool IsNoInvoice(const std::string& invoiceId) {
  return invoiceId.empty() || invoiceId == "NA" || invoiceId == "N/A";
}

}  // namespace

void TOptoPromoInfo::Clear() {
  groupcode.clear();
  groupdesc.clear();
  itemsDesc.clear();
  regprice = discount = sellprice = maxRegCatGr = chargedForCat = 0;
  regPriceIsMaxOfGroup = false;
}

// ---- State and kind ----

bool TBoPWORDER::isClosed() { return !IsNoInvoice(INVOICEID_Field().AsString()); }

std::vector<TBOPWOrderDetail*> TBoPWORDER::Lines() {
  return Rows<TBOPWOrderDetail>(PWORDERDETAIL_Map());
}

// Any payment makes the order non-empty; otherwise it is empty when no line is effective, which
// includes an order with no lines.
bool TBoPWORDER::isEmptyTransaction() {
  if (hasPayment()) return false;
  const std::vector<TBOPWOrderDetail*> lines = Lines();
  return std::none_of(lines.begin(), lines.end(), [](auto* line) { return line->isEffective(); });
}

// Closed, yet no line left effective: every line was zeroed or deleted before invoicing.
bool TBoPWORDER::isCancelledTransaction() {
  if (!isClosed()) return false;
  const std::vector<TBOPWOrderDetail*> lines = Lines();
  return std::none_of(lines.begin(), lines.end(), [](auto* line) { return line->isEffective(); });
}

bool TBoPWORDER::isPartiallyInvoiced() { return hasBothInvoicedAndOpenLines(nullptr); }

// With lines null the order's own lines are used. Returns as soon as one effective closed line and
// one effective open line have been seen; non-effective lines never count.
bool TBoPWORDER::hasBothInvoicedAndOpenLines(TBOMap* lines) {
  bool closed = false;
  bool open = false;
  for (TBOPWOrderDetail* line : lines != nullptr ? Rows<TBOPWOrderDetail>(lines) : Lines()) {
    if (!line->isEffective()) continue;
    (line->isClosed() ? closed : open) = true;
    if (closed && open) return true;
  }
  return false;
}

// Only QTY is tested, so a line marked for deletion still counts while its quantity is not 0.
bool TBoPWORDER::hasNonZeroQtyItems() {
  const std::vector<TBOPWOrderDetail*> lines = Lines();
  return std::any_of(lines.begin(), lines.end(),
                     [](auto* line) { return line->QTY_Field().AsInteger() != 0; });
}

bool TBoPWORDER::hasPayment() { return PWPAYMENT_Map()->count() > 0; }

bool TBoPWORDER::hasSpecialOrder() {
  const std::vector<TBOPWOrderDetail*> lines = Lines();
  return std::any_of(lines.begin(), lines.end(), [](auto* line) {
    return line->isEffective() && line->SpecialLineType() == sltSpecialOrder;
  });
}

// A change to a line's representative split counts as a modified line even when the line itself is
// unchanged.
bool TBoPWORDER::hasModifiedLines() {
  for (TBOPWOrderDetail* line : Lines()) {
    if (line->isModified()) return true;
    TBOMap* split = line->PWODSPLITREP_Map();
    for (std::size_t i = 0; i < split->count(); ++i) {
      if (split->getItem(i)->isModified()) return true;
    }
  }
  return false;
}

bool TBoPWORDER::hasModifiedInvoices() {
  TBOMap* invoices = PWINVOICE_Map();
  for (std::size_t i = 0; i < invoices->count(); ++i) {
    if (invoices->getItem(i)->isModified()) return true;
  }
  return false;
}

bool TBoPWORDER::isFinancedLayaway() {
  const std::string payTerm = PAYTERM_Field().AsString();
  if (payTerm.empty()) return false;
  // A pay term missing from the database yields null, so the order is then not a financed layaway.
  TBoPRPAYTERM* term = TBoPRPAYTERM::getInstance(payTerm, anfNilIfNotInDb, afNothing);
  return term != nullptr && term->ISLAYAWAY_Field().AsString() == "Y";
}

bool TBoPWORDER::isPartiallyFetched() { return CASHID_Field().AsString().empty(); }

bool TBoPWORDER::isWebOrder() {
  const std::string type = ORDERTYPE_Field().AsString();
  return type == "13" || type == "14";
}

bool TBoPWORDER::isWholeSaleOrder() {
  const std::string type = ORDERTYPE_Field().AsString();
  return type == "11" || type == "12";
}

bool TBoPWORDER::isPhoneOrderSpecifically() {
  // An empty or "?" phone order type means no order is a phone order.
  return !gPhoneOrderTypeId.empty() && gPhoneOrderTypeId != "?" &&
         ORDERTYPE_Field().AsString() == gPhoneOrderTypeId;
}

bool TBoPWORDER::isPhoneOrderOrWebOrder() { return isPhoneOrderSpecifically() || isWebOrder(); }

bool TBoPWORDER::isOrderThatMustBePutReadOnlyAtOpening() {
  return isPhoneOrderOrWebOrder() || isWholeSaleOrder() || isPartiallyInvoiced();
}

TTransactionType TBoPWORDER::getTransactionType() {
  // The closed test comes first, so a closed financed layaway or quotation reports as an invoice
  // or a cancelled transaction.
  if (isClosed()) return hasNonZeroQtyItems() ? ttInvoice : ttCancelledTransaction;
  if (isFinancedLayaway()) return ttScheduledLayaway;
  return ORDERTYPE_Field().AsString() == "QU" ? ttQuotation : ttTransaction;
}

// ---- Totals ----

double TBoPWORDER::getTotal(TBOMap* optMapOfOd) {
  // Each effective line's QTY × SELLPRICE is rounded to the cent before summing: 3 × 1.333 = 3.999
  // adds 4.00. Return lines with negative quantities lower the total.
  double total = 0;
  for (TBOPWOrderDetail* line :
       optMapOfOd != nullptr ? Rows<TBOPWOrderDetail>(optMapOfOd) : Lines()) {
    if (!line->isEffective()) continue;
    total +=
        RoundToMultiple(line->QTY_Field().AsInteger() * line->SELLPRICE_Field().AsFloat(), 0.01);
  }
  return total;
}

double TBoPWORDER::getTotalWithoutShippingCharges(bool positiveOnly) {
  // A temporary map that gathers only the kept lines, so getTotal applies its own rounding and
  // effectiveness rules to them.
  TBOMap lines(false, true);
  for (TBOPWOrderDetail* line : Lines()) {
    if (!line->isEffective() || line->isShippingChargeSKU()) continue;
    // With positiveOnly, return lines and zero-quantity lines are left out as well.
    if (positiveOnly && line->QTY_Field().AsInteger() < 1) continue;
    lines.AddBO(line, false);
  }
  return getTotal(&lines);
}

double TBoPWORDER::getPaidTotal(const std::string& optPaymentTypeId) {
  double total = 0;
  TBOMap* payments = PWPAYMENT_Map();
  for (std::size_t i = 0; i < payments->count(); ++i) {
    auto* payment = static_cast<TBoPWPAYMENT*>(payments->getItem(i));
    const std::string type = payment->PAYMENTTYPEID_Field().AsString();
    // "DEP" payments never count, and when a type is given only payments of that type count.
    if (type == "DEP" || (!optPaymentTypeId.empty() && type != optPaymentTypeId)) continue;
    total += payment->AMOUNTPAID_Field().AsFloat();
  }
  return total;
}

// ---- Lookups ----

TBoPWCUSTOMER* TBoPWORDER::getCustomer() {
  const std::string custId = CUSTID_Field().AsString();
  if (custId.empty()) return nullptr;
  // The customer is looked up under this order's alias.
  return TBoPWCUSTOMER::getInstance(custId, anfLoadFromDB, afNothing, BOAlias());
}

TBoPRSALESBRANCH* TBoPWORDER::getSellingLocation() {
  const std::string branchId = CREATIONBRANCHID_Field().AsString();
  if (branchId.empty()) return nullptr;
  return TBoPRSALESBRANCH::getInstance(branchId, anfLoadFromDB, afNothing);
}

TBOPWOrderDetail* TBoPWORDER::getFirstPositiveLine() {
  for (TBOPWOrderDetail* line : Lines()) {
    if (line->isEffective() && line->QTY_Field().AsInteger() > 0) return line;
  }
  return nullptr;
}

// Effectiveness is not tested: the first line with a positive quantity and that SKU wins, even one
// marked for deletion.
TBOPWOrderDetail* TBoPWORDER::FindPositiveLineForSku(const std::string& skuId) {
  for (TBOPWOrderDetail* line : Lines()) {
    if (line->QTY_Field().AsInteger() > 0 && line->SKUID_Field().AsString() == skuId) return line;
  }
  return nullptr;
}

TBOMap& TBoPWORDER::getActionsMap() {
  return FActionsMap.Load([&](TBOMap& actions) {
    // All PRACTION rows of this order, read from the "BO_PR" connection.
    actions.LoadBySQL("BO_PR", "select * from PRACTION where ORDERID = ?",
                      {ORDERID_Field().AsString()}, TBoPRACTION::StaticClassInfo(), true, true,
                      true, false, true);
  });
}

std::string TBoPWORDER::getCustomAttrValue(const std::string& name) {
  const std::string prefix = name + "=";
  for (const std::string& line : TextLines(CUSTOM_ATTR_Field().AsString())) {
    // The first line that starts with exactly "name=" wins: in "A=1\r\nB=2", name "B" gives "2".
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return "";
}

std::int32_t TBoPWORDER::prodcatKey() {
  for (TBOPWOrderDetail* line : Lines()) {
    // The first effective line with a non-zero key decides; 0 when there is none.
    if (line->isEffective() && line->PRODCATKEY_Field().AsInteger() != 0) {
      return line->PRODCATKEY_Field().AsInteger();
    }
  }
  return 0;
}

TBoPRCUSTRESS* TBoPWORDER::custRess() {
  const std::string ressId = RESSID_Field().AsString();
  if (ressId.empty()) return nullptr;
  return TBoPRCUSTRESS::getInstance(ressId, anfLoadFromDB, afNothing);
}

namespace {

/// Not to be deleted, not "D", with a quantity: the lines the repair lookups count.
bool Counts(TBOPWOrderDetail* line) {
  return !line->DeleteOnNextWriteToDb() && line->OPTYPE_Field().AsString() != "D" &&
         line->QTY_Field().AsInteger() != 0;
}

}  // namespace

TBoPWREPAIRHEADER* TBoPWORDER::getRepairHeader() {
  for (TBOPWOrderDetail* line : Lines()) {
    // Lines without a REPAIRHEADERID are skipped; a line whose repair order cannot be found lets
    // the search go on to the next line.
    if (!Counts(line) || line->REPAIRHEADERID_Field().AsString().empty()) continue;
    if (TBoPWREPAIRHEADER* repair = line->getRepairHeader()) return repair;
  }
  return nullptr;
}

TBOPWOrderDetail* TBoPWORDER::getFirstAssemblyOrAssemblyWithCompOD() {
  for (TBOPWOrderDetail* line : Lines()) {
    if (!Counts(line)) continue;
    TBoPRPRODUCT* product = line->getProduct(anfNilIfNotInDb);
    const std::string type = product != nullptr ? product->ASSEMBLYTYPE_Field().AsString() : "";
    // ASSEMBLYTYPE "A" and "C" both count; the first counted line in map order wins.
    if (type == "A" || type == "C") return line;
  }
  return nullptr;
}

TBoPWINVDELSLIP* TBoPWORDER::getUniqueActiveIDS() {
  TBoPWINVDELSLIP* found = nullptr;
  for (TBOPWOrderDetail* line : Lines()) {
    if (!line->isEffective() || line->INVDELID_Field().AsInteger() <= 0) continue;
    TBoPWINVDELSLIP* delivery = line->INVDELID_PWINVDELSLIP(anfNothing, afNothing);
    if (delivery == nullptr) continue;
    // Two effective lines linked to different delivery slips raise; lines with no INVDELID above
    // 0, or whose slip is not in memory, are skipped.
    if (found != nullptr && found != delivery) {
      throw EBOException(TranslateBOText(
          "The system expects only one active delivery header by transaction.",
          "Le système s'attend ici à ne rencontrer qu'une seule en-tête d'expédition active par "
          "transaction."));
    }
    found = delivery;
  }
  return found;
}

TBoPWINVDELSLIP* TBoPWORDER::FindFirstActiveIDSonCustShipTo(TBoPWADDR* address) {
  for (TBOPWOrderDetail* line : Lines()) {
    if (!line->isEffective() || line->INVDELID_Field().AsInteger() < 1) continue;
    TBoPWINVDELSLIP* delivery = line->INVDELID_PWINVDELSLIP(anfNothing, afNothing);
    if (delivery == nullptr) continue;
    // A null address returns the first active slip of any ship-to.
    if (address == nullptr ||
        delivery->SHIPTOADDRID_Field().AsString() == address->ADDRID_Field().AsString()) {
      return delivery;
    }
  }
  return nullptr;
}

TBoPRACTION* TBoPWORDER::getLastActiveActionNote() {
  return FLastActiveActionNote.getOrLookup([this] {
    TBoPRACTION* latest = nullptr;
    TBOMap& actions = getActionsMap();
    for (std::size_t i = 0; i < actions.count(); ++i) {
      auto* action = static_cast<TBoPRACTION*>(actions.getItem(i));
      // Actions of type group "C", "A" or "T" are left out; an action without a type always
      // counts.
      if (!action->ACTIONTYPEID_Field().AsString().empty()) {
        const std::string group =
            action->ACTIONTYPEID_PRACTIONTYPE(anfLoadFromDB, afNothing)->ACTGRP_Field().AsString();
        if (group == "C" || group == "A" || group == "T") continue;
      }
      // The latest StartDateTime wins; on a tie the action found first in the map stays.
      if (latest == nullptr || action->StartDateTime() > latest->StartDateTime()) latest = action;
    }
    return latest;
  });
}

void TBoPWORDER::ExtractAssemblyMaps(TBOMap* assemblyMap, TBOMap* inBagMap,
                                     TBOMap* specialOrderMap) {
  // With all three maps null nothing is done; otherwise every given map is emptied first, so it
  // stays empty when no assembly line or repair id is found.
  if (assemblyMap == nullptr && inBagMap == nullptr && specialOrderMap == nullptr) return;
  for (TBOMap* map : {assemblyMap, inBagMap, specialOrderMap}) {
    if (map != nullptr) map->Clear();
  }
  TBOPWOrderDetail* assembly = getFirstAssemblyOrAssemblyWithCompOD();
  if (assembly == nullptr) return;
  const std::string repairId = assembly->REPAIRHEADERID_Field().AsString();
  if (repairId.empty()) return;
  for (TBOPWOrderDetail* line : Lines()) {
    // Only counted lines sharing the first assembly line's repair order are gathered, never that
    // assembly line itself.
    if (line == assembly || !Counts(line) || line->REPAIRHEADERID_Field().AsString() != repairId) {
      continue;
    }
    if (assemblyMap != nullptr) assemblyMap->AddBO(line, false);
    const TSpecialLineType type = line->SpecialLineType();
    if (type == sltLayaway && inBagMap != nullptr) inBagMap->AddBO(line, false);
    if (type == sltSpecialOrder && specialOrderMap != nullptr) specialOrderMap->AddBO(line, false);
  }
}

bool TBoPWORDER::hasMixedSalesRep() {
  // Worked out on the first call and then kept in FHasMixedSalesRep.
  if (!FHasMixedSalesRep) {
    bool mixed = false;
    std::string first;
    for (TBOPWOrderDetail* line : Lines()) {
      if (!line->isEffective()) continue;
      const std::string names = line->getSalesRepShortNamesCsv("A");
      // Lines whose names are empty before any non-empty one are passed over: "", "AB", "AB" is
      // not mixed, while "AB", "" is mixed.
      if (first.empty()) {
        first = names;
      } else if (names != first) {
        mixed = true;
        break;
      }
    }
    FHasMixedSalesRep = mixed;
  }
  return *FHasMixedSalesRep;
}

void TBoPWORDER::TryToRebuildTempSalesRepsMapIfNecessary(bool force) {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  // When the repository freed one of the map's employees, the map is rebuilt from what it still
  // holds and always refilled from the lines; otherwise a filled map is kept unless forced.
  if (tempSalesRepsMap.MemberFreed()) {
    // A representative the repository freed comes back from the lines below; emptied and given
    // back the others, the map tells the next one freed.
    const std::vector<TBusinessObject*> held = Rows<TBusinessObject>(&tempSalesRepsMap);
    tempSalesRepsMap.Clear();
    for (TBusinessObject* employee : held) tempSalesRepsMap.AddBO(employee, true);
  } else if (tempSalesRepsMap.count() > 0 && !force) {
    return;
  }
  // Only the last effective line that has split rows decides, and only its shares above 0 are
  // added. A forced rebuild does not empty the map first.
  TBOPWOrderDetail* last = nullptr;
  for (TBOPWOrderDetail* line : Lines()) {
    if (line->isEffective() && line->PWODSPLITREP_Map()->count() > 0) last = line;
  }
  if (last == nullptr) return;
  TBOMap* split = last->PWODSPLITREP_Map();
  for (std::size_t i = 0; i < split->count(); ++i) {
    auto* row = static_cast<TBoPWODSPLITREP*>(split->getItem(i));
    if (row->PERCENTAGE_Field().AsFloat() <= 0) continue;
    tempSalesRepsMap.AddBO(
        TBoPREMPLOYEE::getInstance(row->EMPLOYEEID_Field().AsString(), anfLoadFromDB, afNothing),
        true);
  }
}

void TBoPWORDER::FillStringListWithVenuetizeCodes(std::vector<std::string>* list) {
  if (list == nullptr) return;
  list->clear();
  // Only the names (keys) of AdvantageCodesFromCouponCodesMap are listed; a null list is ignored.
  for (const auto& [name, value] : AdvantageCodesFromCouponCodesMap) list->push_back(name);
}

// ---- Changes ----

void TBoPWORDER::RemoveLine(TBOPWOrderDetail* aBOPWOrderDetail) {
  // The order must be open, and the line open and editable, or the removal raises; a null line is
  // ignored.
  if (aBOPWOrderDetail == nullptr) return;
  if (isClosed()) {
    throw EBOException(TranslateBOText("Could not remove a line on a closed transaction.",
                                       "Impossible de retirer une ligne sur une transaction "
                                       "facturée."));
  }
  if (aBOPWOrderDetail->isClosed()) {
    throw EBOException(TranslateBOText("Could not remove a line that has been invoiced.",
                                       "Impossible de retirer une ligne qui a été facturée."));
  }
  if (aBOPWOrderDetail->isReadOnly()) {
    throw EBOException(TranslateBOText("Could not remove a line that has is not editable.",
                                       "Impossible de retirer une ligne qui n'est pas éditable."));
  }
  // A warranty line is unlinked from its parent, and the parent's own link is cleared when it
  // pointed back at this warranty.
  if (aBOPWOrderDetail->isWarranty()) {
    if (TBOPWOrderDetail* parent = aBOPWOrderDetail->getParentOD()) {
      aBOPWOrderDetail->PARENTORDERDETAILID_Field().Clear();
      if (parent->PARENTORDERDETAILID_Field().AsString() ==
          aBOPWOrderDetail->ORDERDETAILID_Field().AsString()) {
        parent->PARENTORDERDETAILID_Field().Clear();
      }
    }
  }
  // The row stays in the order's map; a zero quantity makes it non-effective, so totals and state
  // tests skip it.
  aBOPWOrderDetail->QTY_Field().SetAsInteger(0);
  aBOPWOrderDetail->LOYALTYPOINTS_Field().SetAsFloat(0);
  aBOPWOrderDetail->REPAIRHEADERID_Field().Clear();
  aBOPWOrderDetail->RETURNOFODID_Field().Clear();
  aBOPWOrderDetail->CACAMNT_Field().Clear();
  aBOPWOrderDetail->CACAMNTPD_Field().Clear();
}

void TBoPWORDER::setInvoiceId(const std::string& aInvoiceId) {
  const bool noInvoice = IsNoInvoice(aInvoiceId);
  // On the first set the value is stored as given and then cleared when it means no invoice, so
  // the field becomes initialized either way.
  if (!INVOICEID_Field().isInitialized()) {
    INVOICEID_Field().SetAsString(aInvoiceId);
    if (noInvoice) INVOICEID_Field().Clear();
    return;
  }
  // A closed order keeps its invoice: the same id or a no-invoice value changes nothing, and
  // another id raises. For example, with INVOICEID "INV1", "NA" is ignored and "INV2" raises.
  if (isClosed()) {
    const std::string current = INVOICEID_Field().AsString();
    if (!noInvoice && aInvoiceId != current) {
      throw EBOException("Could not set order " + ORDERID_Field().AsString() + " to invoice " +
                         aInvoiceId + " since it is already assigned to invoice " + current);
    }
    return;
  }
  if (noInvoice) {
    INVOICEID_Field().Clear();
  } else {
    INVOICEID_Field().SetAsString(aInvoiceId);
  }
}

void TBoPWORDER::setCardId(const std::string& cardid) {
  // On a closed order neither the order nor its lines change, and the card is not added to
  // Advantages.
  if (isClosed()) return;
  CARDNUMBER_Field().SetAsString(cardid);
  // Every line takes the card, effective or not; an empty card clears it on each.
  for (TBOPWOrderDetail* line : Lines()) {
    if (cardid.empty()) {
      line->CARDID_Field().Clear();
    } else {
      line->CARDID_Field().SetAsString(cardid);
    }
  }
  // The card enters Advantages once, an empty card id included.
  if (std::find(Advantages.begin(), Advantages.end(), cardid) == Advantages.end()) {
    Advantages.push_back(cardid);
  }
}

void TBoPWORDER::setCustomAttrValue(const std::string& name, const std::string& value) {
  // An empty name is ignored; an empty value removes the first matching entry.
  if (name.empty()) return;
  std::vector<std::string> lines = TextLines(CUSTOM_ATTR_Field().AsString());
  const std::string prefix = name + "=";
  auto entry = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.compare(0, prefix.size(), prefix) == 0;
  });
  if (value.empty()) {
    if (entry != lines.end()) lines.erase(entry);
  } else if (entry != lines.end()) {
    *entry = prefix + value;
  } else {
    lines.push_back(prefix + value);
  }
  std::string text;
  // Each line, the last one too, ends in CRLF: "A=1\r\n" with B set to 2 becomes "A=1\r\nB=2\r\n".
  for (const std::string& line : lines) text += line + "\r\n";
  CUSTOM_ATTR_Field().SetAsString(text);
}

void TBoPWORDER::setProdcatKey(std::int32_t value) {
  if (isClosed()) return;
  for (TBOPWOrderDetail* line : Lines()) {
    // Only effective lines with a price list take the key; every other line has it cleared.
    if (line->isEffective() && !line->PRICELISTID_Field().AsString().empty()) {
      line->PRODCATKEY_Field().SetAsInteger(value);
    } else {
      line->PRODCATKEY_Field().Clear();
    }
  }
}

// Spreads the first effective line's key to all priced lines; when no line has one, they take 0.
void TBoPWORDER::DistributeProdCatKeysIfApplicable() { setProdcatKey(prodcatKey()); }

void TBoPWORDER::AddToOrderNoteIfNecessary(const std::string& msg) {
  std::string note = NOTE_Field().AsString();
  // An empty message, or one the note already contains, is not added again.
  if (msg.empty() || note.find(msg) != std::string::npos) return;
  // The separator is added only when the note already holds non-blank text.
  if (!Trim(note).empty()) note += "\r\n";
  NOTE_Field().SetAsString(note + msg);
}

void TBoPWORDER::ClearNAInvoice() {
  if (!INVOICEID_Field().isInitialized() || INVOICEID_Field().isNull()) return;
  const std::string invoiceId = INVOICEID_Field().AsString();
  // Only "N/A" and "NA" are cleared; an empty id is left as it is.
  if (invoiceId == "N/A" || invoiceId == "NA") INVOICEID_Field().Clear();
}

void TBoPWORDER::WriteToDB(TBOUpdateKind aBOUpdateKind, bool reloadAfterWrite,
                           bool raiseIfNothingToDo,
                           bool checkAndClipStringFieldsToMaxCapacityIfNecessary,
                           bool doOptLockCheck) {
  ClearNAInvoice();
  TBasePWORDER::WriteToDB(aBOUpdateKind, reloadAfterWrite, raiseIfNothingToDo,
                          checkAndClipStringFieldsToMaxCapacityIfNecessary, doOptLockCheck);
}

void TBoPWORDER::SetisReadOnly(bool wantedReadOnly) {
  // The base is set first, and the fields below are made writable afterwards, so they stay
  // editable on a read-only order.
  TBasePWORDER::SetisReadOnly(wantedReadOnly);
  // Maps not yet read stay unread.
  for (TBOMap* map :
       {PWORDERDETAIL_Map("", false, true, true), PWPAYMENT_Map("", false, true, true),
        PWINVDELSLIP_Map("", false, true, true)}) {
    if (map != nullptr) map->SetisReadOnly(wantedReadOnly);
  }
  OWNERSHIP_Field().SetIsReadOnly(false);
  EMAIL_Field().SetIsReadOnly(false);
  ACTIVECAMPAIGNSCSV_Field().SetIsReadOnly(false);
}

TOrderCompareResult TBoPWORDER::CompareVersion(TBoPWORDER* o) {
  // A closed version beats an open one, and two closed versions are equal. Between two open ones,
  // more payments, then more lines, mean more recent: 2 payments against 1 gives
  // crSelfIsMoreRecent. Equal counts give crUnknown.
  if (o == nullptr) return crUnknown;
  if (o->ORDERID_Field().AsString() != ORDERID_Field().AsString()) return crNotSameOrder;
  const bool selfClosed = isClosed();
  const bool otherClosed = o->isClosed();
  if (otherClosed && !selfClosed) return crParamIsMoreRecent;
  if (selfClosed && !otherClosed) return crSelfIsMoreRecent;
  if (selfClosed) return crEqual;
  const auto compare = [](std::size_t mine, std::size_t theirs) {
    return mine > theirs ? crSelfIsMoreRecent : crParamIsMoreRecent;
  };
  const std::size_t payments = PWPAYMENT_Map()->count();
  const std::size_t otherPayments = o->PWPAYMENT_Map()->count();
  if (payments != otherPayments) return compare(payments, otherPayments);
  const std::size_t lines = PWORDERDETAIL_Map()->count();
  const std::size_t otherLines = o->PWORDERDETAIL_Map()->count();
  if (lines != otherLines) return compare(lines, otherLines);
  return crUnknown;
}

bool TBoPWORDER::HasAnOptypeFlagInDB(const std::string& orderId, const std::string& aBoAlias) {
  // An empty alias falls back to the class's default alias.
  const std::string alias = aBoAlias.empty() ? StaticClassInfo().defaultBOAlias() : aBoAlias;
  for (const char* table : {"pworder", "pwinvoice", "pworderdetail", "pwrepairheader"}) {
    // Counts the order's rows with a non-empty OPTYPE in each table; the first table with any such
    // row returns true, and a missing result reads as "0".
    const std::string count =
        BoGetSqlValueStr(alias,
                         std::string("select count(*) from ") + table +
                             " where orderid = ? and ((optype is not null) and (optype <> ''))",
                         false, "0", {orderId});
    if (TrimStrToInt(count) > 0) return true;
  }
  return false;
}

}  // namespace kestrune
