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

/// The facts table of a reference database, which no table class declares: generated at
/// `generated` (an SQL value) with that last batch number.
inline std::vector<std::string> ReferenceFactsStatements(
    int lastPBatch = 1, const std::string& generated = "CURRENT_TIMESTAMP") {
  return {
      "CREATE TABLE PRDATABASEINFO (GENERATEDDATETIME TIMESTAMP, COMPANYNAME VARCHAR(100), "
      "LASTPBATCH INTEGER)",
      "INSERT INTO PRDATABASEINFO VALUES (" + generated + ", 'Kestrune Test', " +
          std::to_string(lastPBatch) + ")"};
}

/// A reference database's statements: pr.sql and the facts table, generated now with that last
/// batch number.
inline std::vector<std::string> ReferenceDatabaseStatements(int lastPBatch = 1) {
  std::vector<std::string> statements = ScriptStatements("pr.sql");
  for (auto& s : ReferenceFactsStatements(lastPBatch)) statements.push_back(std::move(s));
  return statements;
}

}  // namespace kestrune::test
