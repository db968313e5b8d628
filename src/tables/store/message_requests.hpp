// Message download requests: per station and user, when the station last asked for the user's
// store messages; under the cash id "AGEN", the agent's own pivot for that user.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tables/generated/store_tables.hpp"

namespace kestrune {

/// The REQCASHID of the agent's pivot rows.
inline constexpr const char* kAgentMsgRequestCashId = "AGEN";

class TBOPWMSGREQUEST2 final : public TBasePWMSGREQUEST2 {
 public:
  TBOPWMSGREQUEST2(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWMSGREQUEST2(aPK, aBOAlias) {}
  /// The agent's pivot row of this row's user, made empty (not written) when missing.
  TBOPWMSGREQUEST2* getCorrespondantAgentMsgRequest();
};

/// The statement selecting, one row per user, the users whose messages a station asked for in
/// the last three minutes (local time), the agent's own rows left out.
std::string GetRecentMsgRequestsSQL();
/// The users (VUSERTYPE, VUSERID) who asked a station for their messages in the last three
/// minutes, read on the calling thread's "BO_PW"; a user who asked at several stations comes
/// once per station.
std::vector<std::pair<std::string, std::string>> RecentMsgRequestUsers();

}  // namespace kestrune
