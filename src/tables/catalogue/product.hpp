// Products: the article above its SKUs, with its description by the description mode, its
// classification, kinds, units of measure and cost.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "bo/bo_cache_ref.hpp"
#include "bo/bo_map.hpp"
#include "bo/language_utils.hpp"
#include "tables/generated/catalogue_tables.hpp"
#include "tables/loaded_map.hpp"

namespace kestrune {

/// How `getCost` picks among the product's costs.
enum TCPLCostMethod { cmHighestCost, cmLowestCost, cmCommissionnableCost };

/// Which price zone wins in `getPricingForDate`.
enum TZonePriority {
  /// gDefaultZonePriority.
  zpGlobal,
  /// The customer zone's row when there is one, else the branch zone's.
  zpCust,
  /// The branch zone's row only.
  zpBranch,
  /// The row with the lower PKPRICE1 of the two, the branch zone's on a tie.
  zpBestOfTwo
};

/// The zone priority that zpGlobal stands for.
inline constexpr TZonePriority gDefaultZonePriority = zpCust;
/// Product pricing caches filled under a lower generation are asked again.
extern std::atomic<std::int32_t> gPriceCacheGeneration;

/// The bins flag of a product when neither it nor its subclass gives one, and of a SKU without
/// product.
inline constexpr bool gDefaultBinable = false;

/// Text 1 or text 2 of a product's column pair for the language asked (a language other than
/// English or French means the user's), in title or sentence case when `changeCase` and
/// gDescCaseEnabled.
std::string getProductLangText(const std::string& text1, const std::string& text2, bool changeCase,
                               TLanguage specificLang);

/// A customer's price of a product and the price list it comes from.
struct TPriceByCustEntry {
  double priceVal = 0;
  std::string pricelistid;
};

class TBoPRPRODUCT final : public TBasePRPRODUCT {
 public:
  TBoPRPRODUCT(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRPRODUCT(aPK, aBOAlias) {}

  /// The description by gProductDescMode, cased on request, in `specificLang` when it is English
  /// or French.
  std::string getDesc(bool titleCaseOrSentenceCase, TLanguage specificLang);
  /// "VAL_PROD_DESC_1": the description as stored; other names as the base.
  std::string getStrValue(const std::string& valueName) override;

  /// The subclass row (raises when missing); kept after the first call.
  TBoPRPSUBCLASS* getPSubclass();
  /// The subclass's class row (raises when missing); kept after the first call.
  TBoPRPCLASS* getPClass();
  /// The class's merchandise department (raises when missing); kept after the first call.
  TBoPRPMERCHDEPT* getDept();
  /// The brand, none without BRANDID or row; kept after the first call.
  TBoPRBRAND* getBrand();
  /// The season, none without PSEASONID or row; kept after the first call.
  TBoPRPSEASON* getPSeason();

  /// EXPLODEKITATSALE is "Y".
  bool isKit();
  /// EXPLODEKITATSALE is "A", or BMKS "K" with EXPLODEKITATSALE "N" or empty.
  bool isAssemblyKit();
  /// BOMTEMPLATEID is not empty.
  bool isBomKit();
  /// BMKS "S" with GIFTCERTFLAG "C".
  bool isGiftCertificate();
  /// BMKS "S", a gift certificate, or ENFORCESERIAL "Y" or "S".
  bool isSerialNumberProduct();
  /// SHIPALONE is "Y".
  bool isShipAlone();
  /// WARRANTYCODE is "CLY".
  bool isEligibleForClydeWarranty();
  /// BINABLE, else the subclass's BINABLE, else gDefaultBinable; kept after the first call.
  bool isBinable();

  /// The unit of UNITOFMEASURE, none when empty or missing; kept after the first call.
  TBoPRUNITOFMEASURE* storageUofM();
  /// The unit of DISPUOFM, the storage unit when empty or missing; kept after the first call.
  TBoPRUNITOFMEASURE* dispUofM();
  /// The storage unit exists and prompts at scan.
  bool isSpecialUnitOfMeasure();
  /// Another product of the coordinate group has a special unit; computed once.
  bool isExplodableToOtherUofM();
  /// A storage-unit value shown in the display unit (unchanged when the factor is 0).
  double dispUofMPrice(double storagevalue);

  /// The cost by the method, pkPrice where the costs give none.
  double getCost(TCPLCostMethod costMethod, double pkPrice);

  /// The pricing row valid on the day of aDate in the branch zone (or zone "00") and the
  /// customer's zone, chosen by zonePriority, for the element dim1Opt or for every element;
  /// none when there is no row. Kept per day, zones, element and priority.
  TBoPRPRICING* getPricingForDate(TDateTime aDate, const std::string& aBranchPriceZoneId,
                                  const std::string& aCustPriceZoneID, const std::string& dim1Opt,
                                  TZonePriority zonePriority);
  /// The key of getPricingForDate's answer: day number, zones, element and resolved priority,
  /// "_" between.
  static std::string PricingCacheKey(TDateTime aDate, const std::string& aBranchPriceZoneId,
                                     const std::string& aCustPriceZoneID,
                                     const std::string& dim1Opt, TZonePriority zonePriority);
  /// getPricingForDate for today with gDefaultZonePriority.
  TBoPRPRICING* getTodayPricing(const std::string& aBranchPriceZoneID,
                                const std::string& aCustPriceZoneID, const std::string& dim1Opt);

  /// Whether the resource's contract subsidises the product; else `reason` says why not. The
  /// answer for the last resource evaluated is kept. Raises EBONotFoundInDB when the resource or
  /// its price list is missing.
  bool isEligibleForSubsidy(const std::string& ressid, std::string& reason);

  /// The product's stock row at the branch, none when missing; the last one is kept.
  TBoPRPRODBYBRANCH* prodByBranch(const std::string& aBranchid);
  /// ONHAND at the branch: the product's branch row for "*", "*", "*", else the sum over the SKUs
  /// whose dimension elements equal the asked ones ("*": any).
  std::int32_t getTotalInStoreOnHand(const std::string& branchid, const std::string& dim1,
                                     const std::string& dim2, const std::string& dim3);
  /// ONHAND for "*", "*", "*", else the sum of ONHANDCORP over the matching SKUs.
  std::int32_t getTotalCorpOnHand(const std::string& dim1, const std::string& dim2,
                                  const std::string& dim3);
  /// Some SKU has a bin row at the branch (with a level other than 0 unless
  /// includeBinLevelsAtZero).
  bool hasBinLevelsInTheStore(const std::string& branchId, bool includeBinLevelsAtZero,
                              bool refreshBinSkuMapFromDb);
  /// Not for INVCREATESTAT "X" or "K", nor where the location's row has STOCKFLAG "N".
  bool CanBeSoldBySellingLocation(TBoPRSALESBRANCH* sellingLocation);

  /// The products sharing COORDINATEGRP, this one included; empty without a group or at 250
  /// members or more. Loaded once for the whole group: members not loaded yet take this map's
  /// members. A failed load, or a member freed since, makes the next call load again.
  TBOMap* getCoordGrpProductMapRef();
  /// The group member flagged MASTER_OF_COORDGRP "Y", none without; computed once.
  TBoPRPRODUCT* getMasterCoordGrpProduct();
  /// The first SKU whose dimensions 1 and 2, and 3 when dim3ElemId is not empty, equal the
  /// ones given, blanks around them ignored; none when no SKU matches.
  TBoPRSKU* getSkuMatchingDims(const std::string& aColorSElemId, const std::string& aSizeSElemId,
                               const std::string& dim3ElemId);
  /// The number of distinct dimension-2 elements of the SKUs, case ignored.
  int getDistinctSizeCount();
  /// The colour abbreviation when every SKU has the same colour, else empty; queried once.
  std::string getDim1DescIfUniqueDim1();
  /// The product's value of characteristic attrId as text (a float as a number); empty when the
  /// product has none.
  std::string getAttrVal(std::int32_t attrId);
  /// The display value of characteristic attrId, in title case when asked; empty when none.
  std::string getAttrDisplayValue(std::int32_t attrId, bool titleCaseOrSentenceCase);
  /// The product's own rental types, else its subclass's; loaded once while RentalTypesLoaded.
  /// Raises EBOException when the product names no subclass (a product not yet filled in).
  TBOMap* getRentalTypes();
  /// The rental types are loaded and none was freed since; set false to load them again on the
  /// next call.
  bool RentalTypesLoaded() { return FRentalTypes.isLoaded(); }
  void setRentalTypesLoaded(bool value) { value ? FRentalTypes.setLoaded() : FRentalTypes.Reset(); }
  /// The product's pictures not marked deleted; loaded again only when one was freed.
  TBOMap* PictureMap();
  /// The warranties sold as a SKU of the effective warranty group; loaded again only when one
  /// was freed.
  TBOMap* warrMap();
  /// WARRGROUPID, else the subclass's; 0 for none.
  std::int32_t getEffectiveWarrGroupId();

  /// Scratch values for callers: a quantity to adjust and a unit conversion factor.
  std::int32_t tempAdjQty = 0;
  double tempConvFactor = 0;

 private:
  /// The customer-zone or branch-zone pricing row of a day.
  TBoPRPRICING* QueryPricing(TDateTime day, const std::string& zoneCondition,
                             const std::string& zoneId, const std::string& dim1Opt);
  /// The subsidy evaluation for a resource: true, or false with the reason.
  bool EvaluateSubsidy(const std::string& ressid, std::string& reason);

  TBOCacheRef<TBoPRPSUBCLASS> FPSubclass;
  TBOCacheRef<TBoPRPCLASS> FPClass;
  TBOCacheRef<TBoPRPMERCHDEPT> FDept;
  TBOCacheRef<TBoPRBRAND> FBrand;
  TBOCacheRef<TBoPRPSEASON> FPSeason;
  TBOCacheRef<TBoPRUNITOFMEASURE> FstorageUofM;
  TBOCacheRef<TBoPRUNITOFMEASURE> FdispUofM;
  std::string FBinable;
  std::string FIsExplodableToOtherUofM;
  std::map<std::string, TBOCacheRef<TBoPRPRICING>> FPricingCache;
  std::int32_t FPriceCacheGenSeq = 0;
  TBOCacheRef<TBoPRPRODBYBRANCH> FProdByBranch;
  std::string FLastRessIdForSubsidyEval;
  bool FLastEligForSubsidyForRessResult = false;
  std::string FlastSubsidyDetailMsg;
  TLoadedMap FCoordGrpProductMapRef;
  TBOCacheRef<TBoPRPRODUCT> FMasterCoordGrpProduct;
  std::string FDim1DescIfUniqueDim1 = ".";
  TLoadedMap FRentalTypes;
  TLoadedMap FPictureMap;
  TLoadedMap FWarrMap;
  // Kept for the point-of-sale program's price and payment screens; no rule here uses them.
  std::int32_t FLastDiscGroupIdUsedForMinPrice = 0;
  double FLastMinPriceForCachedDiscGroupId = 0;
  double FLastMinPriceForPE1ext = -1;
  std::map<std::string, TPriceByCustEntry> FPriceByCust;
  std::string FLastSchoolIdCached;
  std::string FProdNoteText;
  std::unique_ptr<TBOMap> FMnNotesMap;
  bool FIsSynchronyPaymentProduct = false;
  bool FIsFortivaPaymentProduct = false;
  bool FisCorvanePelrithPaymentProduct = false;
};

}  // namespace kestrune
