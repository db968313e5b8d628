/*
 * Answers questions about one repair line from its own fields: effective, repair code, kept apart,
 * enclosed. It also reaches the line's repair order, SKU, product and bin, and fills its billing
 * SKUs. The repair order and the bin are held in cache references: the repair once found, the bin
 * while BINID stays the same. SetPartAndLaborSku reads the repair code, the repair order's
 * warranty chain and its repair type, then fills PART_SKU, LABOR_SKU and SKUID in memory only.
 */
#include "tables/store/repair_lines.hpp"

#include <stdexcept>

#include "tables/catalogue/product.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/store/repair_orders.hpp"

namespace kestrune {

// Delete only zeroes the quantities, so a deleted line fails here through QORDERED 0 as well as
// through OPTYPE "D" or a pending delete.
bool TBoPWREPAIRDETAIL::isEffective() {
  return QORDERED_Field().AsInteger() != 0 && OPTYPE_Field().AsString() != "D" &&
         !DeleteOnNextWriteToDb();
}

bool TBoPWREPAIRDETAIL::isRepairCode() { return !REPAIRCODE_Field().AsString().empty(); }

bool TBoPWREPAIRDETAIL::isToExtractAsODatFinalizationTime() {
  return !SKUID_Field().AsString().empty() && MERGEINREPAIR_Field().AsString() == "N" &&
         REPAIRCODE_Field().AsString().empty() && QORDERED_Field().AsInteger() != 0;
}

// Unlike isToExtractAsODatFinalizationTime, a negative quantity does not count here: QORDERED must
// be above 0.
bool TBoPWREPAIRDETAIL::isEnclosed(const std::string& branchid) {
  return REPAIRCODE_Field().AsString().empty() && QORDERED_Field().AsInteger() > 0 &&
         DEBITBRANCH_Field().AsString() == branchid;
}

void TBoPWREPAIRDETAIL::Delete() {
  QORDERED_Field().SetAsInteger(0);
  QSHIPPED_Field().SetAsInteger(0);
}

TBoPWREPAIRHEADER* TBoPWREPAIRDETAIL::getRepair() {
  if (TBoPWREPAIRHEADER* repair = FRepair.get()) return repair;
  if (REPAIRHEADERID_Field().AsString().empty()) return nullptr;
  // anfNothing looks only in memory, so a repair order not yet loaded gives null.
  TBoPWREPAIRHEADER* repair = REPAIRHEADERID_PWREPAIRHEADER(anfNothing, afNothing);
  // A repair order not found is asked for again next time.
  if (repair != nullptr) FRepair.set(repair);
  return repair;
}

TBoPRSKU* TBoPWREPAIRDETAIL::getSKU() {
  const std::string skuId = SKUID_Field().AsString();
  return skuId.empty() ? nullptr : TBoPRSKU::getInstance(skuId, anfNilIfNotInDb, afNothing);
}

TBoPRPRODUCT* TBoPWREPAIRDETAIL::getProduct() {
  TBoPRSKU* sku = getSKU();
  return sku != nullptr ? sku->getProduct() : nullptr;
}

std::string TBoPWREPAIRDETAIL::getStrValue(const std::string& valueName) {
  if (valueName != "VAL_RD_PROD_AND_SKU_DESC_1") return TBasePWREPAIRDETAIL::getStrValue(valueName);
  TBoPRSKU* sku = getSKU();
  const std::string text = sku != nullptr ? sku->productAndSkuDesc() : "";
  // The line's own id is shown when there is no SKU or its description is empty.
  return text.empty() ? REPAIRDETID_Field().AsString() : text;
}

TBOPRBin* TBoPWREPAIRDETAIL::getBin() {
  const std::string binId = BINID_Field().AsString();
  if (binId.empty()) {
    // An empty BINID also drops the cached bin, so a BINID set later never meets an earlier bin.
    FBin.set(nullptr);
    return nullptr;
  }
  // The cached bin is reused only while it still has the same BINID. A changed BINID loads the new
  // bin from the "BO_PR" alias.
  if (TBOPRBin* bin = FBin.get(); bin != nullptr && bin->BINID_Field().AsString() == binId) {
    return bin;
  }
  auto* bin = static_cast<TBOPRBin*>(LoadBySQL("BO_PR", "select * from PRBIN where binid = ?",
                                               {binId}, TBOPRBin::StaticClassInfo(), false, true,
                                               true, false, true));
  FBin.set(bin);
  return bin;
}

void TBoPWREPAIRDETAIL::SetPartAndLaborSku() {
  // With a repair code, SKUID is cleared so it is derived again below. A line without one keeps
  // its SKUID unless that is empty.
  const std::string repairCodeId = REPAIRCODE_Field().AsString();
  TBoPRREPAIRCODE* repairCode = nullptr;
  if (!repairCodeId.empty()) {
    repairCode = TBoPRREPAIRCODE::getInstance(repairCodeId, anfNilIfNotInDb, afNothing);
    SKUID_Field().Clear();
  }
  PART_SKU_Field().Clear();
  LABOR_SKU_Field().Clear();
  TBoPWREPAIRHEADER* repair = REPAIRHEADERID_PWREPAIRHEADER(anfLoadFromDB, afNothing);
  // A null repair order stops the method with PART_SKU and LABOR_SKU already cleared.
  if (repair == nullptr)
    throw std::runtime_error("Repair line " + BOKey() + " has no repair order.");

  const auto warrantyBillSku = [](std::int32_t warrId) {
    return TBoPRWARR::getInstance(warrId, anfLoadFromDB, afNothing)->BILLASSKUID_Field().AsString();
  };
  const bool covered = COVEREDBYWARRANTY_Field().AsString() == "Y";
  // warrantyId keys the bill-family lookup: the extended warranty's WARRID when covered with one,
  // 0 when covered without, -1 when not covered. warrantySku falls back to PRWARR row 0's bill SKU
  // when the warranty's own is empty.
  std::int32_t warrantyId = -1;
  std::string warrantySku;
  if (covered && !repair->EXTWARRID_Field().AsString().empty()) {
    TBoPWEXTWARR* extWarranty =
        TBoPWEXTWARR::getInstance(repair->EXTWARRID_Field().AsString(), anfLoadFromDB, afNothing);
    TBoPRWARR* warranty =
        TBoPRWARR::getInstance(extWarranty->WARRID_Field().AsInteger(), anfLoadFromDB, afNothing);
    warrantyId = warranty->WARRID_Field().AsInteger();
    warrantySku = warranty->BILLASSKUID_Field().AsString();
    if (warrantySku.empty()) warrantySku = warrantyBillSku(0);
  } else if (covered) {
    warrantyId = 0;
    warrantySku = warrantyBillSku(0);
  } else {
    warrantySku = warrantyBillSku(-1);
  }
  const std::string repairTypeSku =
      TBoPRREPAIRTYPE::getInstance(repair->REPAIRTYPE_Field().AsString(), anfLoadFromDB, afNothing)
          ->BILLASSKUID_Field()
          .AsString();
  const auto bothEmpty = [&] {
    return PART_SKU_Field().AsString().empty() && LABOR_SKU_Field().AsString().empty();
  };
  const auto setBoth = [&](const std::string& sku) {
    PART_SKU_Field().SetAsString(sku);
    LABOR_SKU_Field().SetAsString(sku);
  };

  const TRHProcessType processType = repair->getProcessType();
  // Assembly and trade-in orders are not billed. Their lines keep PART_SKU and LABOR_SKU empty,
  // skip the errors below, and get a value only in SKUID.
  const bool billed = processType != ptAssembly && processType != ptTradeinKnownProduct &&
                      processType != ptTradeInForeignProduct && processType != ptTradeInMetal;
  if (billed && repairCode != nullptr) {
    const std::string family = repairCode->BILLFAMILYID_Field().AsString();
    if (!family.empty()) {
      TBoPRWARRBILLFAM* billing =
          TBoPRWARRBILLFAM::getInstance(warrantyId, family, anfNilIfNotInDb, afNothing);
      const bool unusable = billing == nullptr || (billing->PART_SKU_Field().AsString().empty() &&
                                                   billing->LABOR_SKU_Field().AsString().empty());
      // Falls back to warranty 0's bill family only for a real warranty id whose row is missing or
      // has both SKUs empty. Example: warranty 12 and family "F" without a row: row (0, "F") is
      // used.
      if (warrantyId != 0 && warrantyId != -1 && unusable) {
        billing = TBoPRWARRBILLFAM::getInstance(0, family, anfNilIfNotInDb, afNothing);
      }
      if (billing != nullptr) {
        PART_SKU_Field().SetAsString(billing->PART_SKU_Field().AsString());
        LABOR_SKU_Field().SetAsString(billing->LABOR_SKU_Field().AsString());
      }
    }
    // A repair code without a usable bill family gets, for both part and labour, the warranty's
    // bill SKU when covered, else the repair type's.
    if (bothEmpty()) {
      if (covered && warrantySku.empty()) {
        throw std::runtime_error(
            "Could not determine bill sku for repair code under warranty. Please revise warranty "
            "bill as sku and bill families of repaircodes.");
      }
      setBoth(covered ? warrantySku : repairTypeSku);
    }
  } else if (billed) {
    setBoth(covered ? warrantySku : repairTypeSku);
  }
  if (billed && bothEmpty()) {
    throw std::runtime_error(
        "Could not determine part/labor SKU for billing purposes. Please revise billing sku "
        "configuration.");
  }
  // Empty texts become null columns.
  if (PART_SKU_Field().AsString().empty()) PART_SKU_Field().Clear();
  if (LABOR_SKU_Field().AsString().empty()) LABOR_SKU_Field().Clear();

  // SKUID fallbacks, in order: the labour SKU (repair code lines only), the part SKU, the repair
  // code's SKUID, then the repair type's bill SKU. Example: a repair code billed as part "P1" and
  // labour "L1" gets SKUID "L1".
  if (SKUID_Field().AsString().empty() && !repairCodeId.empty() &&
      !LABOR_SKU_Field().AsString().empty()) {
    SKUID_Field().SetAsString(LABOR_SKU_Field().AsString());
  }
  if (SKUID_Field().AsString().empty()) SKUID_Field().SetAsString(PART_SKU_Field().AsString());
  if (SKUID_Field().AsString().empty() && repairCode != nullptr) {
    SKUID_Field().SetAsString(repairCode->SKUID_Field().AsString());
  }
  if (SKUID_Field().AsString().empty()) SKUID_Field().SetAsString(repairTypeSku);
}

}  // namespace kestrune
