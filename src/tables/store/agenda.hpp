// A branch's agenda in the store database: its events and its availability time slots, which the
// central station downloads from the interim service.
#pragma once

#include <memory>
#include <string>

#include "bo/bo_cache_ref.hpp"
#include "bo/bo_map.hpp"
#include "tables/generated/store_tables.hpp"
#include "tables/loaded_map.hpp"

namespace kestrune {

class TBoPRSALESBRANCH;

class TBoPWSC_EVENT final : public TBasePWSC_EVENT {
 public:
  TBoPWSC_EVENT(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWSC_EVENT(aPK, aBOAlias) {}

  /// STATUS is not "A".
  bool isEffective();
  /// The event's branch (BRANCHID in the reference database), looked up once.
  TBoPRSALESBRANCH* getBranch();
  /// The actions (PRACTION) of the event, read again from the reference database at each call.
  TBOMap* getActionsMap();
  /// The number of actions in the map last read (read first when never read, or again when the
  /// repository freed one).
  std::size_t actionsCount();
  /// An action in force of the event (as last read) is for that customer.
  bool isCustomerRegistered(const std::string& custId);

 private:
  /// The actions as last read, read first when never read or again when one was freed.
  TBOMap* ReadActions();

  TLoadedMap FActionsMap;
  TBOCacheRef<TBoPRSALESBRANCH> FBranch;
};

class TBoPWSC_TIMESLOT final : public TBasePWSC_TIMESLOT {
 public:
  TBoPWSC_TIMESLOT(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWSC_TIMESLOT(aPK, aBOAlias) {}

  /// ISACTIVE "Y", neither deleted (DELETED "Y", marked "D" or to be deleted) nor preset.
  bool isActive();
  /// The slot is active and in force on that day (its dates and weekdays).
  bool appliesToThisDate(TDateTime aDate);
  /// What AVAIL says, in the user's language; with includeLabel the LABEL on a line before it.
  std::string getAutoDesc(bool includeLabel);
  /// FROMTIME and TOTIME, rounded to the nearest five seconds.
  TDateTime startTime();
  TDateTime endTime();
  /// "VAL_TS_DESC_NOLABEL_ONELINE": the description on one line; other names as the base.
  std::string getStrValue(const std::string& fieldOrValueName) override;

 private:
  /// The weekday flag of a day (DayOfWeek numbering); null for none set at all.
  bool isOnWeekDay(TDateTime aDate);
  bool hasWeekDays();
};

}  // namespace kestrune
