// The chain's staff and the agenda's actions: the name forms an employee is
// printed with, and an action's start and end as date-times.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bo/bo_map.hpp"
#include "common/date_time.hpp"
#include "tables/generated/store_tables.hpp"

namespace kestrune {

class TBoPREMPLOYEE final : public TBasePREMPLOYEE {
 public:
  TBoPREMPLOYEE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePREMPLOYEE(aPK, aBOAlias) {}

  // The name forms are computed once and kept while the object lives; an empty
  // form is computed again on each call.
  /// FIRSTNAME, a blank and LASTNAME, trimmed, in title case.
  std::string displayName();
  /// The title-cased first name and the last name's first character and "."
  /// ("Anne D."); the last name as stored without a first name.
  std::string getFirstNameAndFirstDigitOfLastName();
  /// The first name's initial and ". ", the title-cased last name's first three
  /// characters, "."
  /// ("A. Dup.").
  std::string veryShortDisplayName();
  /// The PREMPLFUNCTIONS row of EMPPOSITION, or null when empty or missing.
  TBoPREMPLFUNCTIONS* getEmplFunction();
  /// "DISPLAYNAME", "BRANCHDESC" (the branch's BRANCHNAME, empty without a
  /// branch row), "VAL_BRANCHDESC_AND_EMPLNAME_THIS_STORE_FIRST" (the same),
  /// "VAL_EMPL_FUNC_DESC" (the function's description, empty without a
  /// function); other names as the base.
  std::string getStrValue(const std::string& valueName) override;
  /// CANSHAREDRAWER is "Y".
  bool canShareDrawer();
  /// EMPSTATUSID is neither "HS" nor "TE".
  bool isActive();
  /// employeeDayStartTime plus the hours allotted on aDay's weekday (MON_ALLOC_HRS ..
  /// SUN_ALLOC_HRS), as a time of day.
  TDateTime employeeDayEndTime(TDateTime aDay);
  /// No hours are allotted on aDay's weekday (its column is 0 or null).
  bool isOffDay(TDateTime aDay);

  /// The employee's colour in the agenda (an RGB value).
  std::uint32_t agendaColor = 0;
  /// Whether the agenda shows the employee.
  bool displayInAgenda = true;
  /// The hours of the employee's agenda day.
  std::int32_t totalHrsPerDay = 12;
  /// When the employee's agenda day starts (a time of day).
  TDateTime employeeDayStartTime = EncodeTime(9, 0, 0, 0);

 private:
  /// The cached form, computed by `compute` while it is empty.
  template <typename TCompute>
  std::string Cached(std::string& cache, TCompute&& compute);
  /// The hours allotted on aDay's weekday (MON_ALLOC_HRS .. SUN_ALLOC_HRS).
  double allottedHours(TDateTime aDay);

  std::string FDisplayName;
  std::string FFirstNameAndInitial;
  std::string FVeryShortDisplayName;
  // A collection the store's screens may give the employee; nothing here makes it, and it goes
  // with the employee.
  std::unique_ptr<TBOMap> FCollection;
};

/// An action type's group (ACTGRP "A", "C", "P").
enum TActionGrp { agUnknown, agAppointment, agCall, agPromocode };

class TBoPRACTION final : public TBasePRACTION {
 public:
  TBoPRACTION(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePRACTION(aPK, aBOAlias) {}

  /// STARTDATE plus STARTTIME; a STARTTIME that is empty, ":" or no time leaves
  /// the date.
  TDateTime StartDateTime();
  /// ENDDATE plus ENDTIME, likewise.
  TDateTime EndDateTime();
  /// The date into STARTDATE, the time of day as "HH:nn" into STARTTIME.
  void setStartDateTime(TDateTime value);
  /// The date into ENDDATE, the time of day as "HH:nn" into ENDTIME.
  void setEndDateTime(TDateTime value);
  /// ACTIONSTATUS is neither "A" nor "C" and the row is not to be deleted.
  bool isEffective();
  /// The group of the action's type; agUnknown without a type row or for another letter.
  TActionGrp getActGrp();
  /// isEffective, and now is from StartDateTime up to EndDateTime (an end day without a time of
  /// day lasts to its end; no ENDDATE: no end).
  bool isEffectiveAndInItsActivePeriod();
  /// CUSTFIRSTNAME and CUSTLASTNAME as the customer's name is shown.
  std::string getCustDisplayName();
  /// CUSTAREACODE and CUSTPRIMARYTEL as "(514) 555-1234".
  std::string getFormattedPhoneNum();
  /// The action's branch, none without BRANCHID or its row.
  TBoPRSALESBRANCH* getStore();
  /// The action's employee, none without EMPLOYEEID or its row.
  TBoPREMPLOYEE* getEmpl();
  /// Empty: an action's customer columns are not refreshed here.
  void UpdateCustFields() {}
};

}  // namespace kestrune
