/*
 * Gives an order line its business logic on top of its generated row fields: tests of what kind of
 * line it is, reached through its SKU, product, parent line, repair order and extended warranty;
 * lookups of related records; display values; and edits such as serial numbers, forced prices and
 * the sales-representative split. The SKU and product are cached in FSKU and FProduct, and most
 * kind tests go from getSKU to getProduct to a product predicate, so these tests read the
 * catalogue on first use. Split rows live in the PWODSPLITREP map; reused rows are revived as
 * inserts and IsLive skips rows marked for delete. The promotion-package helpers group lines
 * sharing CONTROLKEY1 and PROMOSEQ so that one line can show the package total.
 */
#include "tables/sales/order_lines.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "bo/bo_map.hpp"
#include "common/date_time.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_sql.hpp"
#include "tables/catalogue/pictures.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/catalogue/units.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/revived_row.hpp"
#include "tables/sales/order_tables.hpp"
#include "tables/sales/orders.hpp"
#include "tables/sales/row_helpers.hpp"
#include "tables/store/param_factory.hpp"
#include "tables/store/repair_orders.hpp"
#include "tables/store/staff.hpp"
#include "tables/store/warranties.hpp"

namespace kestrune {

std::string gRepairServiceSkuId;
std::string gTradeInSkuId;
// SKU ids that canBeShipped refuses; an entry left empty matches a line whose SKU id is empty.
std::array<std::string, 6> gNonShippableSkuIds;
// When the cached SKU has this id and SKUID differs from SCANSKU, getSKU looks the SKU up again
// instead of returning the cache.
std::string gSkuRecheckId;

namespace {

// One letter per special line type, in enum order from sltLayaway: the code at index i stands for
// sltLayaway + i, so "P" at index 2 reads back as sltLayaway + 2. Case matters in the lookup.
constexpr std::string_view kLineTypeCodes = "LOPSQHs";

// A split row counts only if it is not queued for delete and its operation marker is not "D";
// callers check the percentage themselves.
bool IsLive(TBoPWODSPLITREP* row) {
  return !row->DeleteOnNextWriteToDb() && row->OPTYPE_Field().AsString() != "D";
}

/// A split row back in use is sent again as a new row, like a tax that comes back.
void Revive(TBoPWODSPLITREP* row) { ReviveRow(*row, row->OPTYPE_Field(), "I"); }

std::string EmployeeName(TBoPREMPLOYEE* employee, const std::string& formatCode) {
  const std::string id = employee->EMPLOYEEID_Field().AsString();
  if (formatCode == "F") return employee->displayName();
  if (formatCode == "C") return employee->displayName() + " (" + id + ")";
  if (formatCode == "I") return id;
  if (formatCode == "B") {
    std::string name = employee->FIRSTNAME_Field().AsString();
    if (name.empty()) name = employee->LASTNAME_Field().AsString();
    return name + " (" + id + ")";
  }
  return employee->getFirstNameAndFirstDigitOfLastName();
}

}  // namespace

// ---- Kind and state ----

bool TBOPWOrderDetail::isEffective() {
  // A line is effective when it stays in the database and its quantity is nonzero; a negative
  // quantity still counts.
  return !DeleteOnNextWriteToDb() && OPTYPE_Field().AsString() != "D" &&
         QTY_Field().AsInteger() != 0;
}

// Closed when the line carries a real invoice id, or when its order is in the database and closed.
// "NA" and "N/A" count as no invoice, the same placeholders ClearNAInvoice removes before a write.
bool TBOPWOrderDetail::isClosed() {
  TBoPWORDER* order = ORDERID_PWORDER(anfNilIfNotInDb, afNothing);
  const std::string invoiceId = INVOICEID_Field().AsString();
  if (!invoiceId.empty() && invoiceId != "NA" && invoiceId != "N/A") return true;
  return order != nullptr && order->isClosed();
}

// Compares ids, not pointers; a line whose parent id equals its own id is not counted as a child
// of itself.
bool TBOPWOrderDetail::isChildOf(TBOPWOrderDetail* od) {
  if (od == nullptr) return false;
  const std::string parentId = PARENTORDERDETAILID_Field().AsString();
  return parentId == od->ORDERDETAILID_Field().AsString() &&
         parentId != ORDERDETAILID_Field().AsString();
}

// Returns true whenever CASHZID is empty; no other field is checked.
bool TBOPWOrderDetail::isPartiallyFetched() { return CASHZID_Field().AsString().empty(); }

TSpecialLineType TBOPWOrderDetail::SpecialLineType() {
  const std::string code = SPECIALLINETYPE_Field().AsString();
  // Only a one-letter code is looked up; empty, longer or unknown codes give sltNormal.
  const std::size_t position = code.size() == 1 ? kLineTypeCodes.find(code[0]) : code.npos;
  return position == code.npos ? sltNormal : static_cast<TSpecialLineType>(sltLayaway + position);
}

void TBOPWOrderDetail::setSpecialLineType(TSpecialLineType value) {
  // Normal and unknown are stored as an empty field; Clear is called only when the field holds
  // text.
  if (value == sltNormal || value == sltUnknown) {
    if (!SPECIALLINETYPE_Field().AsString().empty()) SPECIALLINETYPE_Field().Clear();
    return;
  }
  // Precondition: value lies in the seven types from sltLayaway on; any other value indexes
  // outside kLineTypeCodes.
  SPECIALLINETYPE_Field().SetAsString(std::string(1, kLineTypeCodes[value - sltLayaway]));
}

// FORCEDRULE -2 marks a forced price; isSplit tests -3 in the same field, so a line cannot be both
// through this field.
bool TBOPWOrderDetail::ForcedPrice() { return FORCEDRULE_Field().AsInteger() == -2; }

void TBOPWOrderDetail::setForcedPrice(bool value) {
  if (value) {
    FORCEDRULE_Field().SetAsInteger(-2);
  } else {
    FORCEDRULE_Field().Clear();
  }
  // Forcing or unforcing wipes every promotion rule key and resets the reimburse price to the
  // current sell price, so SELLPRICE must be set before this call, since its value is copied here.
  CONTROLKEY1_Field().Clear();
  CONTROLKEY2_Field().Clear();
  CONTROLKEY3_Field().Clear();
  CRULEKEY_Field().Clear();
  REIMBURSEPRICE_Field().SetAsFloat(SELLPRICE_Field().AsFloat());
  REIMBURSERULE_Field().Clear();
}

bool TBOPWOrderDetail::isSplit() {
  // tempJustSplitted makes a line count as split even when FORCEDRULE does not hold -3.
  return FORCEDRULE_Field().AsInteger() == -3 || tempJustSplitted;
}

bool TBOPWOrderDetail::isShippingChargeSKU() {
  // The empty check stops a line without SKU id from matching when no shipping-charge SKU id is
  // set.
  return !gShippingChargeSkuId.empty() && SKUID_Field().AsString() == gShippingChargeSkuId;
}

bool TBOPWOrderDetail::isWarranty() {
  // A line whose SKU is not in the database is not a warranty.
  TBoPRSKU* sku = getSKU(anfNilIfNotInDb);
  return sku != nullptr && sku->isWarrantySku();
}

// ---- Lookups ----

TBoPRSKU* TBOPWOrderDetail::getSKU(TActionIfNotFound actionIfNotFound) {
  if (TBoPRSKU* sku = FSKU.get()) {
    // The cached SKU is returned unless it is the recheck SKU and the scanned SKU differs from
    // SKUID; then it is fetched again by SKUID.
    const bool recheck = !gSkuRecheckId.empty() && sku->SKUID_Field().AsString() == gSkuRecheckId &&
                         SKUID_Field().AsString() != SCANSKU_Field().AsString();
    if (!recheck) return sku;
  }
  const std::string skuId = SKUID_Field().AsString();
  if (skuId.empty()) return nullptr;
  TBoPRSKU* sku = TBoPRSKU::getInstance(skuId, actionIfNotFound, afNothing);
  // A failed lookup leaves the previous cache in place and returns null.
  if (sku != nullptr) FSKU.set(sku);
  return sku;
}

TBoPRPRODUCT* TBOPWOrderDetail::getProduct(TActionIfNotFound actionIfNotFound) {
  // Unlike getSKU, a cached product is returned without any check.
  if (TBoPRPRODUCT* product = FProduct.get()) return product;
  // actionIfNotFound is passed to both lookups, so one argument decides how a missing SKU and a
  // missing product are handled.
  TBoPRSKU* sku = getSKU(actionIfNotFound);
  if (sku == nullptr) return nullptr;
  const std::string productId = sku->PRODUCTID_Field().AsString();
  if (productId.empty()) return nullptr;
  TBoPRPRODUCT* product = TBoPRPRODUCT::getInstance(productId, actionIfNotFound, afNothing);
  if (product != nullptr) FProduct.set(product);
  return product;
}

TBOPWOrderDetail* TBOPWOrderDetail::getParentOD() {
  const std::string parentId = PARENTORDERDETAILID_Field().AsString();
  if (parentId.empty()) return nullptr;
  // Looked up in this line's alias; returns null when the parent is not in the database.
  return TBOPWOrderDetail::getInstance(parentId, anfNilIfNotInDb, afNothing, BOAlias());
}

TBoPWNONLISTEDPROD* TBOPWOrderDetail::getNlpRecord() {
  // The non-listed product row is keyed by this line's own ORDERDETAILID.
  return FNLP.getOrLookup([this] {
    return TBoPWNONLISTEDPROD::getInstance(ORDERDETAILID_Field().AsString(), anfNothing, afNothing,
                                           BOAlias());
  });
}

TBoPWREPAIRHEADER* TBOPWOrderDetail::getRepairHeader() {
  // The empty check avoids a lookup on a line with no repair order.
  if (REPAIRHEADERID_Field().AsString().empty()) return nullptr;
  return REPAIRHEADERID_PWREPAIRHEADER(anfNilIfNotInDb, afNothing);
}

TBoPRSALESBRANCH* TBOPWOrderDetail::getSellingLocation() {
  const std::string branchId = CREATIONBRANCHID_Field().AsString();
  if (branchId.empty()) return nullptr;
  // A branch not yet in memory is loaded from the database.
  return TBoPRSALESBRANCH::getInstance(branchId, anfLoadFromDB, afNothing);
}

TBoPWRENTALDETAIL* TBOPWOrderDetail::getRentalDetail(TActionIfNotFound actionIfNotFound) {
  const std::string rentalId = RENTALDETAILID_Field().AsString();
  if (rentalId.empty()) return nullptr;
  return TBoPWRENTALDETAIL::getInstance(rentalId, actionIfNotFound, afNothing, BOAlias());
}

TBOPWOrderDetail* TBOPWOrderDetail::getLinkedClydeWarrantyParentOdIfApplicable() {
  // Returns the parent only when this line's product is eligible and the parent carries the global
  // warranty SKU id; otherwise null.
  if (!isEligibleForClydeWarranty()) return nullptr;
  TBOPWOrderDetail* parent = getParentOD();
  return parent != nullptr && parent->SKUID_Field().AsString() == gClydeWarrantySkuId ? parent
                                                                                      : nullptr;
}

TBoPWCUSTSHIPTO* TBOPWOrderDetail::getCustShipToFromIdsIfApplicable() {
  // A ship-to needs both the delivery slip and its SHIPTOADDRID; the slip's customer id and
  // address id form the key.
  TBoPWINVDELSLIP* delivery = INVDELID_PWINVDELSLIP(anfNothing, afNothing);
  if (delivery == nullptr || delivery->SHIPTOADDRID_Field().AsString().empty()) return nullptr;
  return TBoPWCUSTSHIPTO::getInstance(delivery->CUSTID_Field().AsString(),
                                      delivery->SHIPTOADDRID_Field().AsString(), anfNilIfNotInDb,
                                      afNothing, BOAlias());
}

// ---- Kinds through the product, the SKU and the repair order ----

namespace {

bool ProcessTypeIs(TBoPWREPAIRHEADER* repair, TRHProcessType type) {
  return repair != nullptr && repair->getProcessType() == type;
}

/// The line's product exists and passes the test.
bool ProductIs(TBOPWOrderDetail& line, bool (TBoPRPRODUCT::*test)()) {
  TBoPRPRODUCT* product = line.getProduct(anfNilIfNotInDb);
  return product != nullptr && (product->*test)();
}

// "C" in ASSEMBLYTYPE marks an assembly with components; isMasterC, isAssemblyWithCompSUBItem and
// getMasterC_OD_sn share this test.
bool IsAssemblyWithComponents(TBoPRPRODUCT* product) {
  return product != nullptr && product->ASSEMBLYTYPE_Field().AsString() == "C";
}

}  // namespace

bool TBOPWOrderDetail::isGiftCertificate() {
  return ProductIs(*this, &TBoPRPRODUCT::isGiftCertificate);
}

bool TBOPWOrderDetail::isKitMasterItem() { return ProductIs(*this, &TBoPRPRODUCT::isKit); }

bool TBOPWOrderDetail::isBomKitMasterItem() { return ProductIs(*this, &TBoPRPRODUCT::isBomKit); }

bool TBOPWOrderDetail::isEligibleForClydeWarranty() {
  return ProductIs(*this, &TBoPRPRODUCT::isEligibleForClydeWarranty);
}

bool TBOPWOrderDetail::isKitSubItem() {
  // A kit sub item is judged by its parent's product, not by its own.
  TBOPWOrderDetail* parent = getParentOD();
  return parent != nullptr && parent->isKitMasterItem();
}

bool TBOPWOrderDetail::isBomKitSubItem() {
  // Warranty lines under a BOM kit parent are not counted as its sub items.
  if (isWarranty()) return false;
  TBOPWOrderDetail* parent = getParentOD();
  return parent != nullptr && parent->isBomKitMasterItem();
}

bool TBOPWOrderDetail::isAssembly() { return ProcessTypeIs(getRepairHeader(), ptAssembly); }

bool TBOPWOrderDetail::isMetalPurchase() {
  return ProcessTypeIs(getRepairHeader(), ptTradeInMetal);
}

bool TBOPWOrderDetail::isAssociatedToAssemblyWithComp() {
  return ProcessTypeIs(getRepairHeader(), ptAssemblyWithComp);
}

bool TBOPWOrderDetail::isMasterC() { return IsAssemblyWithComponents(getProduct(anfNilIfNotInDb)); }

bool TBOPWOrderDetail::isAssemblyWithCompMasterItem(
    const TSetOfRHProcessType& matchProcessTypeSet) {
  TBoPWREPAIRHEADER* repair = getRepairHeader();
  // All three must hold: a repair order exists, its process type is in the given set, and this
  // line's own product is an assembly with components.
  return repair != nullptr && matchProcessTypeSet.count(repair->getProcessType()) != 0 &&
         isMasterC();
}

bool TBOPWOrderDetail::isPeriodicVisitPkg() {
  // A null WARRID means no warranty; the id is used as an integer key.
  if (WARRID_Field().isNull()) return false;
  TBoPRWARR* warranty =
      TBoPRWARR::getInstance(WARRID_Field().AsInteger(), anfNilIfNotInDb, afNothing);
  return warranty != nullptr && warranty->isPeriodicVisitPkg();
}

bool TBOPWOrderDetail::isAssemblyWithCompSUBItem() {
  // Three routes in order: a master is never its own sub item; the repair order's product is an
  // assembly with components; or the extended warranty points at such an assembly with a serial
  // number.
  if (isMasterC()) return false;
  if (TBoPWREPAIRHEADER* repair = getRepairHeader()) {
    const std::string productId = repair->PRODUCTID_Field().AsString();
    if (!productId.empty() && IsAssemblyWithComponents(TBoPRPRODUCT::getInstance(
                                  productId, anfNilIfNotInDb, afNothing))) {
      return true;
    }
  }
  return !getMasterC_OD_sn().empty();
}

bool TBOPWOrderDetail::isBinableSKU() {
  TBoPRSKU* sku = getSKU(anfNilIfNotInDb);
  return sku != nullptr && sku->isBinable();
}

bool TBOPWOrderDetail::isTaxRebateSku() {
  TBoPRSKU* sku = getSKU(anfNothing);
  // isTaxRebateSku is read as a member of the SKU, not called.
  return sku != nullptr && sku->isTaxRebateSku;
}

bool TBOPWOrderDetail::canBeShipped() {
  // Zero quantity, shipping charges, warranties and kit masters are ruled out before the line type
  // is read.
  if (QTY_Field().AsInteger() == 0 || isShippingChargeSKU() || isWarranty() || isKitMasterItem()) {
    return false;
  }
  const TSpecialLineType type = SpecialLineType();
  // An unset never-shipped id is empty, so a line without SKU is not shipped either.
  const std::string skuId = SKUID_Field().AsString();
  // Layaway and special-order lines are excluded by type; then the SKU id must be absent from
  // gNonShippableSkuIds.
  return type != sltLayaway && type != sltSpecialOrder &&
         std::find(gNonShippableSkuIds.begin(), gNonShippableSkuIds.end(), skuId) ==
             gNonShippableSkuIds.end();
}

bool TBOPWOrderDetail::IsEligibleForSubsidy(const std::string& ressid) {
  TBoPRPRODUCT* product = getProduct(anfNilIfNotInDb);
  if (product == nullptr) return false;
  std::string reason;
  const bool eligible = product->isEligibleForSubsidy(ressid, reason);
  // The product's reason is stored whether or not the line is eligible; an empty reason keeps the
  // previous message.
  if (!reason.empty()) tempSubsidyDetailMsg = reason;
  return eligible;
}

TBOPWOrderDetail* TBOPWOrderDetail::getMasterC_OD() {
  // Search order: this line itself; the line named by the extended warranty's ITEMODID when that
  // warranty has an item SKU; then the repair order's line when its serial matches this one's.
  // Each candidate must pass isMasterC.
  if (isMasterC()) return this;
  const std::string extWarrId = EXTWARRID_Field().AsString();
  if (!extWarrId.empty()) {
    TBoPWEXTWARR* extWarr =
        TBoPWEXTWARR::getInstance(extWarrId, anfNilIfNotInDb, afNothing, BOAlias());
    // Once the extended warranty names an item SKU, the repair-order route is not tried, even if
    // the item line turns out not to be a master.
    if (extWarr != nullptr && !extWarr->ITEMSKUID_Field().AsString().empty()) {
      TBOPWOrderDetail* item = TBOPWOrderDetail::getInstance(extWarr->ITEMODID_Field().AsString(),
                                                             anfNilIfNotInDb, afNothing, BOAlias());
      return item != nullptr && item->isMasterC() ? item : nullptr;
    }
  }
  if (REPAIRHEADERID_Field().AsString().empty()) return nullptr;
  TBoPWREPAIRHEADER* repair = REPAIRHEADERID_PWREPAIRHEADER(anfLoadFromDB, afNothing);
  const std::string serial = repair->SERIALNUM_Field().AsString();
  // An empty serial on the repair order ends the search with null.
  if (serial.empty()) return nullptr;
  auto* line = static_cast<TBOPWOrderDetail*>(repair->getOD());
  return line != nullptr && line->SERIALNUM_Field().AsString() == serial && line->isMasterC()
             ? line
             : nullptr;
}

// Returns the extended warranty's serial when that warranty has one and its item SKU belongs to an
// assembly with components; any missing link gives an empty string. isAssemblyWithCompSUBItem
// takes a non-empty result as proof of a sub item.
std::string TBOPWOrderDetail::getMasterC_OD_sn() {
  const std::string extWarrId = EXTWARRID_Field().AsString();
  if (extWarrId.empty()) return "";
  TBoPWEXTWARR* extWarr =
      TBoPWEXTWARR::getInstance(extWarrId, anfNilIfNotInDb, afNothing, BOAlias());
  if (extWarr == nullptr || extWarr->SERIALNUM_Field().AsString().empty()) return "";
  const std::string skuId = extWarr->ITEMSKUID_Field().AsString();
  TBoPRSKU* sku =
      skuId.empty() ? nullptr : TBoPRSKU::getInstance(skuId, anfNilIfNotInDb, afNothing);
  if (sku == nullptr || !IsAssemblyWithComponents(sku->getProduct())) return "";
  return extWarr->SERIALNUM_Field().AsString();
}

TBOMap& TBOPWOrderDetail::KitItemsHeterogeneousSkuOrSkuSerialMap() {
  // Lines whose product is not an assembly kit get an empty map. Without a serial the kit rows
  // come straight from the product; with a serial each kit row is joined to its serial-specific
  // component record.
  return FKitItems.Load([&](TBOMap& items) {
    TBoPRPRODUCT* product = getProduct(anfLoadFromDB);
    if (product != nullptr && product->isAssemblyKit()) {
      const std::string productId = product->PRODUCTID_Field().AsString();
      const std::string serial = SERIALNUM_Field().AsString();
      if (serial.empty()) {
        TBOMap* kit = product->PRKIT_Map();
        for (std::size_t i = 0; i < kit->count(); ++i) items.AddBO(kit->getItem(i), true);
      } else {
        // The first parameter is the serial for the join on prkitcserial, the second the kit
        // product id for the where clause; their order must follow the two question marks.
        auto sql = CreateBODataset(
            "BO_PR",
            "select k.productid masterproductid, p2.productid productid, k.skuid skuid, "
            "ks1.serialnum, k.qty, ks1.KITC_SERIALNUM from prkit k "
            "left join prproduct p on p.productid = k.productid "
            "left join prsku s1 on s1.skuid = k.skuid "
            "left join prproduct p2 on p2.productid = s1.productid "
            "left join prkitcserial ks1 on ks1.productid = k.productid and ks1.serialnum = ? "
            "and ks1.KITC_PRODUCTID = p2.productid "
            "where k.productid = ?",
            false, false);
        sql->Param(0) = serial;
        sql->Param(1) = productId;
        for (sql->ExecQuery(); !sql->Eof(); sql->Next()) {
          // Field 3 is ks1.serialnum, empty when the left join found no serial record for this
          // component.
          const std::string kitSerial = sql->Field(3).AsString();
          if (kitSerial.empty()) {
            // No serial record: the kit row is fetched or created empty and given the quantity
            // from the query.
            TBoPRKIT* kitRow = TBoPRKIT::getInstance(productId, sql->Field(2).AsString(),
                                                     anfCreateEmptyIfNotInDB, afNothing);
            kitRow->QTY_Field().SetAsInteger(sql->Field(4).AsInteger());
            items.AddBO(kitRow, true);
          } else {
            // Otherwise the serial component is keyed by kit product, kit serial, component
            // product (field 1) and component serial (field 5).
            items.AddBO(TBoPRKITCSERIAL::getInstance(productId, kitSerial, sql->Field(1).AsString(),
                                                     sql->Field(5).AsString(),
                                                     anfCreateEmptyIfNotInDB, afNothing),
                        true);
          }
        }
      }
    }
  });
}

TBOMap& TBOPWOrderDetail::PictureMap() {
  return FPictureMap.Load([&](TBOMap& pictures) {
    // Pictures are stored under the entity name "ORDERDETAIL" and this line's id.
    LoadEntityPictures(pictures, "ORDERDETAIL", ORDERDETAILID_Field().AsString());
  });
}

// ---- Values ----

std::string TBOPWOrderDetail::dim1() {
  TBoPRSKU* sku = getSKU(anfNilIfNotInDb);
  return sku != nullptr ? sku->dim1() : "";
}

std::string TBOPWOrderDetail::dispQty() {
  TBoPRPRODUCT* product = getProduct(anfNilIfNotInDb);
  // Without a product the raw quantity is shown; otherwise the storage quantity is described in
  // the display unit.
  if (product == nullptr) return QTY_Field().AsString();
  return TBoPRUNITOFMEASURE::getQtyDesc(QTY_Field().AsInteger(), product->storageUofM(),
                                        product->dispUofM(), anfNothing, true);
}

double TBOPWOrderDetail::dispUofMPrice(double storagevalue) {
  TBoPRPRODUCT* product = getProduct(anfNilIfNotInDb);
  if (product == nullptr) return storagevalue;
  // Converts a value per storage unit to the display unit; a zero factor leaves it unchanged. For
  // example, 2.50 with a factor of 12 gives 30.00.
  const double factor = TBoPRUNITOFMEASURE::getConversionFactor(product->dispUofM(),
                                                                product->storageUofM(), anfNothing);
  return SameFloat(factor, 0) ? storagevalue : storagevalue * factor;
}

double TBOPWOrderDetail::getApplicablePointsFactor() {
  // A nonzero tempPointsFactor overrides the product subclass's factor; a line without product
  // gives 0.
  if (tempPointsFactor != 0) return tempPointsFactor;
  TBoPRPRODUCT* product = getProduct(anfNilIfNotInDb);
  if (product == nullptr) return 0;
  return product->PCLASSID_PSUBCLASSID_PRPSUBCLASS(anfLoadFromDB, afNothing)
      ->POINTSFACTOR_Field()
      .AsFloat();
}

double TBOPWOrderDetail::getPosPriceAdjDols() {
  TBoPRSKU* sku = getSKU(anfNilIfNotInDb);
  // A line without SKU has no adjustment.
  return sku != nullptr ? sku->POSPRICEADJDOLS_Field().AsFloat() : 0;
}

std::string TBOPWOrderDetail::productAndSkuDesc() {
  TBoPRSKU* sku = getSKU(anfNilIfNotInDb);
  if (sku != nullptr) return sku->productAndSkuDesc();
  // Falls back to the SKU id and legacy description, trimmed so a missing part leaves no stray
  // space.
  return Trim(SKUID_Field().AsString() + " " + LEGACY_DESC_Field().AsString());
}

std::string TBOPWOrderDetail::productAndSkuDescSimple() {
  TBoPRSKU* sku = getSKU(anfNilIfNotInDb);
  if (sku != nullptr) return sku->prodAndSkuDescSimple();
  return Trim(SKUID_Field().AsString() + " " + LEGACY_DESC_Field().AsString());
}

std::string TBOPWOrderDetail::getStrValue(const std::string& valueName) {
  // Adds " - " and the repair order's description, or nothing when there is no repair order or the
  // description is empty.
  const auto repairSuffix = [this] {
    if (REPAIRHEADERID_Field().AsString().empty()) return std::string();
    const std::string desc =
        REPAIRHEADERID_PWREPAIRHEADER(anfLoadFromDB, afNothing)->DESC_1_Field().AsString();
    return desc.empty() ? desc : " - " + desc;
  };
  if (valueName == "VAL_OD_PROD_DESC") {
    TBoPRPRODUCT* product = getProduct(anfNilIfNotInDb);
    return product == nullptr ? "?" : product->CAPTION_1_Field().AsString() + repairSuffix();
  }
  if (valueName == "VAL_OD_SKU_DESC") {
    TBoPRPRODUCT* product = getProduct(anfNilIfNotInDb);
    if (product == nullptr) return "?";
    std::string text;
    // A product not marked "M" in BMKS with fewer than two SKUs is shown by its caption alone;
    // otherwise by the SKU's combined description, or by the suffix only when the SKU is missing.
    if (product->BMKS_Field().AsString() != "M" && product->PRSKU_Map()->count() < 2) {
      text = product->CAPTION_1_Field().AsString();
    } else if (TBoPRSKU* sku = getSKU(anfNilIfNotInDb)) {
      text = sku->productAndSkuDesc();
    }
    return text + repairSuffix();
  }
  if (valueName == "VAL_OD_PROD_CODE") {
    TBoPRPRODUCT* product = getProduct(anfNilIfNotInDb);
    return product == nullptr ? "?" : product->PRODUCTCODE_Field().AsString();
  }
  if (valueName == "VAL_OD_TEMP_RETURN_REASON") return tempReturnReason;
  if (valueName == "VAL_OD_TEMP_QTY_TO_RETURN") return std::to_string(tempQtyToReturn);
  // Other names go to the generated base class.
  return TBasePWORDERDETAIL::getStrValue(valueName);
}

// ---- Changes ----

void TBOPWOrderDetail::setSerialNum(const std::string& fullserialnum) {
  // SERIALNUM holds up to 20 characters; a longer number is kept whole in COMMENT and shortened
  // with an ellipsis in the field. A 25-character serial therefore lands in COMMENT after "S/N: "
  // and the field gets ShortenWithEllipsis at length 20.
  constexpr int kLimit = 20;
  if (fullserialnum.size() <= kLimit) {
    SERIALNUM_Field().SetAsString(fullserialnum);
    return;
  }
  std::string comment = COMMENT_Field().AsString();
  // The find keeps repeated calls from adding the same serial twice; existing comment text gets a
  // line break first.
  if (comment.find(fullserialnum) == std::string::npos) {
    if (!comment.empty()) comment += "\r\n";
    COMMENT_Field().SetAsString(comment + "S/N: " + fullserialnum);
  }
  SERIALNUM_Field().SetAsString(ShortenWithEllipsis(fullserialnum, kLimit));
}

void TBOPWOrderDetail::ClearNAInvoice() {
  // Nothing happens for a field never initialized or already null; an empty, "NA" or "N/A" id is
  // cleared so the database stores no placeholder.
  if (!INVOICEID_Field().isInitialized()) return;
  const std::string invoiceId = INVOICEID_Field().AsString();
  if (!INVOICEID_Field().isNull() &&
      (invoiceId.empty() || invoiceId == "NA" || invoiceId == "N/A")) {
    INVOICEID_Field().Clear();
  }
}

void TBOPWOrderDetail::WriteToDB(TBOUpdateKind aBOUpdateKind, bool reloadAfterWrite,
                                 bool raiseIfNothingToDo,
                                 bool checkAndClipStringFieldsToMaxCapacityIfNecessary,
                                 bool doOptLockCheck) {
  // Runs before the base write, so each write through this override stores placeholder invoice ids
  // as cleared.
  ClearNAInvoice();
  TBasePWORDERDETAIL::WriteToDB(aBOUpdateKind, reloadAfterWrite, raiseIfNothingToDo,
                                checkAndClipStringFieldsToMaxCapacityIfNecessary, doOptLockCheck);
}

void TBOPWOrderDetail::SetisReadOnly(bool wantedReadOnly) {
  TBasePWORDERDETAIL::SetisReadOnly(wantedReadOnly);
  // Maps not yet read stay unread.
  for (TBOMap* map :
       {PWORDERDETAILTAXES_Map("", false, true, true), PWNONLISTEDPROD_Map("", false, true, true),
        PWODSPLITREP_Map("", false, true, true), PWEXTWARR_Map("", false, true, true)}) {
    if (map != nullptr) map->SetisReadOnly(wantedReadOnly);
  }
  // The repair order follows the line's read-only state, but only when it is in the database.
  if (!REPAIRHEADERID_Field().AsString().empty()) {
    if (TBoPWREPAIRHEADER* repair = REPAIRHEADERID_PWREPAIRHEADER(anfNilIfNotInDb, afNothing)) {
      repair->SetisReadOnly(wantedReadOnly);
    }
  }
  // The price rules may still be applied to a read-only line.
  for (TBOField* field :
       {static_cast<TBOField*>(&FORCEDRULE_Field()),
        static_cast<TBOField*>(&REIMBURSEPRICE_Field()),
        static_cast<TBOField*>(&CONTROLKEY1_Field()), static_cast<TBOField*>(&CONTROLKEY2_Field()),
        static_cast<TBOField*>(&CONTROLKEY3_Field()), static_cast<TBOField*>(&CRULEKEY_Field()),
        static_cast<TBOField*>(&CHANGED_BY_Field())}) {
    // Unlocked after the base call, so these fields stay writable even when wantedReadOnly is
    // true; they are the fields setForcedPrice writes, plus CHANGED_BY.
    field->SetIsReadOnly(false);
  }
}

// ---- Sales-representative split ----

void TBOPWOrderDetail::AddSplitRow(const std::string& employeeId, double percentage) {
  // Reuses the stored row for this line and employee or creates it, then sets percentage, branch
  // and creation time before reviving it.
  TBoPWODSPLITREP* row = TBoPWODSPLITREP::getInstance(
      ORDERDETAILID_Field().AsString(), employeeId, anfCreateEmptyIfNotInDB, afNothing, BOAlias());
  row->PERCENTAGE_Field().SetAsFloat(percentage);
  row->BRANCHID_Field().SetAsString(CREATIONBRANCHID_Field().AsString());
  row->CDS__Field().SetAsDateTime(Now());
  Revive(row);
  PWODSPLITREP_Map()->AddBO(row, true);
}

void TBOPWOrderDetail::AddODSplitRepIfMissing() {
  const std::string salesRep = SALESREPEMPLID_Field().AsString();
  // Does nothing without a sales rep or when a live row already has a nonzero percentage;
  // otherwise the sales rep gets 100 percent.
  if (salesRep.empty()) return;
  TBOMap* split = PWODSPLITREP_Map();
  for (TBoPWODSPLITREP* row : Rows<TBoPWODSPLITREP>(split)) {
    if (IsLive(row) && !SameFloat(row->PERCENTAGE_Field().AsFloat(), 0)) return;
  }
  TWritableMap writable(*split);
  AddSplitRow(salesRep, 100);
}

void TBOPWOrderDetail::ReplicateSalesRepsFromOD(TBOPWOrderDetail* refOd) {
  // The sales rep is always copied; the split is copied only when PARAM_SPLIT_REP is "Y". Existing
  // rows are zeroed rather than removed, so readers that skip zero percentages ignore them.
  SALESREPEMPLID_Field().SetAsString(refOd->SALESREPEMPLID_Field().AsString());
  if (gPRParamFactory.getParamValue("PARAM_SPLIT_REP", "") != "Y") return;
  TBOMap* split = PWODSPLITREP_Map();
  for (TBoPWODSPLITREP* row : Rows<TBoPWODSPLITREP>(split)) row->PERCENTAGE_Field().SetAsFloat(0);

  const std::string history = refOd->tempSplitRepCsvFromHistoryLine;
  // Without a history CSV, the reference line's nonzero rows are copied field by field.
  if (history.empty()) {
    for (TBoPWODSPLITREP* source : Rows<TBoPWODSPLITREP>(refOd->PWODSPLITREP_Map())) {
      if (SameFloat(source->PERCENTAGE_Field().AsFloat(), 0)) continue;
      TBoPWODSPLITREP* row = TBoPWODSPLITREP::getInstance(
          ORDERDETAILID_Field().AsString(), source->EMPLOYEEID_Field().AsString(),
          anfCreateEmptyIfNotInDB, afNothing, BOAlias());
      // The values, not the marker: the stored row's own marker decides how it is sent.
      for (std::size_t i = 0; i < row->Fields().size(); ++i) {
        TBOField& target = row->Field(i);
        if (!target.isReadOnly() && &target != row->getOpTypeField()) {
          target.AssignFromBoField(source->Field(i));
        }
      }
      Revive(row);
      split->AddBO(row, true);
    }
    return;
  }
  // History entries are "employeeId=percentage" separated by commas. "E1=60,E2=25" adds rows of 60
  // and 25; entries without '=', with an empty id, a zero percentage or an unknown employee are
  // skipped.
  for (const std::string& entry : SplitByDelimiters(history, ",")) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string employeeId = entry.substr(0, equals);
    const double percentage = FlexStrToFloat(entry.substr(equals + 1));
    if (percentage == 0 ||
        TBoPREMPLOYEE::getInstance(employeeId, anfNilIfNotInDb, afNothing) == nullptr) {
      continue;
    }
    AddSplitRow(employeeId, percentage);
  }
  const std::string restEmployeeId = gPRParamFactory.getParamValue("RETURN_EMPL_WHEN_INVALID", "");
  if (restEmployeeId.empty() ||
      TBoPREMPLOYEE::getInstance(restEmployeeId, anfNilIfNotInDb, afNothing) == nullptr) {
    return;
  }
  // The remainder goes to the RETURN_EMPL_WHEN_INVALID employee. Zeroed rows add nothing, so with
  // the example above rest is 100 - 85 = 15; a sum above 100 clamps to 0 and adds no row.
  double rest = 100;
  for (TBoPWODSPLITREP* row : Rows<TBoPWODSPLITREP>(split)) {
    rest -= row->PERCENTAGE_Field().AsFloat();
  }
  if (rest < 0) rest = 0;
  // The small margins keep a remainder left by rounding from becoming a row.
  if (rest > 0.0001 && rest < 100.001) AddSplitRow(restEmployeeId, rest);
}

