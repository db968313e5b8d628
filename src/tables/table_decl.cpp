/*
 * Turns generated table declarations into class descriptions, kept in one map built on first use
 * and keyed by table name regardless of case. BuildClassInfo fills fields, key, masters and detail
 * maps; TableClassInfo looks descriptions up, and RegisterTableClasses hands each to the class
 * registry once.
 */
#include "tables/table_decl.hpp"

#include <strings.h>

#include <map>
#include <memory>
#include <mutex>

#include "bo/class_registry.hpp"

namespace kestrune {

void BuildClassInfo(const TTableDecl& decl, TBOClassInfo& info) {
  std::int32_t position = 0;
  for (const TColumnDecl& c : decl.columns) {
    AddFieldInfo(&info.FieldsInfos, decl.alias, decl.table, c.name, c.kind, c.type, c.size,
                 c.required, c.defaultValue, position++);
  }
  // Sorting comes only after every field is added, so the positions passed above keep declaration
  // order; the key loop below indexes decl.columns, not the sorted list.
  info.FieldsInfos.Sort();
  for (std::int32_t k : decl.key) {
    const TColumnDecl& c = decl.columns[static_cast<std::size_t>(k)];
    info.PKStructure.fieldNames.push_back(c.name);
    info.PKStructure.fieldtypes.push_back(c.kind);
    info.PKStructure.values.emplace_back();
  }
  for (const TRelationDecl& r : decl.masters) {
    AddAggregatedBOInfo(r.accessor, r.columnsCSV, r.table, &info.AggregatedBoInfos);
  }
  for (const TRelationDecl& r : decl.details) {
    AddAggregatedBOInfo(r.accessor, r.columnsCSV, r.table, &info.ReversedMapsInfos);
  }
  info.Factory = decl.factory;
}

namespace {

// Orders names with strcasecmp, so "pwstationlog" finds "PWSTATIONLOG".
struct TCaseless {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

// Built once and kept until exit: the framework reads these lists from any thread afterwards.
const std::map<std::string, std::unique_ptr<TBOClassInfo>, TCaseless>& ClassInfos() {
  static const auto infos = [] {
    std::map<std::string, std::unique_ptr<TBOClassInfo>, TCaseless> built;
    for (const TTableDecl* decl : AllTableDecls()) {
      auto info = std::make_unique<TBOClassInfo>(decl->className, decl->table, decl->alias);
      BuildClassInfo(*decl, *info);
      // emplace keeps the first entry, so a later declaration whose name differs only in case is
      // dropped.
      built.emplace(decl->table, std::move(info));
    }
    return built;
  }();
  return infos;
}

}  // namespace

const TBOClassInfo* TableClassInfo(const std::string& tableName) {
  const auto& infos = ClassInfos();
  auto it = infos.find(tableName);
  return it == infos.end() ? nullptr : it->second.get();
}

void RegisterTableClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& [table, info] : ClassInfos()) RegisterBOClass(info.get());
  });
}

}  // namespace kestrune
