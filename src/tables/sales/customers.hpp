// The store's customers: printable name, phones, address and e-mail; the questions the store's
// rules ask of a customer (protected, locked, corporate, head-office customer, memberships and
// the rental types they grant, reward programs, user-defined values, recall action, language,
// title); and the head-office request the upload job fills with the customer's changed rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bo/bo_cache_ref.hpp"
#include "bo/bo_list.hpp"
#include "bo/bo_map.hpp"
#include "bo/language_utils.hpp"
#include "tables/generated/sales_tables.hpp"
#include "tables/loaded_map.hpp"
#include "tables/owned_slot.hpp"
#include "tables/sales/head_office_customers.hpp"

namespace kestrune {

class TBoPRTITLE;
class TBoPRACTION;
class TBoPWCUSTELEMVALUE;

/// What the loyalty service knows of a customer.
struct TLoyaltyInformation {
  double balance = 0;
  double totalPts = 0;
  std::string cardNumbersCsv;
  TDateTime loyaltyActivatedOn;
  /// The customer's identifier at the Antavo loyalty service.
  std::string antavoAvatarLoyaltyId;
};

class TBoPWCUSTOMER final : public TBasePWCUSTOMER {
 public:
  TBoPWCUSTOMER(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWCUSTOMER(aPK, aBOAlias) {}
  /// FIRSTNAME, a blank and LASTNAME, each trimmed, the whole trimmed.
  std::string displayName();
  /// PRIMARYEMAILADDR.
  std::string primaryEmailAddr();
  void setPrimaryEmailAddr(const std::string& value);
  /// AREACODE, PHONENUMBER and TELTYPE of the primary phone row; empty without one.
  std::string primaryAreaCode();
  std::string primaryTel();
  std::string primaryTelType();

  /// The PWPHONENUMBER row of PRIMARYPHONEID (made empty when missing), or null without one.
  TBoPWPHONENUMBER* primaryPhoneNumberIfExists();
  /// The primary phone row's shown text; empty without one.
  std::string getFormattedPrimaryPhoneNumber();
  /// The first other phone row, not to be deleted, shown differently from the primary phone.
  std::string getFormattedSecondaryPhoneNumber();
  /// The head-office request (a TManageCustomerInput), made empty on first use; the customer
  /// frees it.
  template <typename TManageCustomerInput>
  TManageCustomerInput* getManageCustomerInput() {
    return FManageCustomerInput.get<TManageCustomerInput>();
  }
  /// The customer's changed rows the upload job sends with the request; not owned.
  TBOList& BoWithOpTypeToSendList() { return FBoWithOpTypeToSendList; }
  /// getUDFValue finds a row.
  bool hasUDFValue(const std::string& elemId);
  /// The element value row of the element that is kept and not deleted: the first, replaced by a
  /// later one only when that one shows a value; null when none.
  TBoPWCUSTELEMVALUE* getUDFValue(const std::string& elemId);
  /// lEnglish or lFrench by the captions of the customer's PRLANGUAGE row; lUnknown otherwise.
  TLanguage getCustomerLang(TActionIfNotFound actionIfNotFound);
  /// The customer's PRACTION rows, loaded on first use with anfLoadFromDB, reloaded with
  /// afRefreshFromDB or when the repository freed one; null when never loaded and anfNothing.
  TBOMap* getActionsMap(TActionIfNotFound anf, TActionIfFound af);
  /// The loyalty service activated the customer before now.
  bool isLoyaltyActivated();
  /// A protected or head-office customer is locked unless unlocked until a later moment.
  bool isLockedForEditing();
  /// ACCOUNTTYPEID is listed in the parameter PARAM_PROT_CUST_ACCT.
  bool isProtectedAccountType();
  /// The account type is not a consumer's.
  bool isCorporate();
  /// The head office manages the customer (a PRCUSTOMER of the same CUSTID); looked up once.
  bool isCorpPrCustomer();
  /// "VAL_CUST_DISP_NAME", "VAL_CUST_FMT_PHONE", "VAL_CUST_EMAIL", "VAL_CUST_ADDR"; other names
  /// as the base.
  std::string getStrValue(const std::string& valueName) override;
  /// The memberships active now, found once (again when ActiveMembershipsMapLoaded is false or
  /// the repository freed one).
  TBOMap* getActiveMembershipsMapRef();
  /// Fills rtMapToFill with the rental types the memberships grant (the active ones when
  /// memberShipMapToUse is null).
  void FillMapWithRentalTypesGrantedByMembershipMap(TBOMap* memberShipMapToUse,
                                                    TBOMap* rtMapToFill);
  /// Fills mapToFill with the rental types the memberships grant that rtMapToIntersectWith
  /// also holds.
  void FillMapWithRtMapIntersectionWithRtMapFromActiveMemberships(TBOMap* mapToFill,
                                                                  TBOMap* rtMapToIntersectWith,
                                                                  TBOMap* membershipMapToUse);
  /// The courtesy title of TITLE_CODE in the customer's language; null when none.
  TBoPRTITLE* getBoTitle();
  /// The customer's latest action of the recall type (parameter CUST_RECALL_ACT_TYPE), or null;
  /// raises when the type is not configured.
  TBoPRACTION* getRecallAction();
  /// A loyalty card of the program is active.
  bool HasActiveRewardProgram(const std::string& rewardProgramId);
  /// The customer's element-value pictures, loaded once (again when the repository freed one).
  TBOMap* PicturesMap();
  /// The price lists of the customer, loaded once (again when the repository freed one).
  TBOMap* PRPriceListMap();

  /// The head office's purchase statistics (a TCustomerStat) and account and credit record (a
  /// TCustomerCAC) of the customer, made empty on first use.
  template <typename TCustomerStat>
  TCustomerStat* CustomerStat() {
    return FCustomerStat.get<TCustomerStat>();
  }
  template <typename TCustomerCAC>
  TCustomerCAC* CustomerCAC() {
    return FCustomerCAC.get<TCustomerCAC>();
  }
  /// The customer's counters by name, each with the record it may hold.
  std::vector<std::pair<std::string, std::unique_ptr<TOwnedSlot>>> CustomerCounters;
  /// The customer's earlier purchases, rentals, optometry exams and customers by role, as the
  /// store's screens fill them; not owned.
  TBOMap PreviousPurchasesODMap{false, true};
  TBOMap RentalsMap{false, true};
  TBOMap OptoExamMap{false, true};
  TBOMap CustomerByRoleMap{false, true};

  // Counters and flags the store's screens fill; the rules here do not read them.

  std::int32_t NbOfPreviouslyPurchasedItems = 0;
  std::int32_t NbOfNotes = 0;
  std::int32_t NbOfTotalRepairs = 0;
  std::int32_t NbOfOpenRepairs = 0;
  std::int32_t NbOfClosedRepairs = 0;
  std::int32_t NbOfOpenTransactions = 0;
  std::int32_t NbOfGistRegistries = 0;
  std::int32_t Ranking = 0;
  /// Until this moment a locked customer may be edited; 0 until first asked.
  TDateTime tempUnlockedUntilDT;
  TLoyaltyInformation LoyaltyInformation;
  TDateTime lastNoteAlertCheck;
  bool justCreated = false;
  std::int32_t NbOfSalesToday = 0;
  bool HasOverdueInvoices = false;
  bool AccountOnHold = false;
  bool hasBeenLoadedFromHO = false;
  TDateTime customerCountersLoadDT;
  TDateTime LastPrevPurchasesFetch;
  /// False makes the next getActiveMembershipsMapRef find the active memberships again.
  bool ActiveMembershipsMapLoaded = false;

 private:
  /// A map of reference rows of the customer loaded by query on "BO_PR".
  void LoadCustomerRows(TBOMap& map, const std::string& sql, const TBOClassInfo& instanceClass);

  // Members go in reverse: the request, then the lists and maps.
  TBOList FBoWithOpTypeToSendList;
  TLoadedMap FActiveMembershipsMap;
  TLoadedMap FActionsMap;
  TLoadedMap FPicturesMap;
  TLoadedMap FPRPriceListMap;
  // Kept for the store's rental screens; no rule here reads them.
  std::string FRentalsMapLoadedForStatus;
  TDateTime FRentalsMapLastLoaded;
  TBOCacheRef<TBoPRCUSTOMER> FPrCustomer;
  TOwnedSlot FManageCustomerInput;
  TOwnedSlot FCustomerStat;
  TOwnedSlot FCustomerCAC;
};

}  // namespace kestrune
