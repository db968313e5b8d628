// The check of a table class's columns against its live table: marks the columns the database
// lacks, reports both kinds of mismatch and, on request, adds what is missing.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "bo/bo_class_info.hpp"

namespace kestrune {

/// Whether the framework talks to its databases at all; column checks are skipped when off.
extern std::atomic<bool> gDatabaseEnabled;
/// Set by every column check, cleared by ResetBOColumnsCheck.
extern std::atomic<bool> gColumnsChecked;

/// Compares the class's field infos with the columns of its table in the database of
/// connectionAlias (empty: aBOAlias; empty aBOAlias: the class's default alias) and answers the
/// report, empty when both agree. Each table is compared once per process and connection alias
/// unless raiseIfMismatch is set, which also raises EBOException with a non-empty report.
/// addMissingFieldsInDatabase creates the table, or adds the missing columns, and marks them
/// present again.
std::string CheckBOColumns(const TBOClassInfo& cls, std::string aBOAlias, bool raiseIfMismatch,
                           std::string connectionAlias, bool addMissingFieldsInDatabase);

/// The sorted column names of a table as the database of the alias has them; the alias's
/// columns are read once and kept until ResetClassVariables.
std::vector<std::string> GetDBColumnsOfTable(const std::string& alias, const std::string& table);

/// After another database was put behind the alias (a new reference database installed): when
/// the alias is empty or a registered class has it as its default alias, forgets what was learnt
/// of its columns (its cached columns, its compared tables, the missing marks of its classes)
/// and clears gColumnsChecked, so each of its tables is compared again as in a new process.
void ResetBOColumnsCheck(const std::string& aBOAlias);

/// Runs the first column check when none ran yet, then answers the MissingInDatabase flag of
/// the field info at that position of the sorted list.
bool isFieldMissingInDatabase(const TBOClassInfo& cls, std::size_t index,
                              const std::string& aBOAlias);

/// The names, in sorted order and joined by ",", of the columns the database has, blob columns
/// only with includeBlobFields. Runs the column check first.
std::string getFieldsCSV(const TBOClassInfo& cls, const std::string& boAlias,
                         bool includeBlobFields);

/// Back to the start-up settings: lock retries 20 at 200 ms, databases enabled, and the column
/// cache emptied on its next use.
void ResetClassVariables();

}  // namespace kestrune
