// Order lines: one sales line of a transaction, its kind, its links, its sales-representative
// split and its tax rows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bo/bo_cache_ref.hpp"
#include "bo/bo_map.hpp"
#include "common/date_time.hpp"
#include "tables/catalogue/transfers.hpp"
#include "tables/generated/sales_tables.hpp"
#include "tables/loaded_map.hpp"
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
/// SKU ids that are never shipped; empty unless configured.
extern std::array<std::string, 6> gNonShippableSkuIds;
/// A SKU id whose kept SKU object a line looks up again while its SKUID differs from SCANSKU;
/// empty unless configured.
extern std::string gSkuRecheckId;

/// A Boolean that may not be known yet.
enum TTriStateBoolean { tsbUnknown, tsbFalse, tsbTrue };

/// What the order-management system last said of a line's return.
enum TOrderDynamicsReturnabilityStatus {
  rsUnknown,
  rsCancelled,
  rsCancellable,
  rsReturnableBackstore,
  rsReturnable,
  rsReturned
};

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
  /// Layaways are never consolidated here, whatever considerDeletedLines.
  bool isConsolidatedLayaway(bool /*considerDeletedLines*/) { return false; }
  /// No layaway charge SKUs exist here: always false.
  bool isLayawayServiceChargeSku() { return false; }
  bool isLayawayRestockingFeeSku() { return false; }
  bool isSubjectToLayawayCancellationChargeIfRemoved() { return false; }
  /// The product is subsidised under the resource's contract; a reason why not goes to
  /// tempSubsidyDetailMsg.
  bool IsEligibleForSubsidy(const std::string& ressid);

  // ---- Lookups ----

  /// The SKU of SKUID (kept once found); null when SKUID is empty or missing for that action.
  TBoPRSKU* getSKU(TActionIfNotFound actionIfNotFound);
  /// The SKU's product (kept once found), or null.
  TBoPRPRODUCT* getProduct(TActionIfNotFound actionIfNotFound);
  /// getProduct and getSKU with anfNilIfNotInDb.
  TBoPRPRODUCT* product() { return getProduct(anfNilIfNotInDb); }
  TBoPRSKU* sku() { return getSKU(anfNilIfNotInDb); }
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
  /// The kit's items (kit rows, or serial kit rows for a serial number), read once (again when
  /// the repository freed one).
  TBOMap& KitItemsHeterogeneousSkuOrSkuSerialMap();
  /// The line's pictures not marked deleted, read once from the reference database (again when
  /// the repository freed one).
  TBOMap& PictureMap();
  /// The serial numbers entered as a block for the line; starts empty.
  std::vector<std::string>& snBlock() { return FSNBlock; }
  /// Layaway groups and types are not kept on a line here: empty, and writing does nothing.
  std::string LayawayGroupId() const { return ""; }
  void setLayawayGroupId(const std::string& /*value*/) {}
  std::string LayawayTypeId() const { return ""; }
  void setLayawayTypeId(const std::string& /*value*/) {}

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
  /// The names of the shares of the split in memory (read again when the repository freed one of
  /// its rows), or of SALESREPEMPLID, by format code "F", "C", "I", "B" or other.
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

  // Working values of the sales screens, held in memory only; the class reads only those it
  // names in its operations.

  /// The line is a gift.
  bool isGift = false;
  /// An appraisal was asked for the line's article.
  bool appraisalRequested = false;
  /// The quantity and loyalty points before an edit.
  std::int32_t saveQty = 0;
  double saveLoyaltyPoints = 0;
  /// The line returns a sale of the order's customer.
  TTriStateBoolean isReturnOfOdSaleOfCustomer = tsbUnknown;
  /// The purchase invoice, the invoice returned on and the parent order of a return.
  std::string tempPurchinvoiceid;
  std::string tempReturnedOnInvoiceId;
  std::string tempParentOrderId;
  /// "EMPLOYEEID=percentage,..." of the history line this line is made from.
  std::string tempSplitRepCsvFromHistoryLine;
  /// The line was found in the returns data.
  bool tempFoundInRD = false;
  /// The line this one was split from.
  std::string tempSplitFromODAid;
  /// Quantities already returned and still returnable.
  std::int32_t tempSumReturned = 0;
  std::int32_t tempCanReturnQty = 0;
  /// The points factor chosen for the line; 0: none.
  double tempPointsFactor = 0;
  /// The chain's quantity available to sell from branches that ship non-blocked stock.
  std::int32_t tempCorpAvailToSellCanShipNonBlocked = 0;
  /// The eligible branches, comma-separated.
  std::string tempEligible_Br_Csv;
  /// The quantity and reason of a return being prepared.
  std::int32_t tempQtyToReturn = 0;
  std::string tempReturnReason;
  /// Set on a line that was just split.
  bool tempJustSplitted = false;
  /// The commission computed for the line.
  double tempComm = 0;
  /// The end the customer wants for the line's extended warranty.
  TDateTime tempWantedExtWarrEndDate;
  /// The line's transfer, as the transfer classes sum it up.
  TSimpleTransferInfo tempTransferInfo;
  /// The chain is low on the article.
  bool lowCorp = false;
  /// What the order-management system last said of the line's return, and its line id there.
  TOrderDynamicsReturnabilityStatus LastOrderDynamicsReturnabilityStatus = rsUnknown;
  std::string tempOrderDynamicsExternalLineId;
  /// The line was merged with another on the receipt.
  bool tempMergedLineOnReceipt = false;
  /// The membership being prepared for the line; none when freed.
  TBOCacheRef<TBoPWMEMBERSHIP> tempMembershipInPreparation;
  /// Stock was allocated from a fulfilment branch, and which branch provides it.
  bool tempMfsAllocated = false;
  TBOCacheRef<TBoPRSALESBRANCH> tempMfsForProvisioningFromBranch;
  /// The branch really selling, the order type of a special order, the customer's name and
  /// phone as entered.
  std::string tempSelectedRealBranchId;
  std::string tempSaOrderType;
  std::string tempCustName;
  std::string tempCustPhone;
  /// Allocated and remaining quantities.
  std::int32_t tempAllocQty = 0;
  std::int32_t tempRemQty = 0;
  /// The customer resource's standing the line refers to; none when freed.
  TBOCacheRef<TBoPRCUSTRESSSTANDING> tempStandingRef;
  /// The transfer of the line's bill of material was updated.
  bool tempBomTransferUpdated = false;
  /// The price shown for the line.
  double tempDisplaySellPrice = 0;
  /// The customer answered the warranty offer on the customer screen, and refused it.
  bool tempWarrantyResponseFromCustomerScreen = false;
  bool tempWarrantyWasRefusedByCustomer = false;
  /// Why the last subsidy test failed.
  std::string tempSubsidyDetailMsg;
  /// The largest positive amount the customer's account may take.
  double tempMaxPositiveCacAmnt = 0;

 private:
  /// A split row of the line for that employee, made live and added to the split map.
  void AddSplitRow(const std::string& employeeId, double percentage);
  /// Step of CalculateTaxes over the definition's rows, the tax map writable.
  void ComputeTaxRows(TBoPRTAXDEF* taxDef);

  TBOCacheRef<TBoPRSKU> FSKU;
  TBOCacheRef<TBoPRPRODUCT> FProduct;
  TBOCacheRef<TBoPWNONLISTEDPROD> FNLP;
  TLoadedMap FKitItems;
  TLoadedMap FPictureMap;
  std::vector<std::string> FSNBlock;
};

}  // namespace kestrune
