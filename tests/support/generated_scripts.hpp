// The CREATE TABLE scripts the build generates (pr.sql, pw.sql), one statement a line.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace kestrune::test {

/// The statements of a generated script, without their ";".
inline std::vector<std::string> ScriptStatements(const std::string& file) {
  std::ifstream in(std::string(KESTRUNE_SQL_DIR) + "/" + file);
  std::vector<std::string> statements;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) statements.push_back(line.substr(0, line.rfind(';')));
  }
  return statements;
}

/// A reference database's statements: pr.sql and the facts table, which no table class
/// declares, generated now with that last batch number.
inline std::vector<std::string> ReferenceDatabaseStatements(int lastPBatch = 1) {
  std::vector<std::string> statements = ScriptStatements("pr.sql");
  statements.push_back(
      "CREATE TABLE PRDATABASEINFO (GENERATEDDATETIME TIMESTAMP, COMPANYNAME VARCHAR(100), "
      "LASTPBATCH INTEGER)");
  statements.push_back("INSERT INTO PRDATABASEINFO VALUES (CURRENT_TIMESTAMP, 'Kestrune Test', " +
                       std::to_string(lastPBatch) + ")");
  return statements;
}

}  // namespace kestrune::test
