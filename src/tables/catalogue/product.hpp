// Products: the article above its SKUs, with its description by the description mode, its
// classification, kinds, units of measure and cost.
#pragma once

#include <atomic>
#include <string>

#include "bo/bo_cache_ref.hpp"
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
};

}  // namespace kestrune
