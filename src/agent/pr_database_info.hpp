// What the jobs know of the station's reference database ("pr.fdb"): its generation time, the
// branch's central station, this station's cash short key and the pictures FTP account; and the
// rows the station added itself, which a refresh carries from the old file into the new one.
#pragma once

#include <functional>
#include <string>

#include "agent/cancellable.hpp"
#include "agent/log_tree.hpp"
#include "bo/bo_map.hpp"
#include "common/date_time.hpp"
#include "platform/service_control.hpp"

namespace kestrune {

/// What ReadPRDatabaseInfo does besides reading the facts.
enum class TPRInfoMode {
  /// Read the facts only.
  ReadInfo = 0,
  /// Also load the station's own rows into the carried-rows collections.
  SaveLocalRows = 1,
  /// Also write the collections' rows into the database.
  RestoreLocalRows = 2
};

/// The station's own rows of the reference database: objects of the repository, loaded from the
/// old file (SaveLocalRows) and written into the new one (RestoreLocalRows). The caller keeps
/// them across the replacement.
struct TPRCarriedRows {
  TBOMap storedTransferHeaders{false, true};
  TBOMap storedTransferLines{false, true};
  TBOMap storedTransferLineDetails{false, true};
  /// Pictures still to send or changed locally.
  TBOMap pictures{false, true};
  /// Customer resources still to send; only when customer resources are exchanged.
  TBOMap custRess{false, true};
};

/// Where the reference database is and which station reads it.
class TJobThread;

struct TPRDatabaseArgs {
  /// The full path of "pr.fdb" on the local server.
  std::string databaseFile;
  /// The station's FB_PORT; empty for the server's default.
  std::string fbPort;
  std::string cashId;
  /// The cash id's first two characters.
  std::string branchId;
  /// FB_SERVER_SVC and FB_GUARD_SVC.
  std::string serverService;
  std::string guardianService;
  /// Customer resources are carried over too.
  bool custRessEnabled = false;
  /// Takes the central station's computer name as soon as the read finds the branch's central
  /// cash (the main window's for a job); none: not published.
  std::function<void(const std::string&)> publishCentralComputerName;
};

/// The arguments as the job reads them from the station's parameters (custRessEnabled false);
/// the central computer name goes to the job's main window.
TPRDatabaseArgs PRDatabaseArgsOf(const TJobThread& job);

/// The facts read; all empty (time zero) when the database file does not exist.
struct TPRDatabaseInfo {
  TDateTime generatedDateTime;
  std::string companyName;
  /// The central store database's connection text; empty when the branch names no central cash.
  std::string centralPWPath;
  std::string centralStationComputerName;
  std::string picturesFtpUser;
  /// Decoded from its stored form; never logged.
  std::string picturesFtpPwd;
  /// The parameter's text ("Y" for passive).
  std::string picturesFtpPassive;
  /// The facts were read: the file is a database that opens (a fact whose table it lacks is
  /// empty, with an error line).
  bool factsRead = false;
  /// RestoreLocalRows: the database did not take every carried row, and none of that group was
  /// kept; not set when the server, the connection or its disk failed meanwhile.
  bool rowsRefused = false;
};

/// Makes sure the Firebird server runs (restarting it through the guard service when not),
/// opens the reference database as the agent's user and reads its facts into `info`, then does
/// what `mode` adds (nothing without `rows`). Logs every step under `parentNode`. Answers false
/// when an error was caught and logged; a missing database file is no error, nor a fact table it
/// lacks (an error line). A carried table the database lacks, or a column its rows are chosen by,
/// holds no row to carry; rows that cannot be read (customer resources too) are an error. A
/// carried row goes in whole, markers included, with the columns the database has (a NULL of a
/// column it declares NOT NULL left out): over the database's row of its key only with a pending
/// change (TOSEND 'Y', an OPTYPE not blank; each stored transfer, which has no markers), else
/// where the database lacks its key, whatever its markers. A row without a pending change that
/// lacks a value the database requires of a new row, or whose insert the database refuses, is left
/// out (a line). A group of carried rows is otherwise written whole or not at all: a row with a
/// pending change refused (one that cannot go in whole, a write refused) or a cancel rolls the
/// group back.
bool ReadPRDatabaseInfo(IServiceControl& services, ILogTreeIntf* log,
                        const ICancellableIntf* cancel, TLogNode parentNode,
                        const TPRDatabaseArgs& args, TPRInfoMode mode, TPRCarriedRows* rows,
                        TPRDatabaseInfo& info);

/// The first step of every read: makes sure the server runs, restarting it through the guard
/// service when not; logged under `parentNode`. Raises when it cannot be restarted.
void MakeSureFirebirdServerRuns(IServiceControl& services, ILogTreeIntf* log,
                                const ICancellableIntf* cancel, TLogNode parentNode,
                                const TPRDatabaseArgs& args);

/// Why the reference database of a package (`package.databaseFile`, in use by nobody) cannot take
/// the place of the database in place, whose carried `rows` (SaveLocalRows; none without one) go
/// into it: it must open, hold every table and column the station's facts are read from and a
/// PRDATABASEINFO row with its generation time, and every carried table with the columns its rows
/// are chosen by; and each of the rows with a pending change must go in whole: a column for each
/// value it holds, and, where it lacks the row's key, a value for each column it requires of a
/// new row (faults that end in kOfTheDatabaseInPlace). Empty when it can; `facts` then holds its
/// facts. Raises EIBError for what is not the package's fault (a server that cannot be reached,
/// an on-disk structure the server does not support).
std::string PRPackageFault(const TPRDatabaseArgs& package, TPRCarriedRows* rows,
                           TPRDatabaseInfo& facts);

/// How a package fault that holds only while the database in place is there ends (the station's
/// rows it holds, a column they fill): without that database the package is checked again.
inline constexpr const char* kOfTheDatabaseInPlace = " of the database in place.";
/// True for such a fault, as a record keeps it; also as an earlier version wrote it: the rows text
/// without the ending, and IsEarlierColumnFault.
bool IsInPlaceFault(const std::string& fault);
/// True for a refusal as earlier versions wrote it for a column of a carried table that the
/// package lacks and the rows are not chosen by ("its table T has no column C for the station's
/// rows", then "." or kOfTheDatabaseInPlace), whatever the station's rows held there; this version
/// refuses only for a value of a pending change there, and says so.
bool IsEarlierColumnFault(const std::string& fault);

class EIBError;
/// True for the server's refusal of a database file whose on-disk structure it does not support:
/// a matter of the station's Firebird, not of the file.
bool IsUnsupportedOnDiskStructure(const EIBError& e);
/// True for the server's answer that a file is no database or a corrupt one: a fault of the file.
bool IsNotADatabase(const EIBError& e);

/// What the station can do about a failed connection to a local database, by the client's
/// message; empty when nothing is known.
std::string PRConnectionHint(const std::string& message);

/// The short key of this station's cash unit, as the last read found it.
std::string CashShortKey();

/// The connection text of a station's store database from its cash unit's row:
/// "<computer>[/<port>]:<folder>/pw.fdb".
std::string StoreDatabaseText(const std::string& computer, const std::string& port,
                              std::string folder);

}  // namespace kestrune
