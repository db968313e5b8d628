// The tax rows of an order line, computed from the reference tax set-up.
#include <algorithm>
#include <vector>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "common/date_time.hpp"
#include "common/utils.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/revived_row.hpp"
#include "tables/sales/order_lines.hpp"
#include "tables/sales/order_tables.hpp"
#include "tables/sales/orders.hpp"
#include "tables/sales/row_helpers.hpp"
#include "tables/store/param_factory.hpp"

namespace kestrune {

namespace {

/// The definition's tax rows in ascending APPLYORDER: tax on tax ("2") takes the tax just
/// before it, which the database's row order does not give.
std::vector<TBoPRTAXDEFTAXES*> TaxRowsInApplyOrder(TBoPRTAXDEF* taxDef) {
  TBOMap* map = taxDef->PRTAXDEFTAXES_Map();
  std::vector<TBoPRTAXDEFTAXES*> rows;
  for (std::size_t i = 0; i < map->count(); ++i) {
    rows.push_back(static_cast<TBoPRTAXDEFTAXES*>(map->getItem(i)));
  }
  // Stable, so rows with equal APPLYORDER keep the definition's map order.
  std::stable_sort(rows.begin(), rows.end(), [](TBoPRTAXDEFTAXES* a, TBoPRTAXDEFTAXES* b) {
    return a->APPLYORDER_Field().AsInteger() < b->APPLYORDER_Field().AsInteger();
  });
  return rows;
}

/// The zip-code row of a ship-to zip code: a 9-character code by its first 5; none under 4.
TBoPRTAXESBYZIPCODE* ZipRates(std::string zip) {
  // A 9-character code is cut to 5 before the length check, so only codes shorter than 4
  // characters find no row.
  if (zip.size() == 9) zip.resize(5);
  if (zip.size() < 4) return nullptr;
  return TBoPRTAXESBYZIPCODE::getInstance(zip, anfNilIfNotInDb, afNothing);
}

}  // namespace

void TBOPWOrderDetail::CalculateTaxes(bool forceEvenIfInvoiced) {
  // Closed lines keep their stored tax rows unless forced.
  if (isClosed() && !forceEvenIfInvoiced) return;
  TBOMap* taxes = PWORDERDETAILTAXES_Map();
  TWritableMap writable(*taxes);
  const std::string taxDefId = TAXDEFID_Field().AsString();
  TBoPRTAXDEF* taxDef =
      taxDefId.empty() ? nullptr : TBoPRTAXDEF::getInstance(taxDefId, anfLoadFromDB, afNothing);
  // Every existing row is zeroed and marked for deletion first. ComputeTaxRows then sets the rows
  // the definition names. A tax the definition no longer holds stays at 0 with its deletion mark,
  // and an empty TAXDEFID leaves all rows that way.
  for (std::size_t i = 0; i < taxes->count(); ++i) {
    auto* row = static_cast<TBoPWORDERDETAILTAXES*>(taxes->getItem(i));
    row->TAXAMOUNT_Field().SetAsFloat(0);
    row->SetDeleteOnNextWriteToDb(true);
  }
  if (taxDef != nullptr) ComputeTaxRows(taxDef);
}

void TBOPWOrderDetail::ComputeTaxRows(TBoPRTAXDEF* taxDef) {
  TBOMap* taxes = PWORDERDETAILTAXES_Map();
  // Read once per line. With tax-inclusive display the tax is rounded per unit; otherwise it is
  // computed on the rounded line amount.
  const bool taxIn = gPRParamFactory.getParamValue("DISP_PRICE_TAX_IN", "N") == "Y";
  const std::string orderDetailId = ORDERDETAILID_Field().AsString();
  const std::int32_t qty = QTY_Field().AsInteger();
  const double sellPrice = SELLPRICE_Field().AsFloat();
  // The unit tax of the row just computed, carried to a following tax-on-tax row.
  double previousUnitTax = 0;
  for (TBoPRTAXDEFTAXES* defRow : TaxRowsInApplyOrder(taxDef)) {
    const std::string taxId = defRow->TAXID_Field().AsString();
    const std::int32_t applyOrder = defRow->APPLYORDER_Field().AsInteger();
    TBoPWORDERDETAILTAXES* row = TBoPWORDERDETAILTAXES::getInstance(
        orderDetailId, taxId, anfCreateEmptyIfNotInDB, afNothing, BOAlias());
    taxes->AddBO(row, true);
    ReviveRow(*row, row->OPTYPE_Field(), "I");
    // Only a new row gets a creation stamp; a reused row keeps its own.
    if (row->CDS__Field().isNull()) row->CDS__Field().SetAsDateTime(Now());
    row->APPLYORDER_Field().SetAsInteger(applyOrder);

    // TAXRATE is a percentage and is divided by 100 when the amount is computed.
    double rate = defRow->TAXID_PRTAX(anfLoadFromDB, afNothing)->TAXRATE_Field().AsFloat();

    // A line goes to the customer either by its special type, or when it is the shipping-charge
    // SKU on a line with a positive INVDELID.
    const bool shippedToCustomer =
        SpecialLineType() == sltShipToCustomer ||
        (!gShippingChargeSkuId.empty() && SKUID_Field().AsString() == gShippingChargeSkuId &&
         INVDELID_Field().AsInteger() > 0);
    const std::string shipToAddrId = SHIPTOADDRID_Field().AsString();
    if (shippedToCustomer && !shipToAddrId.empty()) {
      // Read from the database when not in memory: the upload empties the repository between
      // orders, and the line would lose its zip-code rate.
      TBoPWADDR* address =
          TBoPWADDR::getInstance(shipToAddrId, anfNilIfNotInDb, afNothing, BOAlias());
      const std::string zip = address != nullptr ? address->ZIPCODE_Field().AsString() : "";
      TBoPRTAXESBYZIPCODE* zipRates = zip.empty() ? nullptr : ZipRates(zip);
      // The zip row replaces the rate only for apply orders 1 to 3. Other orders keep the tax's
      // own rate, as do a missing address and a zip code without a row.
      if (zipRates != nullptr) {
        if (applyOrder == 1) rate = zipRates->TAXRATE1_Field().AsFloat();
        if (applyOrder == 2) rate = zipRates->TAXRATE2_Field().AsFloat();
        if (applyOrder == 3) rate = zipRates->TAXRATE3_Field().AsFloat();
      }
    }

    const double threshold = defRow->EXEMPT_THRES_AMOUNT_Field().AsFloat();
    const bool aboveDiff = defRow->EXEMPT_THRES_TAX_ABOVE_DIFF_Field().AsString() == "Y";
    const bool exemptAbove = threshold > 0.001 && aboveDiff;

    // A replacement of a returned sale carries the rate the returned sale was taxed at.
    const std::string parentId = PARENTORDERDETAILID_Field().AsString();
    // Holds only for a positive quantity whose parent is a negative-quantity return line of the
    // same order and tax definition, and whose sold line is closed. It never holds when the
    // threshold taxes the excess alone. The effective rate is a fraction, so the percentage goes
    // in divided by 100 as the fallback and comes back multiplied by 100.
    if (qty > 0 && !parentId.empty() && !exemptAbove) {
      TBOPWOrderDetail* parent =
          TBOPWOrderDetail::getInstance(parentId, anfNilIfNotInDb, afNothing, BOAlias());
      if (parent != nullptr && parent->ORDERID_Field().AsString() == ORDERID_Field().AsString() &&
          parent->QTY_Field().AsInteger() < 0 && !parent->RETURNOFODID_Field().AsString().empty() &&
          parent->TAXDEFID_Field().AsString() == TAXDEFID_Field().AsString()) {
        TBOPWOrderDetail* sold = TBOPWOrderDetail::getInstance(
            parent->RETURNOFODID_Field().AsString(), anfNilIfNotInDb, afNothing, BOAlias());
        if (sold != nullptr && sold->isClosed()) {
          rate = sold->extractEffectiveTaxRate(taxId, rate / 100) * 100;
        }
      }
    }

    double price = sellPrice;
    // At or below the threshold the unit is untaxed. Above it, only the excess is taxed when
    // aboveDiff is set, and the whole price otherwise. Threshold 100 and price 150 tax 50 or 150.
    if (threshold > 0.00001) {
      if (threshold >= price) {
        price = 0;
      } else if (aboveDiff) {
        price -= threshold;
      }
    }
    // Method "2" taxes the price plus the previous row's unit tax. For example, 5 percent on 100
    // gives 5, and a following 10 percent row taxes 105 for 10.50.
    if (defRow->APPLYTAXMETHOD_Field().AsString() == "2") price += previousUnitTax;

    // Quantity 3 at 0.99 and 7.5 percent: tax-inclusive gives 0.07 × 3 = 0.21, otherwise 2.97 ×
    // 0.075 = 0.22275, left unrounded.
    double taxAmount = taxIn ? qty * RoundToMultiple(rate / 100 * price, 0.01)
                             : RoundToMultiple(qty * price, 0.01) * rate / 100;

    // A return at the sold price gives back its share of the sold line's tax.
    const std::string returnOfId = RETURNOFODID_Field().AsString();
    // Overrides the computed amount: returning 1 of 4 sold units whose row holds 2.00 gives -0.50.
    // A different price, a missing sold line or a missing tax row keeps the computed amount.
    if (!returnOfId.empty() && qty < 0) {
      TBOPWOrderDetail* returned =
          TBOPWOrderDetail::getInstance(returnOfId, anfNilIfNotInDb, afNothing, BOAlias());
      if (returned != nullptr && returned->QTY_Field().AsInteger() > 0 &&
          SameFloat(sellPrice, returned->SELLPRICE_Field().AsFloat())) {
        TBoPWORDERDETAILTAXES* returnedTax = TBoPWORDERDETAILTAXES::getInstance(
            returnOfId, taxId, anfNilIfNotInDb, afNothing, BOAlias());
        if (returnedTax != nullptr) {
          taxAmount =
              returnedTax->TAXAMOUNT_Field().AsFloat() * qty / returned->QTY_Field().AsInteger();
        }
      }
    }
    row->TAXAMOUNT_Field().SetAsFloat(taxAmount);
    // A zero quantity passes 0 on, so a following tax-on-tax row adds nothing.
    previousUnitTax = qty != 0 ? taxAmount / qty : 0;
  }
}

double TBOPWOrderDetail::extractEffectiveTaxRate(const std::string& taxId, double valueIfNotFound) {
  TBoPWORDERDETAILTAXES* row = TBoPWORDERDETAILTAXES::getInstance(
      ORDERDETAILID_Field().AsString(), taxId, anfNilIfNotInDb, afNothing, BOAlias());
  // Returns a fraction of the line amount, not a percentage. The fallback is used only when the
  // line has no row for the tax; a zero line amount gives 0.
  if (row == nullptr) return valueIfNotFound;
  const double amount = QTY_Field().AsInteger() * SELLPRICE_Field().AsFloat();
  return amount == 0 ? 0 : row->TAXAMOUNT_Field().AsFloat() / amount;
}

bool TBOPWOrderDetail::isApplicableTaxDefId(TBoPRTAXDEF* aBOPRTaxDef) {
  if (aBOPRTaxDef == nullptr) return false;
  // Any definition passes for a negative quantity. Otherwise only a definition whose tax rates add
  // up to 0 within 0.00001 passes.
  if (QTY_Field().AsInteger() < 0) return true;
  TBOMap* rows = aBOPRTaxDef->PRTAXDEFTAXES_Map();
  double total = 0;
  for (std::size_t i = 0; i < rows->count(); ++i) {
    total += static_cast<TBoPRTAXDEFTAXES*>(rows->getItem(i))
                 ->TAXID_PRTAX(anfLoadFromDB, afNothing)
                 ->TAXRATE_Field()
                 .AsFloat();
  }
  return total > -0.00001 && total < 0.00001;
}

double TBOPWOrderDetail::getLineTaxTotal(bool rounded) {
  TBOMap lines(false, true);
  // The line is wrapped in a one-item map and summed by the order's getTaxTotal.
  lines.AddBO(this, false);
  return ORDERID_PWORDER(anfLoadFromDB, afNothing)->getTaxTotal(&lines, rounded);
}

double TBOPWOrderDetail::getLineTotTaxInNotRounded() {
  // The line amount is rounded to cents; the tax is not.
  return RoundToMultiple(QTY_Field().AsInteger() * SELLPRICE_Field().AsFloat(), 0.01) +
         getLineTaxTotal(false);
}

// ---- The order's tax accumulators ----

namespace {

/// The line's tax rows that count: not to be deleted and not "D".
std::vector<TBoPWORDERDETAILTAXES*> LiveTaxRows(TBOPWOrderDetail* line) {
  std::vector<TBoPWORDERDETAILTAXES*> rows;
  TBOMap* map = line->PWORDERDETAILTAXES_Map();
  for (std::size_t i = 0; i < map->count(); ++i) {
    auto* row = static_cast<TBoPWORDERDETAILTAXES*>(map->getItem(i));
    if (!row->DeleteOnNextWriteToDb() && row->OPTYPE_Field().AsString() != "D") {
      rows.push_back(row);
    }
  }
  return rows;
}

/// The lines of the map that count for taxes: not to be deleted and not "D".
std::vector<TBOPWOrderDetail*> LiveLines(TBOMap& lines) {
  std::vector<TBOPWOrderDetail*> result;
  for (std::size_t i = 0; i < lines.count(); ++i) {
    auto* line = static_cast<TBOPWOrderDetail*>(lines.getItem(i));
    if (!line->DeleteOnNextWriteToDb() && line->OPTYPE_Field().AsString() != "D") {
      result.push_back(line);
    }
  }
  return result;
}

}  // namespace

void TBoPWORDER::FillMapWithPWInvoiceTaxesForOrderDetailMap(TBOMap* aOrderDetailMap,
                                                            const std::string& aInvoiceId,
                                                            TBOMap* aMapOfPWInvoiceTaxesToFill) {
  if (aMapOfPWInvoiceTaxesToFill == nullptr || aOrderDetailMap == nullptr) return;
  // Two passes are needed: every accumulator is reset before any is added to. In one pass, a tax
  // shared by several lines would lose the sums of earlier lines when a later line reset it.
  const std::vector<TBOPWOrderDetail*> lines = LiveLines(*aOrderDetailMap);
  for (TBOPWOrderDetail* line : lines) {
    // Open lines are recalculated first; closed lines count with their stored rows.
    if (!line->isClosed()) line->CalculateTaxes(false);
    for (TBoPWORDERDETAILTAXES* row : LiveTaxRows(line)) {
      TBoPWINVOICETAXES* total = TBoPWINVOICETAXES::getInstance(
          aInvoiceId, row->TAXID_Field().AsString(), anfCreateEmpty, afNothing, BOAlias());
      // Created or reused accumulators restart from 0, so values left by an earlier call never
      // carry over.
      total->tempSubTotalForTax = 0;
      total->tempReversedTaxRate = 0;
      total->AMOUNT_Field().SetAsFloat(0);
      aMapOfPWInvoiceTaxesToFill->AddBO(total, true);
    }
  }
  for (TBOPWOrderDetail* line : lines) {
    const double lineAmount =
        RoundToMultiple(line->QTY_Field().AsInteger() * line->SELLPRICE_Field().AsFloat(), 0.01);
    for (TBoPWORDERDETAILTAXES* row : LiveTaxRows(line)) {
      TBoPWINVOICETAXES* total = TBoPWINVOICETAXES::getInstance(
          aInvoiceId, row->TAXID_Field().AsString(), anfError, afNothing, BOAlias());
      // The line amount is added once for each tax the line carries.
      total->tempSubTotalForTax += lineAmount;
      total->AMOUNT_Field().SetAsFloat(total->AMOUNT_Field().AsFloat() +
                                       row->TAXAMOUNT_Field().AsFloat());
      // Lines of 100 and 50 taxed 5 and 2.50 give 7.50 over 150, a reversed rate of 0.05. A zero
      // subtotal keeps the rate at its reset 0.
      if (total->tempSubTotalForTax != 0) {
        total->tempReversedTaxRate =
            RoundToMultiple(total->AMOUNT_Field().AsFloat() / total->tempSubTotalForTax, 0.0000001);
      }
    }
  }
}

void TBoPWORDER::FillSortedListWithPWInvoiceTaxesForOrderDetailMap(
    TBOMap* aOrderDetailMap, const std::string& aInvoiceId,
    std::map<std::string, TBoPWINVOICETAXES*>* aListOfPWInvoiceTaxesToFill) {
  if (aListOfPWInvoiceTaxesToFill == nullptr) return;
  aListOfPWInvoiceTaxesToFill->clear();
  TBOMap totals(false, true);
  FillMapWithPWInvoiceTaxesForOrderDetailMap(aOrderDetailMap, aInvoiceId, &totals);
  // A single tax is keyed "1=" plus its id, without reading any definition.
  if (totals.count() == 1) {
    auto* total = static_cast<TBoPWINVOICETAXES*>(totals.getItem(0));
    aListOfPWInvoiceTaxesToFill->emplace("1=" + total->TAXID_Field().AsString(), total);
    return;
  }
  if (aOrderDetailMap != nullptr) {
    for (TBOPWOrderDetail* line : LiveLines(*aOrderDetailMap)) {
      const std::string taxDefId = line->TAXDEFID_Field().AsString();
      TBoPRTAXDEF* taxDef = taxDefId.empty()
                                ? nullptr
                                : TBoPRTAXDEF::getInstance(taxDefId, anfNilIfNotInDb, afNothing);
      if (taxDef == nullptr) continue;
      TBOMap* defRows = taxDef->PRTAXDEFTAXES_Map();
      // Each tax takes the highest APPLYORDER any live line's definition gives it. Taxes without
      // an accumulator here are skipped.
      for (std::size_t i = 0; i < defRows->count(); ++i) {
        auto* defRow = static_cast<TBoPRTAXDEFTAXES*>(defRows->getItem(i));
        TBoPWINVOICETAXES* total = TBoPWINVOICETAXES::getInstance(
            aInvoiceId, defRow->TAXID_Field().AsString(), anfNothing, afNothing, BOAlias());
        if (total != nullptr) {
          total->tempApplyOrder =
              std::max(total->tempApplyOrder, defRow->APPLYORDER_Field().AsInteger());
        }
      }
    }
  }
  for (std::size_t i = 0; i < totals.count(); ++i) {
    auto* total = static_cast<TBoPWINVOICETAXES*>(totals.getItem(i));
    // Keys are the apply order, "=" and the tax id, so the map orders the taxes by these strings.
    aListOfPWInvoiceTaxesToFill->emplace(
        std::to_string(total->tempApplyOrder) + "=" + total->TAXID_Field().AsString(), total);
  }
}

double TBoPWORDER::getTaxTotal(TBOMap* aOrderDetailMap, bool rounded) {
  if (aOrderDetailMap == nullptr) return 0;
  TBOMap totals(false, true);
  // The temporary invoice id is longer than INVOICEID: its accumulators must never stay, also
  // when a line raises half-way.
  struct TDropTotals {
    TBOMap& totals;
    // drop is declared after totals, so it is destroyed first, while the map is still alive. The
    // pointers are copied before Clear empties the map, and then each accumulator is taken out of
    // the repository.
    ~TDropTotals() {
      const std::size_t n = totals.count();
      std::vector<TBusinessObject*> objects;
      for (std::size_t i = 0; i < n; ++i) objects.push_back(totals.getItem(i));
      totals.Clear();
      for (TBusinessObject* total : objects) gBORepository.RemoveBO(total);
    }
  } drop{totals};
  // Each accumulator joins the map as it is made, so a raise leaves none unseen.
  FillMapWithPWInvoiceTaxesForOrderDetailMap(aOrderDetailMap, "TEMP_INVOICEID_NOT_KEPT", &totals);
  double sum = 0;
  for (std::size_t i = 0; i < totals.count(); ++i) {
    const double amount =
        static_cast<TBoPWINVOICETAXES*>(totals.getItem(i))->AMOUNT_Field().AsFloat();
    // Rounding applies to each tax total: 0.224 and 0.113 sum to 0.33 when rounded and to 0.337
    // when not.
    sum += rounded ? RoundToMultiple(amount, 0.01) : amount;
  }
  return sum;
}

}  // namespace kestrune
