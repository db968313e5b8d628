/*
 * Builds the query for the users whose messages a station asked for in the last three minutes,
 * reads those users, and fetches the agent's pivot row for a request's user.
 */
#include "tables/store/message_requests.hpp"

#include "bo/bo_map.hpp"
#include "common/format_settings.hpp"

namespace kestrune {

TBOPWMSGREQUEST2* TBOPWMSGREQUEST2::getCorrespondantAgentMsgRequest() {
  // The pivot is keyed by the agent cash id and this row's user type and id.
  return getInstance(kAgentMsgRequestCashId, VUSERTYPE_Field().AsString(),
                     VUSERID_Field().AsString(), anfCreateEmptyIfNotInDB, afNothing, "");
}

std::string GetRecentMsgRequestsSQL() {
  // The station's request times are local; Firebird reads the literal month first.
  const std::string since =
      FormatDateTime("mm\"/\"dd\"/\"yyyy hh:nn:ss", Now() - StrToTime("00:03:00").Value);
  return std::string(
             "SELECT 'VIRT_CASH_ID' reqcashid, VUSERTYPE, VUSERID, null LASTDOWNLOADDT, "
             "max(LASTREQDT)   FROM PwMsgRequest2  WHERE LASTREQDT > '") +
         since + "'" + "   AND reqcashid <> '" + kAgentMsgRequestCashId + "'" +
         " group by reqcashid, vusertype, vuserid ";
}

std::vector<std::pair<std::string, std::string>> RecentMsgRequestUsers() {
  TBOMap recent(true, true);
  // Each result row is built as a TBOPWMSGREQUEST2 from the selected columns.
  recent.LoadBySQL("BO_PW", GetRecentMsgRequestsSQL(), {}, TBOPWMSGREQUEST2::StaticClassInfo(),
                   true, false, true, false, true);
  std::vector<std::pair<std::string, std::string>> users;
  for (std::size_t i = 0; i < recent.count(); ++i) {
    auto* row = static_cast<TBOPWMSGREQUEST2*>(recent.getItem(i));
    // Rows are copied out in map order, one pair per grouped row.
    users.emplace_back(row->VUSERTYPE_Field().AsString(), row->VUSERID_Field().AsString());
  }
  return users;
}

}  // namespace kestrune
