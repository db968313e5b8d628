/*
 * Opens a Firebird connection for the legacy store from login lines, and reads single values
 * through it. For a SYSDBA login, Open first patches the password line from the password file, and
 * on failure retries once with the default administrator password. Each attempt goes through
 * connect, which builds a fresh TIBDatabase from DatabaseName and the USER and PASSWORD values.
 * Connection hands that open database to getSQLValue, which runs one statement in its own
 * transaction.
 */
#include "agent/legacy_database.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "common/stored_password.hpp"
#include "common/text_utils.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"

namespace kestrune {

namespace {

/// The value of the first "name=value" line of that name, any case.
std::string paramValue(const std::vector<std::string>& params, const std::string& name) {
  // The first matching line wins; names are trimmed and compared without case, values kept as
  // written: " User =SYSDBA" gives "SYSDBA" for "USER".
  for (const auto& line : params) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && SameText(Trim(line.substr(0, eq)), name))
      return line.substr(eq + 1);
  }
  // No matching line, or only lines without '=', gives an empty value, which connect passes on as
  // it is.
  return "";
}

std::string withoutBlanks(std::string text) {
  std::erase(text, ' ');
  return text;
}

}  // namespace

TQFDatabase::TQFDatabase() = default;
TQFDatabase::~TQFDatabase() = default;

bool TQFDatabase::Connected() const { return FDatabase && FDatabase->Connected(); }

TIBDatabase& TQFDatabase::Connection() const {
  if (!Connected()) throw std::logic_error("Database " + AliasName + " is not connected.");
  return *FDatabase;
}

void TQFDatabase::connect() {
  // Each attempt replaces the previous component, so a retry starts from a new, unopened
  // connection.
  FDatabase = std::make_unique<TIBDatabase>();
  FDatabase->DatabaseName = DatabaseName;
  FDatabase->UserName = paramValue(Params, "USER");
  FDatabase->Password = paramValue(Params, "PASSWORD");
  FDatabase->Open();
}

void TQFDatabase::Open() {
  fpasschanged = false;
  // SYSDBA anywhere in any line, in any case, counts, not only in the USER line.
  const bool sysdba = std::any_of(Params.begin(), Params.end(), [](const std::string& line) {
    return UpperCase(line).find("SYSDBA") != std::string::npos;
  });
  if (sysdba) {
    FUsedPwdFile = GetPasswordFilePath(AliasName, ProjectPath);
    const std::string wanted = "password=" + GetDbPassword(AliasName, FUsedPwdFile);
    for (auto& line : Params) {
      // Only the first line that mentions a password is checked: "PASSWORD = abc" lowercases and
      // loses its blanks to "password=abc", and is left alone when the file's password is "abc".
      if (LowerCase(line).find("password") == std::string::npos) continue;
      if (withoutBlanks(LowerCase(line)) != wanted) {
        line = wanted;
        fpasschanged = true;
      }
      break;
    }
  }
  try {
    connect();
  } catch (const std::exception& e) {
    const std::string message = e.what();
    // Engine faults are raised at once, without trying the fallback password.
    const std::string upper = UpperCase(message);
    if (upper.find("ERROR $2501") != std::string::npos ||
        upper.find("INSUFFICIENT MEMORY") != std::string::npos)
      throw std::runtime_error(
          "An error has occured with the database engine, please turn off all quenfold services "
          "and applications from this machine and try again (or contact Quenfold).\rDBError: " +
          message);
    // Without a replaced password there is nothing to fall back from: with the password file
    // present the failure is swallowed and the database stays closed.
    if (!fpasschanged) {
      std::error_code ec;
      if (!FUsedPwdFile.empty() && std::filesystem::exists(FUsedPwdFile, ec)) return;
      throw std::runtime_error("No credential file found to replace database password (or DB " +
                               DatabaseName + " not present in \"" + FUsedPwdFile +
                               "\")\rException on Connection: " + message);
    }
    // Every password line, not only the first, gets the default administrator password for the
    // single retry.
    for (auto& line : Params)
      if (LowerCase(line).find("password") != std::string::npos)
        line = "password=" + DefaultDbAdminPassword();
    try {
      connect();
    } catch (const std::exception& again) {
      throw std::runtime_error(
          "The connection to the database could not be done using the "
          "credentials in " +
          FUsedPwdFile + " for alias " + AliasName + "\rDBError: " + again.what());
    }
  }
}

std::string getSQLValue(TQFDatabase* aDatabase, const std::string& sql,
                        const std::string& defaultIfNull) {
  if (!aDatabase) throw std::invalid_argument("aDatabase must not be nil in call to getSQLValue.");
  if (sql.empty()) throw std::invalid_argument("sql must not be empty in call to getSQLValue");
  TIBDatabase& db = aDatabase->Connection();
  TIBTransaction& trx = CreateIBTransaction(db, false, false);
  trx.StartTransaction();
  TIBSQL query(db, &trx);
  query.SetSQL(sql);
  query.ExecQuery();
  // An empty result and a null first column both give defaultIfNull; only column 0 of the first
  // row is read.
  const std::string value =
      query.Eof() || query.Field(0).IsNull() ? defaultIfNull : query.Field(0).AsString();
  query.Close();
  // The transaction is committed only after the value has been copied out.
  trx.Commit();
  return value;
}

}  // namespace kestrune
