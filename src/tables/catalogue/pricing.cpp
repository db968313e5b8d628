/*
 * Chooses a product's selling-price row for a day among price zones and caches the choice on the
 * product. getPricingForDate builds a cache key and reuses the cached row while the product's
 * generation is not older than gPriceCacheGeneration. Otherwise it queries the customer-zone
 * and/or branch-zone rows through QueryPricing and picks one by zone priority. prevPricing links a
 * pricing row to the row of the same product and zone that ended the day before it started.
 */
#include "tables/catalogue/pricing.hpp"

#include <vector>

#include "common/date_time.hpp"
#include "tables/catalogue/catalogue_cache.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

// Raising this counter makes pricing caches stale: a product whose FPriceCacheGenSeq is below it
// skips the cache lookup and then records the current value.
std::atomic<std::int32_t> gPriceCacheGeneration{100};

namespace {

/// An element asked for: its rows and the rows for every element; else only the latter.
bool AsksElement(const std::string& dim1Opt) { return !dim1Opt.empty() && dim1Opt != "------"; }

}  // namespace

TBoPRPRICING* TBoPRPRICING::prevPricing() {
  return CachedObject(FPrevPricing, [&] {
    // EFDATESTART minus one is cast to a date in SQL, so any gap or overlap between the two
    // windows leaves no previous row.
    return static_cast<TBoPRPRICING*>(TBusinessObject::LoadBySQL(
        BOAlias(),
        "select * from PrPricing where productid = ? and efdateends = CAST(? AS DATE) "
        "and pricezoneid = ?",
        {TDbValue(PRODUCTID_Field().AsString()), TDbValue(EFDATESTART_Field().AsDateTime() - 1),
         TDbValue(PRICEZONEID_Field().AsString())},
        TBoPRPRICING::StaticClassInfo(), false, false, true, false, true));
  });
}

TBoPRPRICING* TBoPRPRODUCT::QueryPricing(TDateTime day, const std::string& zoneCondition,
                                         const std::string& zoneId, const std::string& dim1Opt) {
  // zoneCondition is spliced into the SQL text and must hold exactly one "?", which binds zoneId
  // as the second parameter.
  std::string sql = "SELECT * FROM prpricing WHERE productid = ? AND " + zoneCondition +
                    " AND CAST(? AS DATE) BETWEEN efdatestart AND efdateends";
  std::vector<TDbValue> params{TDbValue(PRODUCTID_Field().AsString()), TDbValue(zoneId),
                               TDbValue(day)};
  if (AsksElement(dim1Opt)) {
    // With an element asked for, both its own rows and the rows without an element qualify; the
    // ordering below prefers the element's own row.
    sql += " AND ((selemid = ?) OR (selemid IS NULL) OR (selemid = ''))";
    params.emplace_back(dim1Opt);
  } else {
    sql += " AND ((selemid IS NULL) OR (selemid = ''))";
  }
  // The zone sorting last first (a branch zone beats "00"), the element's row before the row
  // for every element (nulls sort last), then the window ending latest.
  sql += " ORDER BY pricezoneid DESC, selemid DESC, efdateends DESC ROWS 1";
  return static_cast<TBoPRPRICING*>(TBusinessObject::LoadBySQL(
      "BO_PR", sql, params, TBoPRPRICING::StaticClassInfo(), false, true, true, false, true));
}

std::string TBoPRPRODUCT::PricingCacheKey(TDateTime aDate, const std::string& aBranchPriceZoneId,
                                          const std::string& aCustPriceZoneID,
                                          const std::string& dim1Opt, TZonePriority zonePriority) {
  // zpGlobal is resolved to gDefaultZonePriority, so an explicit default priority and zpGlobal
  // give the same key. Example: day value 45000, branch "05", customer "12", no element and
  // priority 2 give "45000_05_12__2".
  const TZonePriority priority = zonePriority == zpGlobal ? gDefaultZonePriority : zonePriority;
  return std::to_string(static_cast<long long>(DateOf(aDate).Value)) + "_" + aBranchPriceZoneId +
         "_" + aCustPriceZoneID + "_" + dim1Opt + "_" + std::to_string(static_cast<int>(priority));
}

TBoPRPRICING* TBoPRPRODUCT::getPricingForDate(TDateTime aDate,
                                              const std::string& aBranchPriceZoneId,
                                              const std::string& aCustPriceZoneID,
                                              const std::string& dim1Opt,
                                              TZonePriority zonePriority) {
  const TZonePriority priority = zonePriority == zpGlobal ? gDefaultZonePriority : zonePriority;
  const TDateTime day = DateOf(aDate);
  const std::string key =
      PricingCacheKey(aDate, aBranchPriceZoneId, aCustPriceZoneID, dim1Opt, priority);
  const std::int32_t generation = gPriceCacheGeneration.load();
  {
    TSyncWriteGuard guard(gBofSync);
    // The cache is trusted only when this product's generation has caught up with the global one.
    if (FPriceCacheGenSeq >= generation) {
      auto found = FPricingCache.find(key);
      // A row the repository freed since is looked up again.
      if (found != FPricingCache.end() && found->second.LookedUp()) return found->second.get();
    }
    FPriceCacheGenSeq = generation;
  }

  TBoPRPRICING* custRow = nullptr;
  // The customer zone is queried only when it is set, differs from the branch zone, and the
  // priority uses it.
  if ((priority == zpCust || priority == zpBestOfTwo) && !aCustPriceZoneID.empty() &&
      aCustPriceZoneID != aBranchPriceZoneId) {
    custRow = QueryPricing(day, "(pricezoneid = ?)", aCustPriceZoneID, dim1Opt);
  }
  TBoPRPRICING* branchRow = nullptr;
  // The branch query, which also accepts zone "00", runs when no customer row was found or the
  // priority needs a branch row.
  if (custRow == nullptr || priority == zpBranch || priority == zpBestOfTwo) {
    branchRow =
        QueryPricing(day, "(pricezoneid = '00' OR pricezoneid = ?)", aBranchPriceZoneId, dim1Opt);
  }

  TBoPRPRICING* result = nullptr;
  switch (priority) {
    case zpBranch:
      result = branchRow;
      break;
    case zpBestOfTwo:
      // Best of two takes the lower PKPRICE1, and the branch row wins a tie. Example: branch 10.00
      // and customer 9.50 give the customer row.
      if (custRow != nullptr && branchRow != nullptr) {
        result = branchRow->PKPRICE1_Field().AsFloat() > custRow->PKPRICE1_Field().AsFloat()
                     ? custRow
                     : branchRow;
      } else {
        result = custRow != nullptr ? custRow : branchRow;
      }
      break;
    // zpCust, and any priority not named above, prefers the customer row.
    default:
      result = custRow != nullptr ? custRow : branchRow;
      break;
  }
  TSyncWriteGuard guard(gBofSync);
  // The chosen row, even null, is stored under the key for this generation.
  FPricingCache[key].set(result);
  return result;
}

TBoPRPRICING* TBoPRPRODUCT::getTodayPricing(const std::string& aBranchPriceZoneID,
                                            const std::string& aCustPriceZoneID,
                                            const std::string& dim1Opt) {
  // zpGlobal defers the zone choice to gDefaultZonePriority.
  return getPricingForDate(Date(), aBranchPriceZoneID, aCustPriceZoneID, dim1Opt, zpGlobal);
}

}  // namespace kestrune