std::string TBOPWOrderDetail::getSalesRepShortNamesCsv(const std::string& formatCode) {
  // The trailing arguments fetch the map only if already read; a null map falls through to the
  // line's own sales rep.
  TBOMap* split = PWODSPLITREP_Map("", false, true, true);
  // Read before, a split that lost a row the repository freed is read again.
  if (split != nullptr && split->MemberFreed()) split = PWODSPLITREP_Map();
  // Names come from live rows above 0.0001 percent, joined with ", ", skipping unknown employees.
  // A split whose rows are all dead or zero gives an empty string, not the sales rep.
  if (split != nullptr && split->count() > 0) {
    std::string names;
    for (TBoPWODSPLITREP* row : Rows<TBoPWODSPLITREP>(split)) {
      if (!IsLive(row) || row->PERCENTAGE_Field().AsFloat() <= 0.0001) continue;
      TBoPREMPLOYEE* employee = TBoPREMPLOYEE::getInstance(row->EMPLOYEEID_Field().AsString(),
                                                           anfNilIfNotInDb, afNothing);
      if (employee == nullptr) continue;
      if (!names.empty()) names += ", ";
      names += EmployeeName(employee, formatCode);
    }
    return names;
  }
  const std::string salesRep = SALESREPEMPLID_Field().AsString();
  TBoPREMPLOYEE* employee =
      salesRep.empty() ? nullptr : TBoPREMPLOYEE::getInstance(salesRep, anfNilIfNotInDb, afNothing);
  return employee != nullptr ? EmployeeName(employee, formatCode) : "";
}

