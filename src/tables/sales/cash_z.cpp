/*
 * These methods answer the named display values of drawers, cash Z periods, deposits, details and
 * petty cash. A drawer lists its users from the employee sessions in FlastDseKnowledgeMap. A cash
 * Z finds its drawer once through the FDrawer cache and passes the drawer's label and users on.
 * The deposit employee names come from EmployeeName, and a petty cash confirmation number is built
 * from the cash Z id and the entry time.
 */
#include "tables/sales/cash_z.hpp"

#include "common/format_settings.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/rules_text.hpp"
#include "tables/store/staff.hpp"

namespace kestrune {

namespace {

/// The display name of the employee; empty without an id.
std::string EmployeeName(const std::string& employeeId) {
  // An empty id returns before any look-up.
  if (employeeId.empty()) return "";
  return TBoPREMPLOYEE::getInstance(employeeId, anfLoadFromDB, afNothing)->displayName();
}

}  // namespace

// ---- Drawers ---------------------------------------------------------------------------------

std::string TBoPRDRAWER::getStrValue(const std::string& valueName) {
  if (valueName != "VAL_DRAWER_USERS") return TBasePRDRAWER::getStrValue(valueName);
  // Employees are gathered in a map before the text is built, so the count and the names come from
  // the employees, not from the sessions.
  TBOMap employees(false, true);
  for (std::size_t i = 0; i < FlastDseKnowledgeMap.count(); ++i) {
    const std::string employeeId = FlastDseKnowledgeMap.getItem(i)->getStrValue("EMPLOYEEID");
    employees.AddBO(TBoPREMPLOYEE::getInstance(employeeId, anfLoadFromDB, afNothing), true);
  }
  // More than 3 employees switches every name to the very short form. For example, 4 employees
  // give four very short names, while 3 give full display names.
  const bool veryShort = employees.count() > 3;
  std::string text;
  for (std::size_t i = 0; i < employees.count(); ++i) {
    auto* employee = static_cast<TBoPREMPLOYEE*>(employees.getItem(i));
    if (i > 0) text += ", ";
    text += veryShort ? employee->veryShortDisplayName() : employee->displayName();
  }
  return text;
}

// ---- Cash Z ----------------------------------------------------------------------------------

TBoPRDRAWER* TBoPWCASHZ::Drawer() {
  // The look-up runs only when nothing is cached yet, and an empty DRAWERID gives null without any
  // look-up.
  return FDrawer.getOrLookup([&]() -> TBoPRDRAWER* {
    const std::string drawerId = DRAWERID_Field().AsString();
    if (drawerId.empty()) return nullptr;
    return TBoPRDRAWER::getInstance(drawerId, anfLoadFromDB, afNothing);
  });
}

std::string TBoPWCASHZ::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_CASHZ_DRAWERLABEL") {
    TBoPRDRAWER* drawer = Drawer();
    return drawer != nullptr ? drawer->DRAWERLABEL_Field().AsString() : "";
  }
  if (valueName == "VAL_CASHZ_DRAWERUSERS") {
    TBoPRDRAWER* drawer = Drawer();
    // The user list is taken from the drawer's own VAL_DRAWER_USERS value.
    return drawer != nullptr ? drawer->getStrValue("VAL_DRAWER_USERS") : "";
  }
  return TBasePWCASHZ::getStrValue(valueName);
}

// ---- Deposits, details, petty cash -----------------------------------------------------------

double TBoPWCASHZDEPOSIT::getVerifAmtOrDepAmtIfNotVerified() {
  // The verifier's id decides, not the amount: a verified deposit returns VERIFIED_AMNT even when
  // that amount is 0.
  return VERIF_EMPL_ID_Field().AsString().empty() ? DEPOSITAMOUNT_Field().AsFloat()
                                                  : VERIFIED_AMNT_Field().AsFloat();
}

std::string TBoPWCASHZDEPOSIT::getStrValue(const std::string& valueName) {
  // Both names go through EmployeeName, so an empty id gives an empty text.
  if (valueName == "VAL_DEP_EMPL_NAME") return EmployeeName(DEP_EMPL_ID_Field().AsString());
  if (valueName == "VAL_VERIF_EMPL_NAME") return EmployeeName(VERIF_EMPL_ID_Field().AsString());
  return TBasePWCASHZDEPOSIT::getStrValue(valueName);
}

std::string TBoPWCASHZDETAIL::getStrValue(const std::string& valueName) {
  if (valueName == "PT_DESC_1" || valueName == "PT_DESC_2") {
    // The payment type is loaded from the database when it is not in memory, and the value name
    // picks caption 1 or caption 2.
    TBoPRPAYMENTTYPE* type =
        TBoPRPAYMENTTYPE::getInstance(PAYMENTTYPEID_Field().AsString(), anfLoadFromDB, afNothing);
    return valueName == "PT_DESC_1" ? type->CAPTION_1_Field().AsString()
                                    : type->CAPTION_2_Field().AsString();
  }
  return TBasePWCASHZDETAIL::getStrValue(valueName);
}

std::string TBoPWPCASH::getConfNo() {
  // FirstChars counts UTF-8 characters, so a multibyte first character stays whole, and an id
  // shorter than two characters is used as it is.
  return FirstChars(CASHZID_Field().AsString(), 2) +
         FormatDateTime("yymmdd-hhnnss", ENTRYDATETIME_Field().AsDateTime());
}

}  // namespace kestrune
