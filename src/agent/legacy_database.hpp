// The legacy store database of the previous generation of the suite (alias "RQ7745"), opened with
// the Firebird client. A SYSDBA login takes its password from the suite's password file "pwd.qf".
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestrune {

class TIBDatabase;

class TQFDatabase {
 public:
  TQFDatabase();
  ~TQFDatabase();
  TQFDatabase(const TQFDatabase&) = delete;
  TQFDatabase& operator=(const TQFDatabase&) = delete;

  /// The alias the password file is searched for.
  std::string AliasName;
  /// The connection text ("host/port:path").
  std::string DatabaseName;
  /// Login lines "USER=..." and "PASSWORD=..." (names without regard to case). Never logged.
  std::vector<std::string> Params;
  /// The folder in which the password file is looked for first.
  std::string ProjectPath;

  /// Connects. A SYSDBA login first takes the alias's password from the password file; a failed
  /// connection with that password is tried once more with the server's default administrator
  /// password. Raises with the texts of the Windows database component; without a replaced password
  /// and with a password file present, a failure leaves the database closed without raising.
  void Open();
  bool Connected() const;
  /// Whether the password line was replaced from the password file.
  bool passChanged() const { return fpasschanged; }
  /// The password file used; empty when none was looked for or found.
  const std::string& usedPwdFile() const { return FUsedPwdFile; }
  /// The open connection; raises std::logic_error when not connected.
  TIBDatabase& Connection() const;

 private:
  void connect();

  std::unique_ptr<TIBDatabase> FDatabase;
  bool fpasschanged = false;
  std::string FUsedPwdFile;
};

/// The first column of the first row of the query, as text, or `defaultIfNull` when it is null or
/// there is no row. Raises std::invalid_argument without a database or a statement.
std::string getSQLValue(TQFDatabase* aDatabase, const std::string& sql,
                        const std::string& defaultIfNull);

}  // namespace kestrune
