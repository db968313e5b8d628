// Products: the article above its SKUs, with its description by the description mode, its
// classification, kinds, units of measure and cost.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "bo/bo_cache_ref.hpp"
#include "bo/bo_map.hpp"
#include "bo/language_utils.hpp"
#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

/// How `getCost` picks among the product's costs.
enum TCPLCostMethod { cmHighestCost, cmLowestCost, cmCommissionnableCost };

/// The bins flag of a product when neither it nor its subclass gives one, and of a SKU without
/// product.
inline constexpr bool gDefaultBinable = false;

/// Text 1 or text 2 of a product's column pair for the language asked (a language other than
/// English or French means the user's), in title or sentence case when `changeCase` and
/// gDescCaseEnabled.
std::string getProductLangText(const std::string& text1, const std::string& text2, bool changeCase,
                               TLanguage specificLang);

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

  /// The products sharing COORDINATEGRP, this one included; empty without a group or at 250
  /// members or more. Loaded once for the whole group: members not loaded yet take this map's
  /// members. A failed load is tried again by the next call.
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
  TBOMap* getRentalTypes();
  /// The rental types are loaded; set false to load them again on the next call.
  bool RentalTypesLoaded() const { return FRentalTypesLoaded.load(); }
  void setRentalTypesLoaded(bool value) { FRentalTypesLoaded.store(value); }
  /// The product's pictures not marked deleted; loaded once.
  TBOMap* PictureMap();
  /// The warranties sold as a SKU of the effective warranty group; loaded once.
  TBOMap* warrMap();
  /// WARRGROUPID, else the subclass's; 0 for none.
  std::int32_t getEffectiveWarrGroupId();

 private:
  TBOCacheRef<TBoPRPSUBCLASS> FPSubclass;
  TBOCacheRef<TBoPRPCLASS> FPClass;
  TBOCacheRef<TBoPRPMERCHDEPT> FDept;
  TBOCacheRef<TBoPRBRAND> FBrand;
  TBOCacheRef<TBoPRPSEASON> FPSeason;
  TBOCacheRef<TBoPRUNITOFMEASURE> FstorageUofM;
  TBOCacheRef<TBoPRUNITOFMEASURE> FdispUofM;
  std::string FBinable;
  std::string FIsExplodableToOtherUofM;
  TBOMap FCoordGrpProductMapRef{false, true};
  std::atomic<bool> FCoordGrpProductMapRefLoaded{false};
  TBOCacheRef<TBoPRPRODUCT> FMasterCoordGrpProduct;
  std::string FDim1DescIfUniqueDim1 = ".";
  TBOMap FRentalTypes{false, true};
  std::atomic<bool> FRentalTypesLoaded{false};
  TBOMap FPictureMap{false, true};
  std::atomic<bool> FPictureMapLoaded{false};
  TBOMap FWarrMap{false, true};
  std::atomic<bool> FWarrMapLoaded{false};
};

}  // namespace kestrune
