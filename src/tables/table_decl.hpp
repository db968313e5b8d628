// The declaration of one table as the generator writes it (plain constant data), and the
// building of its class-level description from it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "bo/bo_class_info.hpp"

namespace kestrune {

/// One column, in declaration order.
struct TColumnDecl {
  const char* name;
  TBOFieldType kind;
  /// The declared SQL type text, character for character.
  const char* type;
  std::int32_t size;
  bool required;
  /// A text blob: a string field with the blob flag.
  bool isBlob;
  const char* defaultValue;
  /// Position in the sorted field-info list: the index the column's field object carries.
  std::int32_t sortedIndex;
};

/// One master relation or detail map.
struct TRelationDecl {
  const char* accessor;
  /// The master table of a relation, the child table of a map.
  const char* table;
  /// This table's columns (relation) or the child's columns (map), comma-separated.
  const char* columnsCSV;
};

struct TTableDecl {
  const char* table;
  const char* className;
  const char* alias;
  std::span<const TColumnDecl> columns;
  /// Positions of the key columns in `columns`, in key order.
  std::span<const std::int32_t> key;
  std::span<const TRelationDecl> masters;
  std::span<const TRelationDecl> details;
  /// Makes the objects of the table's class.
  TBOFactory factory;
};

/// The factory of table class T.
template <typename T>
std::unique_ptr<TBusinessObject> NewTableObject(const TPrimaryKey& aPK,
                                                const std::string& aBOAlias) {
  return std::make_unique<T>(aPK, aBOAlias);
}

/// Builds a class's description: field infos added in declaration order then sorted, masters,
/// then detail maps, each in declaration order, and the factory.
void BuildClassInfo(const TTableDecl& decl, TBOClassInfo& info);

/// Every declared table (265), in table-name order.
std::span<const TTableDecl* const> AllTableDecls();

/// The class description of a declared table (any case), or null.
const TBOClassInfo* TableClassInfo(const std::string& tableName);

/// Registers every table class, with its factory, in the class registry; called once at
/// start-up, before anything looks a class up by name (later calls do nothing).
void RegisterTableClasses();

}  // namespace kestrune
