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

}  // namespace kestrune::test
