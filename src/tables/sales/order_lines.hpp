// Order lines: one sales line of a transaction, its kind, its links, its sales-representative
// split and its tax rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bo/bo_cache_ref.hpp"
#include "bo/bo_map.hpp"
#include "tables/generated/sales_tables.hpp"
#include "tables/store/repair_orders.hpp"

namespace kestrune {

class TBOMap;
class TBoPRPRODUCT;
class TBoPWREPAIRHEADER;
class TBoPRSKU;
class TBoPRTAXDEF;

/// The SKU ids of repair-service lines and of trade-in lines; empty unless configured.
extern std::string gRepairServiceSkuId;
extern std::string gTradeInSkuId;

/// The kind of a line, stored as one SPECIALLINETYPE letter (case matters).
enum TSpecialLineType {
  sltUnknown,
  sltNormal,
  sltLayaway,
  sltSpecialOrder,
  sltPickup,
  sltShipToCustomer,
  sltQuotation,
  sltHistory,
  sltShipToStore
};

class TBOPWOrderDetail final : public TBasePWORDERDETAIL {
 public:
  TBOPWOrderDetail(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWORDERDETAIL(aPK, aBOAlias) {}

  // ---- Kind and state ----

  /// The line counts: not to be deleted, OPTYPE not "D" and QTY not 0.
  bool isEffective();
  /// INVOICEID holds a real invoice id, or the line's order is closed.
  bool isClosed();
  /// od is given and is this line's parent (never the line itself).
  bool isChildOf(TBOPWOrderDetail* od);
  /// CASHZID is empty.
  bool isPartiallyFetched();
  /// The line's kind by SPECIALLINETYPE; any other code is sltNormal.
  TSpecialLineType SpecialLineType();
  /// Stores the kind's code; sltNormal and sltUnknown empty the column.
  void setSpecialLineType(TSpecialLineType value);
  /// FORCEDRULE is -2.
  bool ForcedPrice();
  /// Sets or clears the forced price, dropping the promotion keys and resetting the refund price.
  void setForcedPrice(bool value);
  /// FORCEDRULE is -3, or the line was just split.
  bool isSplit();
  /// The line sells the shipping-charge SKU.
  bool isShippingChargeSKU();
  /// The line's SKU exists and is a warranty SKU.
  bool isWarranty();
  /// The product exists and is a gift certificate, a kit, a bill-of-material kit, eligible for
  /// the outside provider's warranty.
  bool isGiftCertificate();
  bool isKitMasterItem();
  bool isBomKitMasterItem();
  bool isEligibleForClydeWarranty();
  /// The parent line is a kit master item.
  bool isKitSubItem();
  /// Not a warranty, and the parent line is a bill-of-material kit master item.
  bool isBomKitSubItem();
  /// The repair order's process type is an assembly, a metal purchase, an assembly with
  /// components.
  bool isAssembly();
  bool isMetalPurchase();
  bool isAssociatedToAssemblyWithComp();
  /// The product is an assembly with components (ASSEMBLYTYPE "C").
  bool isMasterC();
  /// A component line of an assembly with components.
  bool isAssemblyWithCompSUBItem();
  /// The repair order's process type is one of the set and the product is an assembly with
  /// components.
  bool isAssemblyWithCompMasterItem(const TSetOfRHProcessType& matchProcessTypeSet);
  /// The line's warranty plan exists and counts its visits by the week.
  bool isPeriodicVisitPkg();
  /// The SKU exists and is binable.
  bool isBinableSKU();
  /// The SKU in memory is a tax-rebate SKU.
  bool isTaxRebateSku();
  /// The line can go into a shipment.
  bool canBeShipped();
  /// The product is subsidised under the resource's contract; a reason why not goes to
  /// tempSubsidyDetailMsg.
  bool IsEligibleForSubsidy(const std::string& ressid);

  // ---- Lookups ----

  /// The SKU of SKUID (kept once found); null when SKUID is empty or missing for that action.
  TBoPRSKU* getSKU(TActionIfNotFound actionIfNotFound);
  /// The SKU's product (kept once found), or null.
  TBoPRPRODUCT* getProduct(TActionIfNotFound actionIfNotFound);
  /// The line of PARENTORDERDETAILID, or null.
  TBOPWOrderDetail* getParentOD();
  /// The line's non-listed product in memory, looked up once; null without one.
  TBoPWNONLISTEDPROD* getNlpRecord();
  /// The repair order of REPAIRHEADERID, or null.
  TBoPWREPAIRHEADER* getRepairHeader();
  /// The selling branch.
  TBoPRSALESBRANCH* getSellingLocation();
  /// The rental of RENTALDETAILID by the action, or null.
  TBoPWRENTALDETAIL* getRentalDetail(TActionIfNotFound actionIfNotFound);
  /// The parent line selling the outside provider's warranty of an eligible line, or null.
  TBOPWOrderDetail* getLinkedClydeWarrantyParentOdIfApplicable();
  /// The customer's ship-to of the line's delivery (in memory), or null.
  TBoPWCUSTSHIPTO* getCustShipToFromIdsIfApplicable();
  /// The line of the assembly with components this line belongs to, or null.
  TBOPWOrderDetail* getMasterC_OD();
  /// The serial number of the assembly with components of the line's extended warranty.
  std::string getMasterC_OD_sn();
  /// The kit's items (kit rows, or serial kit rows for a serial number), read once.
  TBOMap& KitItemsHeterogeneousSkuOrSkuSerialMap();
  /// The line's pictures not marked deleted, read once from the reference database.
  TBOMap& PictureMap();

  // ---- Values ----

  /// The SKU's first characteristic value; empty without SKU.
  std::string dim1();
  /// QTY as text, in the product's display unit when there is a product.
  std::string dispQty();
  /// A stored unit value in the product's display unit.
  double dispUofMPrice(double storagevalue);
  /// tempPointsFactor, else the product subclass's POINTSFACTOR, else 0.
  double getApplicablePointsFactor();
  /// The SKU's POSPRICEADJDOLS; 0 without SKU.
  double getPosPriceAdjDols();
  /// The SKU's descriptions; without SKU, SKUID and LEGACY_DESC.
  std::string productAndSkuDesc();
  std::string productAndSkuDescSimple();
  /// "VAL_OD_PROD_DESC", "VAL_OD_SKU_DESC", "VAL_OD_PROD_CODE", "VAL_OD_TEMP_RETURN_REASON",
  /// "VAL_OD_TEMP_QTY_TO_RETURN"; other names as the base.
  std::string getStrValue(const std::string& valueName) override;

  // ---- Taxes ----

  /// Recomputes the line's tax rows in memory from its TAXDEFID; a closed line only when forced.
  /// Raises when the definition or one of its taxes is missing; the tax map keeps its
  /// read-only state in every case.
  void CalculateTaxes(bool forceEvenIfInvoiced);
  /// The rate (a fraction) the line's stored tax row for taxId represents; valueIfNotFound
  /// without such a row, 0 for a line amount of 0.
  double extractEffectiveTaxRate(const std::string& taxId, double valueIfNotFound);
  /// A return line, or a definition whose rates add up to 0.
  bool isApplicableTaxDefId(TBoPRTAXDEF* aBOPRTaxDef);
  /// The line's tax total through its order.
  double getLineTaxTotal(bool rounded);
  /// The rounded line amount plus its unrounded tax.
  double getLineTotTaxInNotRounded();

  // ---- Changes ----

  /// Up to 20 characters as given; a longer number is kept whole in COMMENT and shortened.
  void setSerialNum(const std::string& fullserialnum);
  /// A set INVOICEID of "N/A", "NA" or empty becomes null.
  void ClearNAInvoice();
  /// ClearNAInvoice, then the row's write.
  void WriteToDB(TBOUpdateKind aBOUpdateKind = boukUnknown, bool reloadAfterWrite = true,
                 bool raiseIfNothingToDo = true,
                 bool checkAndClipStringFieldsToMaxCapacityIfNecessary = false,
                 bool doOptLockCheck = true) override;
  /// The line, its loaded tax, non-listed product and split maps and its repair order take the
  /// state; the price-rule fields stay writable.
  void SetisReadOnly(bool wantedReadOnly) override;

  // ---- Sales-representative split ----

  /// A 100 % split row for SALESREPEMPLID when the line has no share yet.
  void AddODSplitRepIfMissing();
  /// Takes refOd's representative and, with the split on, its shares (or the history line's).
  void ReplicateSalesRepsFromOD(TBOPWOrderDetail* refOd);
  /// The names of the shares, or of SALESREPEMPLID, by format code "F", "C", "I", "B" or other.
  std::string getSalesRepShortNamesCsv(const std::string& formatCode);

  /// The advantage code named by the line's promotion rule scripts; empty when not effective.
  std::string getAdvantageCode();

  // ---- Promotion package display price ----

  /// An effective, unforced line whose CONTROLKEY1 rule (in memory) shows the package price on
  /// its next rule.
  bool isAffectedByPromoPkgPriceNextRuleSeqToDisplay_100_0();
  /// Fills odMapToFill with the effective lines of srcOdMap in this line's promotion group.
  void FillOdMapWithAllOdsOfSamePromoSeqGroup(TBOMap* srcOdMap, TBOMap* odMapToFill);
  /// SELLPRICE; for a package group, the group's amount on its dearest line and 0 on the others.
  double getDisplaySellPriceValue(TBOMap* srcOdMap);
  /// od has the same CONTROLKEY1 and the line is affected or has od's PROMOSEQ.
  bool isSamePromoSeqSubGroupForReturns(TBOPWOrderDetail* od);

  /// "EMPLOYEEID=percentage,..." of the history line this line is made from.
  std::string tempSplitRepCsvFromHistoryLine;
  /// Set on a line that was just split.
  bool tempJustSplitted = false;
  /// The points factor chosen for the line; 0: none.
  double tempPointsFactor = 0;
  /// The quantity and reason of a return being prepared.
  std::int32_t tempQtyToReturn = 0;
  std::string tempReturnReason;
  /// Why the last subsidy test failed.
  std::string tempSubsidyDetailMsg;

 private:
  /// A split row of the line for that employee, made live and added to the split map.
  void AddSplitRow(const std::string& employeeId, double percentage);
  /// Step of CalculateTaxes over the definition's rows, the tax map writable.
  void ComputeTaxRows(TBoPRTAXDEF* taxDef);

  TBOCacheRef<TBoPRSKU> FSKU;
  TBOCacheRef<TBoPRPRODUCT> FProduct;
  TBOCacheRef<TBoPWNONLISTEDPROD> FNLP;
  std::unique_ptr<TBOMap> FKitItems;
  std::unique_ptr<TBOMap> FPictureMap;
};

}  // namespace kestrune
