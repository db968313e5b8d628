// The class-level side of one table class: what all its objects share and what the framework
// asks of the class (table, alias, key structure, field infos, relations).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bo/bo_field_info.hpp"
#include "bo/primary_key.hpp"

namespace kestrune {

class TBusinessObject;

/// The virtual constructor of a table class: a new object of the class for a key and an alias.
using TBOFactory = std::unique_ptr<TBusinessObject> (*)(const TPrimaryKey& aPK,
                                                        const std::string& aBOAlias);

class TBOClassInfo {
 public:
  TBOClassInfo(std::string className, std::string tableName, std::string defaultBOAlias)
      : FClassName(std::move(className)),
        FTableName(std::move(tableName)),
        FDefaultBOAlias(std::move(defaultBOAlias)) {}
  TBOClassInfo(const TBOClassInfo&) = delete;
  TBOClassInfo& operator=(const TBOClassInfo&) = delete;

  /// The registered class name, e.g. "TBoPWMSG" or "TBOPWOrderDetail".
  const std::string& ClassName() const { return FClassName; }
  /// The table name in capitals.
  const std::string& tableName() const { return FTableName; }
  /// The alias of the table's database.
  const std::string& defaultBOAlias() const { return FDefaultBOAlias; }

  /// Key column names and kinds in key order, values empty (getPKStructure).
  TPrimaryKey PKStructure;
  /// Field infos, sorted by CompareFieldNames once the class is built.
  TBOFieldInfoList FieldsInfos;
  /// Master relations, in the order they were added.
  TAggregatedBOInfoList AggregatedBoInfos;
  /// Detail maps, in the order they were added; the recursive delete walks this list.
  TAggregatedBOInfoList ReversedMapsInfos;

  /// True when the column name (any case) is one of the class's.
  bool hasField(const std::string& fieldName) const { return FieldsInfos.IndexOf(fieldName) >= 0; }
  /// The info of a column name (any case), or null.
  TBOFieldInfo* FindFieldInfo(const std::string& fieldName) const;
  /// The column's position in the object's field list, or -1.
  int getFieldIndexInBo(const std::string& fieldName) const;
  /// The column name at that position of the sorted field-info list.
  const std::string& getFieldName(std::size_t index) const;
  /// Whether the table has the change marker column OPTYPE.
  bool HasOpType() const { return hasField("OPTYPE"); }

  /// Makes the objects of the class; null for a description that has no class behind it.
  TBOFactory Factory = nullptr;
  /// A new object of the class for that key and alias. Raises std::logic_error when the class
  /// has no factory.
  std::unique_ptr<TBusinessObject> Create(const TPrimaryKey& aPK,
                                          const std::string& aBOAlias) const;

 private:
  std::string FClassName;
  std::string FTableName;
  std::string FDefaultBOAlias;
};

}  // namespace kestrune