std::string TBOPWOrderDetail::getAdvantageCode() {
  if (!isEffective()) return "";
  // Takes the text between HASADVANTAGE(' and the next quote in the upper-cased rule script, so
  // hasAdvantage('gold') gives "GOLD"; without a closing quote the rest of the script is taken.
  // Zero keys and unknown rules are skipped.
  static constexpr std::string_view kMarker = "HASADVANTAGE('";
  std::string code;
  // A later find wins: CONTROLKEY2 over CONTROLKEY1 over CONTROLKEY3.
  for (TBOIntegerField* key : {&CONTROLKEY3_Field(), &CONTROLKEY1_Field(), &CONTROLKEY2_Field()}) {
    if (key->AsInteger() == 0) continue;
    TBoPRPROMORULE* rule =
        TBoPRPROMORULE::getInstance(key->AsInteger(), anfNilIfNotInDb, afNothing);
    if (rule == nullptr) continue;
    const std::string script = UpperCase(rule->RULESCRIPT_Field().AsString());
    const std::size_t start = script.find(kMarker);
    if (start == std::string::npos) continue;
    const std::size_t from = start + kMarker.size();
    code = script.substr(from, script.find('\'', from) - from);
  }
  return code;
}

// ---- Promotion package display price ----

bool TBOPWOrderDetail::isAffectedByPromoPkgPriceNextRuleSeqToDisplay_100_0() {
  // True for an effective, unforced line whose first rule script mentions both NEXTRULESEQ and
  // PKGPRICE, in any case.
  if (CONTROLKEY1_Field().isNull() || ForcedPrice() || !isEffective()) return false;
  TBoPRPROMORULE* rule =
      TBoPRPROMORULE::getInstance(CONTROLKEY1_Field().AsInteger(), anfNothing, afNothing);
  if (rule == nullptr) return false;
  const std::string script = UpperCase(rule->RULESCRIPT_Field().AsString());
  return script.find("NEXTRULESEQ") != std::string::npos &&
         script.find("PKGPRICE") != std::string::npos;
}

