// The product's groupings and related lists: coordinate group, SKUs by dimensions, colour,
// characteristic values, rental types, pictures and warranties.
#include <set>

#include "common/utils.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_sql.hpp"
#include "tables/catalogue/catalogue_cache.hpp"
#include "tables/catalogue/characteristics.hpp"
#include "tables/catalogue/pictures.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

namespace {

/// A coordinate group this large is not loaded.
constexpr int kMaxCoordGrpMembers = 250;

/// The product's value of a characteristic, none when the product has none (nothing is
/// written: the empty object only stays in memory).
TBoPRPCARACTVALUE* AttrValue(TBoPRPRODUCT& product, std::int32_t attrId) {
  TBoPRPCARACTVALUE* value =
      TBoPRPCARACTVALUE::getInstance(product.PRODUCTID_Field().AsString(), attrId,
                                     anfCreateEmptyIfNotInDB, afNothing, product.BOAlias());
  // A missing row still yields an object created empty; its dsNotExists status is what turns it
  // into null here, so callers never read its blank fields.
  return value->DBStatus() == dsNotExists ? nullptr : value;
}

}  // namespace

// ---- Coordinate group
// ------------------------------------------------------------------------

TBOMap* TBoPRPRODUCT::getCoordGrpProductMapRef() {
  // Another member's call may already have filled this map, in which case no query runs.
  if (FCoordGrpProductMapRef.isLoaded()) return &FCoordGrpProductMapRef.map();
  const std::string group = COORDINATEGRP_Field().AsString();
  TBOMap members(false, true);
  // Only the emptiness test trims; "NA", "-" and the queries use the group as stored.
  if (!Trim(group).empty() && group != "NA" && group != "-") {
    // Counting first keeps groups of kMaxCoordGrpMembers or more from being loaded at all; a
    // missing count reads as "0".
    const int count = TrimStrToInt(
        BoGetSqlValueStr(BOAlias(), "select count(*) from PRPRODUCT where COORDINATEGRP = ?", false,
                         "0", {TDbValue(group)}));
    // Example: 249 members load. At 250, members stays empty, so only this product's map gets
    // filled, empty, and later calls return that empty map.
    if (count < kMaxCoordGrpMembers) {
      members.LoadBySQL(BOAlias(), "select * from PRPRODUCT where COORDINATEGRP = ?",
                        {TDbValue(group)}, TBoPRPRODUCT::StaticClassInfo(), true, true, true, false,
                        true);
    }
  }
  // One load serves the whole group; this product too, should the query not have listed it.
  auto share = [&](TBoPRPRODUCT& member) {
    // Load runs the filler only for a map not loaded yet, so a member that already holds a group
    // map keeps it.
    member.FCoordGrpProductMapRef.Load([&](TBOMap& list) {
      for (std::size_t i = 0; i < members.count(); ++i) list.AddBO(members.getItem(i), true);
    });
  };
  for (std::size_t i = 0; i < members.count(); ++i) {
    share(*static_cast<TBoPRPRODUCT*>(members.getItem(i)));
  }
  share(*this);
  return &FCoordGrpProductMapRef.map();
}

TBoPRPRODUCT* TBoPRPRODUCT::getMasterCoordGrpProduct() {
  // A group of "NA" or "-" passes this test but gets an empty map below, so the answer is still
  // null.
  return CachedObject(FMasterCoordGrpProduct, [&]() -> TBoPRPRODUCT* {
    if (COORDINATEGRP_Field().AsString().empty()) return nullptr;
    TBOMap* members = getCoordGrpProductMapRef();
    for (std::size_t i = 0; i < members->count(); ++i) {
      auto* member = static_cast<TBoPRPRODUCT*>(members->getItem(i));
      // If several members are flagged, the first one in the map wins.
      if (member->MASTER_OF_COORDGRP_Field().AsString() == "Y") return member;
    }
    return nullptr;
  });
}

// ---- SKUs by dimensions
// ----------------------------------------------------------------------

TBoPRSKU* TBoPRPRODUCT::getSkuMatchingDims(const std::string& aColorSElemId,
                                           const std::string& aSizeSElemId,
                                           const std::string& dim3ElemId) {
  const std::string color = Trim(aColorSElemId);
  const std::string size = Trim(aSizeSElemId);
  const std::string third = Trim(dim3ElemId);
  TBOMap* skus = PRSKU_Map();
  for (std::size_t i = 0; i < skus->count(); ++i) {
    auto* sku = static_cast<TBoPRSKU*>(skus->getItem(i));
    if (Trim(sku->dim1()) == color && Trim(sku->dim2()) == size &&
        (dim3ElemId.empty() || Trim(sku->dim3()) == third)) {
      // The first match in the SKU map's order is returned.
      return sku;
    }
  }
  return nullptr;
}

int TBoPRPRODUCT::getDistinctSizeCount() {
  std::set<std::string> sizes;
  TBOMap* skus = PRSKU_Map();
  for (std::size_t i = 0; i < skus->count(); ++i) {
    // Upper-casing folds "m" and "M" into one size; an empty dim2 counts as one size too.
    sizes.insert(UpperCase(static_cast<TBoPRSKU*>(skus->getItem(i))->dim2()));
  }
  return static_cast<int>(sizes.size());
}

