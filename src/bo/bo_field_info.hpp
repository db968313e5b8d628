// Class-level descriptions of a table class: one TBOFieldInfo per column, one TAggregatedBOInfo per
// master relation and per detail map, and the lists that hold them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bo/bo_field.hpp"

namespace kestrune {

/// Orders column names as the field-info lists do: case-insensitive, "_" before digits and
/// letters (TITLE_CODE before TITLEDESC). Negative, zero or positive like strcmp.
int CompareFieldNames(const std::string& a, const std::string& b);

/// One column of a table class.
class TBOFieldInfo {
 public:
  TBOFieldInfo(std::string aBoAlias, std::string aTableName, std::string aFieldName,
               TBOFieldType aBoFieldType, std::string aFieldFormatExpr, std::int32_t aSize,
               bool aRequired, std::string aDefaultValue, std::int32_t aFieldIndexInBo);

  /// The class's default alias.
  const std::string& BOAlias() const { return FBOAlias; }
  const std::string& TableName() const { return FTableName; }
  /// The column name in upper case.
  const std::string& FieldName() const { return FFieldName; }
  TBOFieldType BoFieldType() const { return FBoFieldType; }
  /// The SQL type text of a table definition, e.g. "VARCHAR(30) NOT NULL".
  const std::string& FieldFormatExpr() const { return FFieldFormatExpr; }
  /// Maximum text length of a string column, the scale of a NUMERIC, 8 for blobs, else 0.
  std::int32_t Size() const { return FSize; }
  bool isRequired() const { return FRequired; }
  const std::string& DefaultValue() const { return FDefaultValue; }
  /// Position of the column's field object in the object's field list (declaration order).
  std::int32_t FieldIndexInBo() const { return FFieldIndexInBo; }
  /// Set by the column check when the live table lacks the column.
  bool MissingInDatabase() const { return FMissingInDatabase.load(); }
  void SetMissingInDatabase(bool missing) { FMissingInDatabase.store(missing); }
  /// True when the SQL type text begins with "BLOB" (any case).
  bool IsDBBlob() const;

 private:
  std::string FBOAlias;
  std::string FTableName;
  std::string FFieldName;
  TBOFieldType FBoFieldType;
  std::string FFieldFormatExpr;
  std::int32_t FSize;
  bool FRequired;
  std::string FDefaultValue;
  std::int32_t FFieldIndexInBo;
  // Read by field objects on any thread while a check on another thread may set it.
  std::atomic<bool> FMissingInDatabase{false};
};

/// The field-info list of a class: filled in declaration order, then sorted by CompareFieldNames.
/// The position of a name in the sorted list is the index a field object carries.
class TBOFieldInfoList {
 public:
  /// Adds an info under its field name (kept in insertion order until Sort).
  void Add(std::unique_ptr<TBOFieldInfo> info);
  void Sort();
  bool Sorted() const { return FSorted; }
  std::size_t Count() const { return FItems.size(); }
  /// The info at that position (of the sorted list once sorted).
  TBOFieldInfo& operator[](std::size_t index) const { return *FItems.at(index); }
  /// Position of a column name (any case) in the sorted list, or -1. REQUIRES: Sorted().
  int IndexOf(const std::string& fieldName) const;

 private:
  std::vector<std::unique_ptr<TBOFieldInfo>> FItems;
  bool FSorted = false;
};

/// One master relation or detail map of a class.
class TAggregatedBOInfo {
 public:
  TAggregatedBOInfo(std::string memberName, std::string detailFieldsCSV,
                    std::string referencedTableName)
      : FMemberName(std::move(memberName)),
        FDetailFieldsCSV(std::move(detailFieldsCSV)),
        FReferencedTableName(std::move(referencedTableName)) {}

  /// The accessor's name (PARENTMSGID_PWMSG, PWMSGTO_Map).
  const std::string& MemberName() const { return FMemberName; }
  /// The detail-side column names, comma-separated.
  const std::string& DetailFieldsCSV() const { return FDetailFieldsCSV; }
  /// The master table of a relation, the child table of a map.
  const std::string& ReferencedTableName() const { return FReferencedTableName; }

 private:
  std::string FMemberName;
  std::string FDetailFieldsCSV;
  std::string FReferencedTableName;
};

/// Master relations or detail maps of a class, in the order they were added.
using TAggregatedBOInfoList = std::vector<std::unique_ptr<TAggregatedBOInfo>>;

/// Adds a TBOFieldInfo under aFieldName; nothing when container is null or the name empty.
void AddFieldInfo(TBOFieldInfoList* container, const std::string& aBoAlias,
                  const std::string& aTableName, const std::string& aFieldName,
                  TBOFieldType aBoFieldType, const std::string& aFieldFormatExpr,
                  std::int32_t aSize, bool aRequired, const std::string& aDefaultValue,
                  std::int32_t aFieldIndexInBo);

/// Adds a TAggregatedBOInfo under memberName; nothing when container is null or the name empty.
void AddAggregatedBOInfo(const std::string& memberName, const std::string& detailFieldsCSV,
                         const std::string& referencedTableName, TAggregatedBOInfoList* container);

}  // namespace kestrune
