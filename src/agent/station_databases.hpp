// The station's two databases on the local server and the branch's central station: the store
// database "pw.fdb" (made by the POS) and the reference database "pr.fdb" live in the folder
// POSPR_LOCAL_DB_FOLDER; the central store database is named by the reference database.
#pragma once

#include <string>

namespace kestrune {

/// The message of a station whose store database the POS has not created yet, after its path.
inline constexpr const char* kPwMissingText =
    " file does not exist. Will be created by POS next execution.";

/// True when the local connection text and the central store database's connection text name
/// the same database: both upper-cased; in the local text the first "127.0.0.1", then the first
/// "LOCALHOST", become the workstation's name; in both the first "/3051", then the first "/3050",
/// are removed. An empty central text never matches. The station holding the branch's hours
/// database is found the same way: texts that differ only in case are one database, whichever
/// case they are compared in.
bool IsCentralStoreDatabase(const std::string& localConnection, const std::string& centralPWPath,
                            const std::string& workstationName);

}  // namespace kestrune