std::string TBoPRPRODUCT::getDim1DescIfUniqueDim1() {
  // "." marks not yet queried, so an empty answer is kept like any other.
  return CachedText(FDim1DescIfUniqueDim1, ".", [&] {
    // Two distinct abbreviations are enough to know the colour is not unique, hence ROWS 2;
    // colours sharing one abbreviation count as one.
    auto query = CreateBOIBSQL(
        "BO_PR",
        "select distinct sce.abbr_1 from PRSKU s join PRSCARACTVALUE sc on (sc.productid = "
        "s.productid and sc.skuid = s.skuid and sc.scaractid = 'COL') join PRSCARACTELEMENTS sce "
        "on (sc.selemid = sce.selemid and sce.scaractid = sc.scaractid) where s.productid = ? "
        "ROWS 2",
        false, false);
    query->Param(0) = TDbValue(PRODUCTID_Field().AsString());
    query->ExecQuery();
    // No colour row at all gives empty.
    if (query->Eof()) return std::string();
    std::string abbr = query->Field(0).AsString();
    query->Next();
    // A second row means two different abbreviations, so the answer is empty.
    return query->Eof() ? abbr : std::string();
  });
}

// ---- Characteristics
// -------------------------------------------------------------------------

std::string TBoPRPRODUCT::getAttrVal(std::int32_t attrId) {
  TBoPRPCARACTVALUE* value = AttrValue(*this, attrId);
  if (value == nullptr) return "";
  // The characteristic is loaded with anfLoadFromDB; VALUETYPE "F" takes the number from
  // VALUEFLOAT, and every other type takes the display value.
  TBoPRPCARACT* caract = value->PCARACTID_PRPCARACT(anfLoadFromDB, afNothing);
  if (caract->VALUETYPE_Field().AsString() == "F") {
    return FloatToStr(value->VALUEFLOAT_Field().AsFloat());
  }
  return value->displayValue();
}

std::string TBoPRPRODUCT::getAttrDisplayValue(std::int32_t attrId, bool titleCaseOrSentenceCase) {
  TBoPRPCARACTVALUE* value = AttrValue(*this, attrId);
  if (value == nullptr) return "";
  const std::string text = value->displayValue();
  if (!titleCaseOrSentenceCase) return text;
  // TranslateBOText takes the English form first and the French form second, so English gets
  // proper case and French only a raised first letter.
  return TranslateBOText(ProperCase(text, true), CapitalizeFirst(text));
}

// ---- Rental types, pictures, warranties
// ----------------------------------------------------------

TBOMap* TBoPRPRODUCT::getRentalTypes() {
  return &FRentalTypes.Load([&](TBOMap& types) {
    TBOMap* own = PRPRODRENTALTYPE_Map();
    // Any own rental type replaces the subclass's list entirely; the two are never merged.
    if (own->count() > 0) {
      for (std::size_t i = 0; i < own->count(); ++i) {
        auto* row = static_cast<TBoPRPRODRENTALTYPE*>(own->getItem(i));
        // Each link row is resolved to its rental type with anfLoadFromDB.
        types.AddBO(row->RENTALTYPEID_PRRENTALTYPE(anfLoadFromDB, afNothing), true);
      }
    } else {
      TBoPRPSUBCLASS* subclass = PCLASSID_PSUBCLASSID_PRPSUBCLASS(anfLoadFromDB, afNothing);
      if (subclass == nullptr) {
        throw EBOException("Product " + PRODUCTID_Field().AsString() +
                           " has no subclass to take its rental types from.");
      }
      TBOMap* inherited = subclass->PRPSUBCRENTALTYPE_Map();
      for (std::size_t i = 0; i < inherited->count(); ++i) {
        auto* row = static_cast<TBoPRPSUBCRENTALTYPE*>(inherited->getItem(i));
        types.AddBO(row->RENTALTYPEID_PRRENTALTYPE(anfLoadFromDB, afNothing), true);
      }
    }
  });
}

TBOMap* TBoPRPRODUCT::PictureMap() {
  return &FPictureMap.Load([&](TBOMap& pictures) {
    // Pictures are looked up by the entity name "PRODUCT" and the product id.
    LoadEntityPictures(pictures, "PRODUCT", PRODUCTID_Field().AsString());
  });
}

std::int32_t TBoPRPRODUCT::getEffectiveWarrGroupId() {
  const std::int32_t own = WARRGROUPID_Field().AsInteger();
  // 0 doubles as none, so a group id of 0 on the product defers to the subclass.
  if (own != 0) return own;
  TBoPRPSUBCLASS* subclass = PCLASSID_PSUBCLASSID_PRPSUBCLASS(anfLoadFromDB, afNothing);
  // Unlike getRentalTypes, a null subclass here just gives 0 instead of raising.
  return subclass != nullptr ? subclass->WARRGROUPID_Field().AsInteger() : 0;
}

TBOMap* TBoPRPRODUCT::warrMap() {
  return &FWarrMap.Load([&](TBOMap& warranties) {
    const std::int32_t group = getEffectiveWarrGroupId();
    // With no group the map is left empty.
    if (group == 0) return;
    // Only the group's warranties that have a SKU, neither null nor empty, are taken.
    warranties.LoadBySQL("BO_PR",
                         "select w.* from PRWarrGroupWarr wgw join PRWarr w on (wgw.warrid = "
                         "w.warrid and wgw.warrgroupid = ? and w.skuid <> '' and w.skuid is not "
                         "null)",
                         {TDbValue(group)}, TBoPRWARR::StaticClassInfo(), true, true, true, false,
                         true);
  });
}

}  // namespace kestrune