void TBOPWOrderDetail::FillOdMapWithAllOdsOfSamePromoSeqGroup(TBOMap* srcOdMap,
                                                              TBOMap* odMapToFill) {
  // Collects effective lines with a non-negative price, the same quantity sign as this line, the
  // same CONTROLKEY1 and the same PROMOSEQ. The target is cleared only after the guard passes.
  if (srcOdMap == nullptr || odMapToFill == nullptr || CONTROLKEY1_Field().isNull() ||
      ForcedPrice()) {
    return;
  }
  odMapToFill->Clear();
  const bool positive = QTY_Field().AsInteger() >= 0;
  for (TBOPWOrderDetail* line : Rows<TBOPWOrderDetail>(srcOdMap)) {
    const std::int32_t qty = line->QTY_Field().AsInteger();
    if (line->isEffective() && line->SELLPRICE_Field().AsFloat() >= 0 &&
        (positive ? qty > 0 : qty < 0) &&
        line->CONTROLKEY1_Field().AsString() == CONTROLKEY1_Field().AsString() &&
        line->PROMOSEQ_Field().AsInteger() == PROMOSEQ_Field().AsInteger()) {
      odMapToFill->AddBO(line, true);
    }
  }
}

double TBOPWOrderDetail::getDisplaySellPriceValue(TBOMap* srcOdMap) {
  const double sellPrice = SELLPRICE_Field().AsFloat();
  if (!isAffectedByPromoPkgPriceNextRuleSeqToDisplay_100_0()) return sellPrice;
  TBOMap group(false, true);
  FillOdMapWithAllOdsOfSamePromoSeqGroup(srcOdMap, &group);
  // A group of at most one keeps the line's own price. A line absent from srcOdMap can never be
  // the dearest, so in a larger group it shows 0.
  if (group.count() <= 1) return sellPrice;
  TBOPWOrderDetail* dearest = nullptr;
  double total = 0;
  for (TBOPWOrderDetail* line : Rows<TBOPWOrderDetail>(&group)) {
    const double price = line->SELLPRICE_Field().AsFloat();
    total += std::abs(line->QTY_Field().AsInteger() * price);
    if (dearest == nullptr || std::abs(price) > std::abs(dearest->SELLPRICE_Field().AsFloat())) {
      dearest = line;
    }
  }
  return dearest == this ? total : 0;
}

bool TBOPWOrderDetail::isSamePromoSeqSubGroupForReturns(TBOPWOrderDetail* od) {
  // A matching CONTROLKEY1 is required; then a package rule groups the lines regardless of
  // PROMOSEQ, and otherwise PROMOSEQ must match.
  if (od == nullptr || CONTROLKEY1_Field().isNull() ||
      CONTROLKEY1_Field().AsString() != od->CONTROLKEY1_Field().AsString()) {
    return false;
  }
  return isAffectedByPromoPkgPriceNextRuleSeqToDisplay_100_0() ||
         PROMOSEQ_Field().AsInteger() == od->PROMOSEQ_Field().AsInteger();
}

}  // namespace kestrune
