/*
 * Builds and searches the class-level column descriptions. Infos are added in declaration order,
 * then sorted once with CompareFieldNames, and IndexOf binary-searches that sorted order, so the
 * index a field object carries is its name's position after Sort. Aggregated infos are only
 * appended, never sorted or searched here.
 */
#include "bo/bo_field_info.hpp"

#include <algorithm>
#include <cctype>

namespace kestrune {

namespace {

// Ranks a character for name order: '_' is 0 and any other character is its upper-case code plus
// 1, so '_' comes before everything and case does not count ('d' and 'D' both give 69).
int FieldNameRank(unsigned char c) {
  if (c == '_') return 0;
  return std::toupper(c) + 1;
}

}  // namespace

int CompareFieldNames(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The first differing rank decides: TITLE_CODE against TITLEDESC differs at position 5 with 0
    // - 69, a negative result.
    const int d = FieldNameRank(static_cast<unsigned char>(a[i])) -
                  FieldNameRank(static_cast<unsigned char>(b[i]));
    if (d != 0) return d;
  }
  // Equal up to the shorter length, so the shorter name comes first: TITLE before TITLEDESC.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

TBOFieldInfo::TBOFieldInfo(std::string aBoAlias, std::string aTableName, std::string aFieldName,
                           TBOFieldType aBoFieldType, std::string aFieldFormatExpr,
                           std::int32_t aSize, bool aRequired, std::string aDefaultValue,
                           std::int32_t aFieldIndexInBo)
    : FBOAlias(std::move(aBoAlias)),
      FTableName(std::move(aTableName)),
      FFieldName(std::move(aFieldName)),
      FBoFieldType(aBoFieldType),
      FFieldFormatExpr(std::move(aFieldFormatExpr)),
      FSize(aSize),
      FRequired(aRequired),
      FDefaultValue(std::move(aDefaultValue)),
      FFieldIndexInBo(aFieldIndexInBo) {}

bool TBOFieldInfo::IsDBBlob() const {
  static const std::string kBlob = "BLOB";
  // Too short to hold the prefix; this check also keeps std::equal from reading past the end of
  // the expression.
  if (FFieldFormatExpr.size() < kBlob.size()) return false;
  return std::equal(kBlob.begin(), kBlob.end(), FFieldFormatExpr.begin(), [](char x, char y) {
    return x == std::toupper(static_cast<unsigned char>(y));
  });
}

void TBOFieldInfoList::Add(std::unique_ptr<TBOFieldInfo> info) {
  FItems.push_back(std::move(info));
  // Any add invalidates the order that IndexOf relies on until Sort runs again.
  FSorted = false;
}

void TBOFieldInfoList::Sort() {
  // Stable, so names that compare equal (the same letters in another case) keep their insertion
  // order.
  std::stable_sort(FItems.begin(), FItems.end(), [](const auto& x, const auto& y) {
    return CompareFieldNames(x->FieldName(), y->FieldName()) < 0;
  });
  FSorted = true;
}

int TBOFieldInfoList::IndexOf(const std::string& fieldName) const {
  auto it = std::lower_bound(FItems.begin(), FItems.end(), fieldName,
                             [](const auto& item, const std::string& name) {
                               return CompareFieldNames(item->FieldName(), name) < 0;
                             });
  // lower_bound gives the first name not below fieldName; the second compare checks that it
  // matches apart from case, otherwise -1.
  if (it == FItems.end() || CompareFieldNames((*it)->FieldName(), fieldName) != 0) return -1;
  return static_cast<int>(it - FItems.begin());
}

void AddFieldInfo(TBOFieldInfoList* container, const std::string& aBoAlias,
                  const std::string& aTableName, const std::string& aFieldName,
                  TBOFieldType aBoFieldType, const std::string& aFieldFormatExpr,
                  std::int32_t aSize, bool aRequired, const std::string& aDefaultValue,
                  std::int32_t aFieldIndexInBo) {
  if (container == nullptr || aFieldName.empty()) return;
  container->Add(std::make_unique<TBOFieldInfo>(aBoAlias, aTableName, aFieldName, aBoFieldType,
                                                aFieldFormatExpr, aSize, aRequired, aDefaultValue,
                                                aFieldIndexInBo));
}

void AddAggregatedBOInfo(const std::string& memberName, const std::string& detailFieldsCSV,
                         const std::string& referencedTableName, TAggregatedBOInfoList* container) {
  if (container == nullptr || memberName.empty()) return;
  container->push_back(
      std::make_unique<TAggregatedBOInfo>(memberName, detailFieldsCSV, referencedTableName));
}

}  // namespace kestrune
