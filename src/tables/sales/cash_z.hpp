// Cash Z periods: a drawer's working period from float-in to close with its deposits, counted
// totals and petty cash. The cash Z keeps the head-office request the upload job fills and the
// list of its changed rows it sends.
#pragma once

#include <string>
#include <vector>

#include "bo/bo_cache_ref.hpp"
#include "bo/bo_list.hpp"
#include "bo/bo_map.hpp"
#include "tables/generated/sales_tables.hpp"
#include "tables/owned_slot.hpp"

namespace kestrune {

class TBoPRDRAWER final : public TBasePRDRAWER {
 public:
  TBoPRDRAWER(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePRDRAWER(aPK, aBOAlias) {}
  /// The drawer's employee sessions (PWDRAWSESSEMPL rows) known last; not owned.
  TBOMap* lastDseKnowledgeMap() { return &FlastDseKnowledgeMap; }
  /// "VAL_DRAWER_USERS": the distinct employees of lastDseKnowledgeMap joined with ", ", by
  /// very short name when more than 3; other names as the base.
  std::string getStrValue(const std::string& valueName) override;

 private:
  TBOMap FlastDseKnowledgeMap{false, true};
};

class TBoPWCASHZ final : public TBasePWCASHZ {
 public:
  TBoPWCASHZ(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePWCASHZ(aPK, aBOAlias) {}
  /// The head-office request (a TManageCashZInput), made empty on first use; the cash Z frees it.
  template <typename TManageCashZInput>
  TManageCashZInput* getManageCashZInput() {
    return FManageCashZInput.get<TManageCashZInput>();
  }
  /// The cash Z's changed rows the upload job sends with the request; not owned.
  TBOList& BoWithOpTypeToSendList() { return FBoWithOpTypeToSendList; }
  /// The drawer of DRAWERID, looked up once (null without DRAWERID); a missing drawer raises
  /// and is looked up again on the next read.
  TBoPRDRAWER* Drawer();
  /// Replaces the looked-up drawer.
  void setDrawer(TBoPRDRAWER* drawer) { FDrawer.set(drawer); }
  /// "VAL_CASHZ_DRAWERLABEL", "VAL_CASHZ_DRAWERUSERS" (empty without a drawer); other names as
  /// the base.
  std::string getStrValue(const std::string& valueName) override;

 private:
  // Members go in reverse: the request, then the send list.
  TBOCacheRef<TBoPRDRAWER> FDrawer;
  TBOList FBoWithOpTypeToSendList;
  TOwnedSlot FManageCashZInput;
};

class TBoPWCASHZDEPOSIT final : public TBasePWCASHZDEPOSIT {
 public:
  TBoPWCASHZDEPOSIT(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWCASHZDEPOSIT(aPK, aBOAlias) {}
  /// VERIFIED_AMNT once an employee verified the deposit, else DEPOSITAMOUNT.
  double getVerifAmtOrDepAmtIfNotVerified();
  /// "VAL_DEP_EMPL_NAME", "VAL_VERIF_EMPL_NAME": the employee's display name (empty without
  /// one; a missing employee raises); other names as the base.
  std::string getStrValue(const std::string& valueName) override;

  /// The denominations last counted for the deposit, and a note on it, as the drawer screens
  /// keep them.
  std::vector<std::string> lastDenomEntries;
  std::string note;
};

class TBoPWCASHZDETAIL final : public TBasePWCASHZDETAIL {
 public:
  TBoPWCASHZDETAIL(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWCASHZDETAIL(aPK, aBOAlias) {}
  /// "PT_DESC_1", "PT_DESC_2": the payment type's captions; other names as the base.
  std::string getStrValue(const std::string& valueName) override;

  // Working values of the drawer screens; no rule here reads them.

  /// The denominations counted, in the old form.
  std::vector<std::string> denomEntriesDepricated;
  /// The amount counted in the payment's own currency.
  double countedInOrigCurr = 0;
  /// The deposit detail the count goes to; none when freed.
  TBOCacheRef<TBoPWCASHZDEPOSITDETAIL> tempDepositDetail;
};

class TBoPWPCASH final : public TBasePWPCASH {
 public:
  TBoPWPCASH(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePWPCASH(aPK, aBOAlias) {}
  /// The first two characters of CASHZID and ENTRYDATETIME as "yymmdd-hhnnss".
  std::string getConfNo();
};

}  // namespace kestrune
