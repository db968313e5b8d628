// A CREATE TABLE statement made from a table class's own description (the framework tables have
// no generated script), with its key.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "bo/bo_class_info.hpp"

namespace kestrune::test {

/// The columns in declaration order with their declared types, and the key as primary key.
inline std::string CreateTableStatement(const TBOClassInfo& cls) {
  std::vector<const TBOFieldInfo*> columns;
  for (std::size_t i = 0; i < cls.FieldsInfos.Count(); ++i) columns.push_back(&cls.FieldsInfos[i]);
  std::sort(columns.begin(), columns.end(),
            [](const auto* a, const auto* b) { return a->FieldIndexInBo() < b->FieldIndexInBo(); });
  std::string sql = "CREATE TABLE " + cls.tableName() + " (";
  for (const TBOFieldInfo* column : columns) {
    sql += column->FieldName() + " " + column->FieldFormatExpr() + ", ";
  }
  std::string key;
  for (const std::string& name : cls.PKStructure.fieldNames)
    key += (key.empty() ? "" : ", ") + name;
  return sql + "PRIMARY KEY (" + key + "))";
}

}  // namespace kestrune::test
