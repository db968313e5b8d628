/*
 * Derives a repair order's kind, state and totals from its fields, its repair type and its lines.
 * It also ties the order to its customer, supplier, order line, characteristic values, pictures
 * and critical-path steps. getProcessType reads the repair type's REPAIRSEGMENT and the product
 * ids, and its result decides which order line stands for the repair, which orders need
 * characteristic checks and, in the repair lines, which are billed. The totals pass every
 * effective line through SumLines with an amount for each line. Before the base write, an empty
 * serial number becomes "NA".
 */
#include "tables/store/repair_orders.hpp"

#include <stdexcept>

#include "bo/language_utils.hpp"
#include "common/format_settings.hpp"
#include "common/utils.hpp"
#include "tables/catalogue/pictures.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/for_each_bo.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/rules_text.hpp"
#include "tables/sales/customers.hpp"
#include "tables/sales/order_lines.hpp"
#include "tables/sales/order_tables.hpp"
#include "tables/store/repair_lines.hpp"

namespace kestrune {

namespace {

/// A date-time counts as set above this day number.
constexpr double kDateSet = 0.001;

}  // namespace

// ---- Kind and state --------------------------------------------------------------------------

TRHProcessType TBoPWREPAIRHEADER::getProcessType() {
  std::string segment;
  if (!REPAIRTYPE_Field().AsString().empty()) {
    // anfLoadFromDB: a repair type not in the repository is read from the database.
    segment = getRepairType(anfLoadFromDB)->REPAIRSEGMENT_Field().AsString();
  }
  const bool knownProduct = !PRODUCTID_Field().AsString().empty();
  // The checks run in this order, so a FINALPRODUCTID makes any order an assembly whatever its
  // segment: segment "S" with a final product gives ptAssembly. Both "T" and "t" mean a trade-in.
  // An empty or unlisted segment means a repair of a known or foreign product, decided by
  // PRODUCTID.
  if (segment == "P" || !FINALPRODUCTID_Field().AsString().empty()) return ptAssembly;
  if (segment == "C") return ptAssemblyWithComp;
  if (segment == "M") return ptTradeInMetal;
  if (segment == "T" || segment == "t") {
    return knownProduct ? ptTradeinKnownProduct : ptTradeInForeignProduct;
  }
  if (segment == "U") return ptTradeUp;
  if (segment == "S") return ptServiceRequest;
  return knownProduct ? ptRepairKnownProduct : ptRepairForeignProduct;
}

TBoPRREPAIRTYPE* TBoPWREPAIRHEADER::getRepairType(TActionIfNotFound anf) {
  const std::string repairType = REPAIRTYPE_Field().AsString();
  return repairType.empty() ? nullptr : TBoPRREPAIRTYPE::getInstance(repairType, anf, afNothing);
}

TBoPRSUPPLIER* TBoPWREPAIRHEADER::getSupplier() {
  const std::string supplier = REPSUPPID_Field().AsString();
  return supplier.empty() ? nullptr
                          : TBoPRSUPPLIER::getInstance(supplier, anfLoadFromDB, afNothing);
}

std::string TBoPWREPAIRHEADER::getCustName(TActionIfNotFound anf) {
  std::string name;
  if (!CUSTID_Field().AsString().empty()) {
    if (TBoPWCUSTOMER* customer = CUSTID_PWCUSTOMER(anf, afNothing)) {
      name = customer->displayName();
    }
  }
  // Without a customer name, the temporary first and last names are trimmed and joined. The outer
  // Trim removes the space when one part is empty: "" and " Lee " give "Lee".
  if (name.empty() && !(custFirstName + custLastName).empty()) {
    name = Trim(Trim(custFirstName) + " " + Trim(custLastName));
  }
  return name;
}

void TBoPWREPAIRHEADER::InitPhoneAndEmailFromCustomerIfApplicable() {
  if (CUSTID_Field().AsString().empty()) return;
  TBoPWCUSTOMER* customer = CUSTID_PWCUSTOMER(anfNilIfNotInDb, afNothing);
  if (customer == nullptr) return;
  const std::string email = customer->primaryEmailAddr();
  // An e-mail or phone already set is never overwritten; only empty fields take the customer's.
  if (!email.empty() && EMAIL_Field().AsString().empty()) EMAIL_Field().SetAsString(email);
  const std::string phone = customer->getFormattedPrimaryPhoneNumber();
  if (!phone.empty() && PHONENUM_Field().AsString().empty()) PHONENUM_Field().SetAsString(phone);
}

bool TBoPWREPAIRHEADER::isCancelled() { return COMPLETED_Field().AsString() == "C"; }

bool TBoPWREPAIRHEADER::isCompleted() {
  const std::string completed = COMPLETED_Field().AsString();
  return completed == "Y" || completed == "R";
}

bool TBoPWREPAIRHEADER::canFinalizeAtPosWithoutCompletion() {
  // The repair type's flag is read (a missing row raises) but does not allow it here.
  if (TBoPRREPAIRTYPE* repairType = getRepairType(anfLoadFromDB)) {
    repairType->POS_FIN_WITHOUT_COMP_Field().AsString();
  }
  return false;
}

bool TBoPWREPAIRHEADER::isCompletedOrCanFinalizeAtPosWithoutCompletion() {
  return isCompleted() || canFinalizeAtPosWithoutCompletion();
}

// Counts UTF-8 characters, so an invoice id of three characters or fewer, such as "0", counts as
// not invoiced.
bool TBoPWREPAIRHEADER::isInvoiced() { return Utf8Length(INVOICEID_Field().AsString()) > 3; }

bool TBoPWREPAIRHEADER::isEditableAtPos() { return false; }

// Out needs a set out date (above 0.0001) strictly later than the in date. isInFrom3rdPartyService
// counts equal dates as in, so with the same time on both manifests only "in" holds.
bool TBoPWREPAIRHEADER::isOutFor3rdPartyService() {
  return !OUTMANIFESTID_Field().AsString().empty() && tempOutManifestDateTime.Value > 0.0001 &&
         tempOutManifestDateTime > tempInManifestDateTime;
}

bool TBoPWREPAIRHEADER::isInFrom3rdPartyService() {
  return !INMANIFESTID_Field().AsString().empty() &&
         !(tempInManifestDateTime < tempOutManifestDateTime);
}

TDateTime TBoPWREPAIRHEADER::getPromisedDateFallBackCds() {
  // PROMISEDDATE, then CDS_, then Date(); a value at or below kDateSet counts as not set.
  if (PROMISEDDATE_Field().AsDateTime().Value > kDateSet) return PROMISEDDATE_Field().AsDateTime();
  if (CDS__Field().AsDateTime().Value > kDateSet) return CDS__Field().AsDateTime();
  return Date();
}

double TBoPWREPAIRHEADER::getReplValue() { return REPLVALUE_Field().AsFloat(); }

// ---- Totals ----------------------------------------------------------------------------------

template <typename TAdd>
double TBoPWREPAIRHEADER::SumLines(bool includeNonMerge, TAdd&& add) {
  double total = 0;
  ForEach<TBoPWREPAIRDETAIL>(PWREPAIRDETAIL_Map(), [&](TBoPWREPAIRDETAIL* line) {
    // Lines that are not effective never count. Lines kept apart from the repair count only with
    // includeNonMerge.
    if (!line->isEffective()) return;
    if (line->isToExtractAsODatFinalizationTime() && !includeNonMerge) return;
    total += add(*line);
  });
  return total;
}

double TBoPWREPAIRHEADER::getTotalSellPrice(bool includeNonMerge, bool includeOrigFromPrevPurch) {
  return SumLines(includeNonMerge, [&](TBoPWREPAIRDETAIL& line) {
    // A line from a previous purchase (ORIGODID set) adds 0 unless includeOrigFromPrevPurch.
    if (!line.ORIGODID_Field().AsString().empty() && !includeOrigFromPrevPurch) return 0.0;
    return line.QORDERED_Field().AsInteger() * line.SELLPRICE_Field().AsFloat();
  });
}

double TBoPWREPAIRHEADER::getTotalScanPrice(bool includeNonMerge) {
  return SumLines(includeNonMerge, [](TBoPWREPAIRDETAIL& line) {
    return line.QORDERED_Field().AsInteger() * line.PKPRICE_Field().AsFloat();
  });
}

double TBoPWREPAIRHEADER::getTotalCostPrice(bool includeNonMerge) {
  return SumLines(includeNonMerge, [](TBoPWREPAIRDETAIL& line) {
    return line.QORDERED_Field().AsInteger() * line.ACCOST_Field().AsFloat();
  });
}

double TBoPWREPAIRHEADER::getTotalSuggDeposit(bool includeNonMerge) {
  double percentage = 0;
  if (TBoPRREPAIRTYPE* repairType = getRepairType(anfLoadFromDB)) {
    percentage = repairType->DEPOSIT_PCT_Field().AsInteger();
  }
  // The sell total excludes previous-purchase lines. Example: total 200.00 and DEPOSIT_PCT 15 give
  // 200 × 15 / 100 = 30.00. With no repair type the deposit is 0.
  return RoundToMultiple(getTotalSellPrice(includeNonMerge, false) * percentage / 100, 0.01);
}

void TBoPWREPAIRHEADER::RecalculateRemHrs() {
  double hours = 0;
  ForEach<TBoPWREPAIRDETAIL>(PWREPAIRDETAIL_Map(), [&](TBoPWREPAIRDETAIL* line) {
    // Counts every repair code line, effective or not; a code missing from the database adds
    // nothing. Example: QORDERED 2 and FLATRATETIME 1.5 add 3 hours.
    if (!line->isRepairCode()) return;
    TBoPRREPAIRCODE* code = TBoPRREPAIRCODE::getInstance(line->REPAIRCODE_Field().AsString(),
                                                         anfNilIfNotInDb, afNothing);
    if (code != nullptr) {
      hours += line->QORDERED_Field().AsInteger() * code->FLATRATETIME_Field().AsFloat();
    }
  });
  tempRcTimRem = hours;
}

// ---- Order line, templates, validation, pictures --------------------------------------------

std::string TBoPWREPAIRHEADER::getRDDesc(bool forceQty, bool) {
  std::string text;
  ForEach<TBoPWREPAIRDETAIL>(PWREPAIRDETAIL_Map(), [&](TBoPWREPAIRDETAIL* line) {
    if (!line->isEffective()) return;
    if (!text.empty()) text += "\r\n";
    const int quantity = line->QORDERED_Field().AsInteger();
    // A weight is printed in place of the quantity, and a quantity of 1 is printed only with
    // forceQty. Example: quantity 2 and code "RC1" give "2 x RC1 - " followed by the code's
    // caption.
    if (line->WEIGHT_Field().AsFloat() > 0) {
      text += FloatToStr(line->WEIGHT_Field().AsFloat()) + " x ";
    } else if (quantity != 1 || forceQty) {
      text += std::to_string(quantity) + " x ";
    }
    const std::string code = line->REPAIRCODE_Field().AsString();
    const std::string skuId = line->SKUID_Field().AsString();
    if (!code.empty()) {
      text += code + " - " +
              TBoPRREPAIRCODE::getInstance(code, anfLoadFromDB, afNothing)
                  ->CAPTION_1_Field()
                  .AsString();
    } else if (!skuId.empty()) {
      TBoPRSKU* sku = TBoPRSKU::getInstance(skuId, anfNilIfNotInDb, afNothing);
      // A SKU missing from the database is named in the text instead of raising.
      text += sku != nullptr ? sku->productAndSkuDesc() : "SKU " + skuId + " not found";
    }
  });
  return text;
}

TBusinessObject* TBoPWREPAIRHEADER::getOD() {
  TBoPWORDER* order = ORDERID_PWORDER(anfNothing, afNothing);
  if (order == nullptr) return nullptr;
  const std::string repairId = REPAIRHEADERID_Field().AsString();
  const TRHProcessType processType = getProcessType();
  // Which order line stands for the repair depends on the process type: the repair service SKU,
  // any line, the line with the same serial number, or the trade-in SKU.
  const auto chosen = [&](TBOPWOrderDetail& line) {
    switch (processType) {
      case ptRepairKnownProduct:
      case ptRepairForeignProduct:
        return line.SKUID_Field().AsString() == gRepairServiceSkuId;
      case ptAssembly:
      case ptServiceRequest:
        return true;
      case ptAssemblyWithComp:
      case ptTradeUp:
        return SERIALNUM_Field().AsString() == line.SERIALNUM_Field().AsString();
      case ptTradeinKnownProduct:
      case ptTradeInForeignProduct:
      case ptTradeInMetal:
        return line.SKUID_Field().AsString() == gTradeInSkuId;
      case ptUnknown:
        break;
    }
    return false;
  };
  TBOMap* lines = order->PWORDERDETAIL_Map();
  TBOPWOrderDetail* fallback = nullptr;
  for (std::size_t i = 0; i < lines->count(); ++i) {
    auto* line = static_cast<TBOPWOrderDetail*>(lines->getItem(i));
    if (!line->isEffective() || line->REPAIRHEADERID_Field().AsString() != repairId) continue;
    // The first effective line of this repair that matches wins, else the first effective line of
    // this repair. An order not in memory gives null.
    if (chosen(*line)) return line;
    if (fallback == nullptr) fallback = line;
  }
  return fallback;
}

void TBoPWREPAIRHEADER::ClearCaracteristics(bool productKind) {
  ForEach<TBoPWCARACTVALUE>(PWCARACTVALUE_Map(), [&](TBoPWCARACTVALUE* value) {
    // productKind true deletes the values with a PRODUCTID, false those without. Each deletion is
    // written at once, not with the order's own write.
    if (value->PRODUCTID_Field().AsString().empty() == productKind) return;
    value->SetDeleteOnNextWriteToDb(true);
    value->WriteToDB(boukUnknown, true, true, false, true);
  });
}

void TBoPWREPAIRHEADER::setProductTemplate(const std::string& templateId) {
  // Only a change of template clears the old template's values. An empty id makes the column null
  // rather than an empty text.
  if (templateId != PRODUCTTEMPLATEID_Field().AsString()) ClearCaracteristics(true);
  if (templateId.empty()) {
    PRODUCTTEMPLATEID_Field().Clear();
  } else {
    PRODUCTTEMPLATEID_Field().SetAsString(templateId);
  }
}

void TBoPWREPAIRHEADER::setRepairTemplate(const std::string& templateId) {
  if (templateId != REPAIRTEMPLATEID_Field().AsString()) ClearCaracteristics(false);
  if (templateId.empty()) {
    REPAIRTEMPLATEID_Field().Clear();
  } else {
    REPAIRTEMPLATEID_Field().SetAsString(templateId);
  }
}

bool TBoPWREPAIRHEADER::FillValidationInfo() {
  // The description is always checked. Characteristics are checked only for foreign repairs,
  // assemblies, assemblies with components and foreign trade-ins. The method returns true in every
  // case and leaves the findings in FValidationInfo.
  FValidationInfo.clear();
  if (DESC_1_Field().AsString().empty()) {
    FValidationInfo.push_back(
        {TranslateBOText("Description is required", "La description est requise."), &DESC_1_Field(),
         nullptr});
  }
  const TRHProcessType processType = getProcessType();
  if (processType != ptRepairForeignProduct && processType != ptAssembly &&
      processType != ptTradeInForeignProduct && processType != ptAssemblyWithComp) {
    return true;
  }
  const std::string finalProduct = FINALPRODUCTID_Field().AsString();
  // FINALPRODUCTID, when set, is the product whose template is checked.
  const std::string productId = finalProduct.empty() ? PRODUCTID_Field().AsString() : finalProduct;
  // A foreign product has no product id: nothing to look up, no characteristic to require.
  if (productId.empty()) return true;
  TBoPRPRODUCT* product = TBoPRPRODUCT::getInstance(productId, anfNilIfNotInDb, afNothing);
  if (product == nullptr || product->PCTEMPLATEID_Field().isNull()) return true;
  TBoPRPCTEMPLATE* productTemplate = product->PCTEMPLATEID_PRPCTEMPLATE(anfLoadFromDB, afNothing);
  ForEach<TBoPRPCTEMPLATECARACTS>(
      productTemplate->PRPCTEMPLATECARACTS_Map(), [&](TBoPRPCTEMPLATECARACTS* row) {
        TBoPRPCARACT* caracteristic = row->PCARACTID_PRPCARACT(anfLoadFromDB, afNothing);
        TBoPWCARACTVALUE* value = nullptr;
        // The last value with a product id for the characteristic is kept. A required
        // characteristic with no value, or an empty display value, adds a message pointing at that
        // characteristic.
        ForEach<TBoPWCARACTVALUE>(PWCARACTVALUE_Map(), [&](TBoPWCARACTVALUE* candidate) {
          if (candidate->CARACTID_Field().AsInteger() ==
                  caracteristic->PCARACTID_Field().AsInteger() &&
              !candidate->PRODUCTID_Field().AsString().empty()) {
            value = candidate;
          }
        });
        if (caracteristic->REQUIRED_Field().AsString() != "Y") return;
        if (value != nullptr && !value->displayValue().empty()) return;
        const std::string caption = TranslateBOText(caracteristic->CAPTION_1_Field().AsString(),
                                                    caracteristic->CAPTION_2_Field().AsString());
        FValidationInfo.push_back(
            {TranslateBOText("Value required for characteristic " + caption + ".",
                             "Valeur requise pour la caractéristique " + caption + "."),
             nullptr, caracteristic});
      });
  return true;
}

TBOMap* TBoPWREPAIRHEADER::PictureMap() {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  // The callback fills the map with the pictures stored for entity "REPAIR" and this order's id;
  // the sync guard covers the load.
  return &FPictureMap.Load([&](TBOMap& pictures) {
    LoadEntityPictures(pictures, "REPAIR", REPAIRHEADERID_Field().AsString());
  });
}

// ---- Critical path ---------------------------------------------------------------------------

TBusinessObject* TBoPWREPAIRHEADER::getCurrentRPathStep() {
  const std::string state = RPATHSTATE_Field().AsString();
  TBoPWREPAIRCPATHSTEP* current = nullptr;
  ForEach<TBoPWREPAIRCPATHSTEP>(PWREPAIRCPATHSTEP_Map(), [&](TBoPWREPAIRCPATHSTEP* step) {
    if (step->CPATHSTEPID_Field().AsString() != state) return;
    // Several steps may share the state's id. The one started latest is current, and on equal
    // start times the first one met is kept.
    if (current == nullptr ||
        step->STEPSTARTED_Field().AsDateTime() > current->STEPSTARTED_Field().AsDateTime()) {
      current = step;
    }
  });
  return current;
}

TBusinessObject* TBoPWREPAIRHEADER::SetCurrentStepTo(TBusinessObject* aBOPRCPathStep, TDateTime,
                                                     const std::string&) {
  // A null step returns null without a check. Since isEditableAtPos returns false, any other step
  // raises the translated message.
  if (aBOPRCPathStep == nullptr) return nullptr;
  if (!isEditableAtPos()) {
    throw std::runtime_error(
        TranslateBOText("Current step cannot be changed here at this time.",
                        "L'étape actuelle ne peut pas être modifiée ici en ce moment."));
  }
  return nullptr;
}

// ---- Texts, writing, read-only ---------------------------------------------------------------

std::string TBoPWREPAIRHEADER::getStrValue(const std::string& fieldOrValueName) {
  if (fieldOrValueName == "VAL_RH_REPL_VALUE") return FormatFloat("0.00,", getReplValue());
  if (fieldOrValueName == "VAL_RH_SUPP_NAME") {
    TBoPRSUPPLIER* supplier = getSupplier();
    return supplier != nullptr ? supplier->getStrValue("VAL_SUPP_NAME") : "";
  }
  if (fieldOrValueName == "VAL_RH_CUST_NAME") {
    // The last name is added only after a non-empty first name, so a last name alone gives "".
    std::string name = Trim(custFirstName);
    if (!name.empty()) name += " " + Trim(custLastName);
    return Trim(ProperCase(name, false));
  }
  return TBasePWREPAIRHEADER::getStrValue(fieldOrValueName);
}

void TBoPWREPAIRHEADER::WriteToDB(TBOUpdateKind aBOUpdateKind, bool reloadAfterWrite,
                                  bool raiseIfNothingToDo,
                                  bool checkAndClipStringFieldsToMaxCapacityIfNecessary,
                                  bool doOptLockCheck) {
  // An empty serial number is written as "NA" on every write through this class.
  if (SERIALNUM_Field().AsString().empty()) SERIALNUM_Field().SetAsString("NA");
  TBasePWREPAIRHEADER::WriteToDB(aBOUpdateKind, reloadAfterWrite, raiseIfNothingToDo,
                                 checkAndClipStringFieldsToMaxCapacityIfNecessary, doOptLockCheck);
}

void TBoPWREPAIRHEADER::SetisReadOnly(bool wantedReadOnly) {
  TBasePWREPAIRHEADER::SetisReadOnly(wantedReadOnly);
  // Maps not yet read stay unread: asking with noInstanciate false would leave empty maps that
  // are never loaded afterwards.
  for (TBOMap* map :
       {PWREPAIRDETAIL_Map("", false, true, true), PWCARACTVALUE_Map("", false, true, true),
        PWREPAIRCPATHSTEP_Map("", false, true, true)}) {
    if (map != nullptr) map->SetisReadOnly(wantedReadOnly);
  }
}

}  // namespace kestrune
