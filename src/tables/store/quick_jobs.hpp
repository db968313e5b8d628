// Quick jobs: small work orders for a customer named by contact details only, with typed
// attributes. The quick job keeps the interim service's request the upload job fills and the
// list of its changed rows it sends.
#pragma once

#include <optional>
#include <string>

#include "bo/bo_list.hpp"
#include "tables/generated/store_tables.hpp"
#include "tables/owned_slot.hpp"

namespace kestrune {

/// The value type of an attribute: VALUETYPE "S", "I", "F", "D", "M", "L" of its characteristic.
enum TQjValueType {
  qjvtUnknown,
  qjvtString,
  qjvtInteger,
  qjvtFloat,
  qjvtDate,
  qjvtMemo,
  qjvtLookup
};

class TBoPWQUICKJOB final : public TBasePWQUICKJOB {
 public:
  TBoPWQUICKJOB(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWQUICKJOB(aPK, aBOAlias) {}

  /// The quick job's changed rows that the upload job sends; not owned.
  TBOList& BoWithOpTypeToSendList() { return FBoWithOpTypeToSendList; }
  /// The interim service's request (a TManageQuickJobInput), made empty on first use.
  template <typename TManageQuickJobInput>
  TManageQuickJobInput* getManageQuickJobInput() {
    return FManageQuickJobInput.get<TManageQuickJobInput>();
  }
  /// NAME, EMAIL, SMS and NOTE that are not empty, one a line.
  std::string getContactText();

 private:
  // Members go in reverse: the request, then the send list.
  TBOList FBoWithOpTypeToSendList;
  TOwnedSlot FManageQuickJobInput;
};

class TBoPWQUICKJOBATTR final : public TBasePWQUICKJOBATTR {
 public:
  TBoPWQUICKJOBATTR(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWQUICKJOBATTR(aPK, aBOAlias) {}
  /// The value type of the attribute's product characteristic (PRPCARACT of ATTR_ID), read
  /// once; qjvtUnknown without a characteristic row or for another letter.
  TQjValueType qjValueType();

 private:
  std::optional<TQjValueType> FqjValueType;
};

}  // namespace kestrune
