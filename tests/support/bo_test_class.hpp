// Class descriptions of hand-written test tables, built as the generated ones are: field infos in
// declaration order, then sorted, and the key from the named columns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bo/bo_class_info.hpp"
#include "bo/bo_field_info.hpp"
#include "bo/business_object.hpp"

namespace kestrune::test {

struct TTestColumn {
  const char* name;
  TBOFieldType kind;
  const char* type;
  std::int32_t size = 0;
};

/// The factory of a test class.
template <typename T>
std::unique_ptr<TBusinessObject> MakeTestObject(const TPrimaryKey& aPK,
                                                const std::string& aBOAlias) {
  return std::make_unique<T>(aPK, aBOAlias);
}

/// The description of class "TBO" + table on `alias`; a column is required when its type says
/// NOT NULL.
inline std::unique_ptr<TBOClassInfo> MakeTestClass(const std::string& alias,
                                                   const std::string& table,
                                                   const std::vector<TTestColumn>& columns,
                                                   const std::vector<std::string>& keyColumns,
                                                   TBOFactory factory = nullptr) {
  auto cls = std::make_unique<TBOClassInfo>("TBO" + table, table, alias);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const TTestColumn& c = columns[i];
    AddFieldInfo(&cls->FieldsInfos, alias, table, c.name, c.kind, c.type, c.size,
                 std::string(c.type).find(" NOT NULL") != std::string::npos, "",
                 static_cast<std::int32_t>(i));
  }
  cls->FieldsInfos.Sort();
  for (const std::string& name : keyColumns) {
    const TBOFieldInfo* info = cls->FindFieldInfo(name);
    cls->PKStructure.values.emplace_back();
    cls->PKStructure.fieldNames.push_back(info->FieldName());
    cls->PKStructure.fieldtypes.push_back(info->BoFieldType());
  }
  cls->Factory = factory;
  return cls;
}

}  // namespace kestrune::test
