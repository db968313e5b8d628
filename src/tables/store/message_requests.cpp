#include "tables/store/message_requests.hpp"

#include "common/format_settings.hpp"

namespace kestrune {

TBOPWMSGREQUEST2* TBOPWMSGREQUEST2::getCorrespondantAgentMsgRequest() {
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

}  // namespace kestrune
