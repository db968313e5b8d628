// SKUs: one product in one combination of dimension elements, with its descriptions, sort keys,
// vendor barcode and kinds, and the settings of the SKU rules that other classes read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "bo/bo_cache_ref.hpp"
#include "bo/bo_map.hpp"
#include "common/date_time.hpp"
#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

class TBoPWOPTOEXAM;

/// Product descriptions take the case asked for only while this is true.
extern std::atomic<bool> gDescCaseEnabled;
/// Where a product's description comes from ("N": its captions); written at start-up only.
extern std::string gProductDescMode;
/// The SKU of the outside provider's warranty; empty in this system.
inline const std::string gClydeWarrantySkuId;
/// The SKU of shipping charges; empty in this system.
inline const std::string gShippingChargeSkuId;
/// How warehouses count in a branch's availability to sell; empty in this system.
inline const std::string gWarehouseAvailMode;

class TBoPRSKU final : public TBasePRSKU {
 public:
  TBoPRSKU(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePRSKU(aPK, aBOAlias) {}

  /// The product; none when missing, which is asked for again on the next call.
  TBoPRPRODUCT* getProduct();

  /// The element id (SELEMID) of dimension 1, 2 or 3; computed once.
  std::string dim1();
  std::string dim2();
  std::string dim3();
  /// The characteristic id of the product's dimension position 1, 2 or 3; computed once.
  std::string dim1EleClass();
  std::string dim2EleClass();
  std::string dim3EleClass();

  /// The element captions in language 1, ", " between; kept once not empty.
  std::string skuDesc1();
  /// The element captions in language 2 (language 1 where empty); kept once not empty.
  std::string skuDesc2();
  /// skuDesc1 or, for a French reader, skuDesc2 when not empty.
  std::string skuText();
  /// Product description, SKUID and SKU text, " - " between the parts present.
  std::string productAndSkuDesc();
  /// Product description and SKU text, " - " between when both are present.
  std::string prodAndSkuDescSimple();
  /// The descriptions and product code by value name; other names as the base.
  std::string getStrValue(const std::string& valueName) override;

  /// PRODUCTCODE and the order key of each dimension element, "_" before each key.
  std::string SortKeyByProductCodeElementOrders();
  /// Department, class, subclass and SortKeyByProductCodeElementOrders, "_" between.
  std::string SortKeyByDeptClSclProductCodeElementOrders();
  /// The code flagged as vendor barcode, else the last code other than the SKUID, else the
  /// SKUID.
  std::string getVendorBarcode();

  /// The product is an assembly kit.
  bool isAssemblyKit();
  /// The product is a bill-of-material kit.
  bool isBomKit();
  /// The product is managed in bins (gDefaultBinable without product).
  bool isBinable();
  /// The product's class, through its subclass.
  TBoPRPCLASS* getPClass();
  /// The product's subclass takes part in optical promotions.
  bool isEligibleToOptoPromo();
  /// The neutral embroidery or screen-print SKU of its colour and size.
  bool isEmbroiderySourceSku();
  /// An embroidered or screen-printed SKU.
  bool isEmbroideryFinalSku();
  /// A source or a final embroidery SKU.
  bool isEmbroideryCompatible();
  /// This SKU when it is a source; for a final SKU the product's SKU of the same colour and size
  /// with the neutral third element. Raises when not compatible or when no source exists.
  TBoPRSKU* getEmbroiderySourceSku();
  /// The product's rental types; none without product.
  TBOMap* getRentalTypes();
  /// The product's characteristic texts; empty without product.
  std::string getAttrVal(std::int32_t attrId);
  std::string getAttrDisplayValue(std::int32_t attrId, bool titleCaseOrSentenceCase);
  /// Some warranty names this SKU; one query per process.
  bool isWarrantySku();

  /// The availability to sell of the branches that ship, negative ones adding nothing.
  std::int32_t getCorpAvailableToShip();
  /// tempCorpAvail when set from the head office, else the availability to sell of every
  /// branch, negative ones adding nothing.
  std::int32_t getCorpAvailToSell();
  /// ONHAND and ONORDER of the warehouses less RESERVED and SALESBO of every existing branch.
  std::int32_t getCorpAvailForPreSale();

  /// Answered for "VAL_LAST_INV_ADJ_QTY_FETCHED"; set by callers.
  std::int32_t latestInvAdjQtyFetched = 0;
  /// The quantity a delivery zone must hold for this SKU; set by callers.
  std::int32_t requiredQtyToShip = 0;
  /// When set, the corporate availability to sell is tempCorpAvail.
  bool tempCorpAvailSetFromHo = false;
  /// The corporate availability given by the head office.
  std::int32_t tempCorpAvail = 0;
  /// The SKU is a tax rebate; set by callers.
  bool isTaxRebateSku = false;

  /// The SKU's stock rows with days of stock, and the branches that can ship it from
  /// non-blocked stock, as callers fill them; not owned.
  TBOMap& skuDaysSbbMap() { return FskuDaysSbbMap; }
  TBOMap& storesThatCanShipNonBlockedWithStock() { return FstoresThatCanShipNonBlockedWithStock; }

  // Working values set and read by callers; no rule here reads them.

  TDateTime lastEventAuditOutOfStock;
  TDateTime lastEventAuditRequestToAmbrel;
  std::int32_t tempQtyToMove = 0;
  /// The optometry exam the SKU is chosen for; none when freed.
  TBOCacheRef<TBoPWOPTOEXAM> tempExam;
  std::int32_t tempOptoOrderLineQty = 0;
  double tempOptoOrderLineUnitPrice1 = 0;
  double tempOptoOrderLineUnitPrice2 = 0;
  double tempOptoOrderLineUnitPrice3 = 0;
  std::int32_t tempQty = 0;
  /// The SKU's place in a bill of material being assembled.
  bool tempBomWanted = false;
  bool tempBomIsChildOfAnotherLeftOver = false;
  bool tempBomIsChildOfWanted = false;
  bool tempBomHasWantedChild = false;
  std::string tempBomMasterProductCode;
  /// The bill of material's master SKU; none when freed.
  TBOCacheRef<TBoPRSKU> tempBomMasterSku;
  double tempPrice = 0;

 private:
  std::string Dim(int orderIndex);
  std::string DimEleClass(int orderIndex);

  TBOCacheRef<TBoPRPRODUCT> FProduct;
  std::string FDim[3] = {"??????", "??????", "??????"};
  std::string FDimEleClass[3] = {"??????", "??????", "??????"};
  std::string FSkuDesc1;
  std::string FSkuDesc2;
  std::string FSortKeyByProductCodeElementOrders;
  std::string FSortKeyByDeptClSclProductCodeElementOrders;
  std::string FBinable;
  std::string FVendorBarcode;
  TBOMap FstoresThatCanShipNonBlockedWithStock{false, true};
  TBOMap FskuDaysSbbMap{false, true};
};

}  // namespace kestrune
