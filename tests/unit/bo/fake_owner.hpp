// A business object stand-in for field and key tests: a fixed column list, hooks the test can
// arm, and counters of the calls a field makes to its owner.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bo/bo_field.hpp"
#include "common/sync_objects.hpp"

namespace kestrune::test {

/// Counts lock entries so a test can see that every Begin has its End.
class TCountingSync : public ISyncObject {
 public:
  void BeginRead(bool useSync) override { Depth += useSync; }
  void EndRead(bool useSync) override { Depth -= useSync; }
  void BeginWrite(bool useSync) override { Depth += useSync; }
  void EndWrite(bool useSync) override { Depth -= useSync; }
  int Depth = 0;
};

class TFakeOwner : public IBOFieldOwner {
 public:
  /// The column names sorted, as the field indexes refer to them.
  std::vector<std::string> Names{"AMOUNT", "CODE", "DATA", "ID", "WHEN"};
  std::map<std::string, TBOField*> Fields;
  std::set<std::uint32_t> Missing;
  std::string Key = "5_PWTEST_BO_PW";
  TCountingSync Sync;
  bool OwnerUsesSync = true;
  int ChangedCount = 0;
  int ReadNotifications = 0;
  int WriteAttempts = 0;
  std::function<void(TBOField&)> OnRead;
  std::function<void(TBOField&)> OnWrite;

  TBusinessObject* AsBusinessObject() override {
    // Only compared, never used: there is no business object behind this stand-in.
    return reinterpret_cast<TBusinessObject*>(this);
  }
  ISyncObject& BofSync() override { return Sync; }
  bool UseBofSync() override { return OwnerUsesSync; }
  std::string FieldNameAt(std::uint32_t fieldIndex) override { return Names.at(fieldIndex); }
  TBOField* FindField(const std::string& fieldName) override {
    auto it = Fields.find(fieldName);
    return it == Fields.end() ? nullptr : it->second;
  }
  bool IsFieldMissingInDatabase(std::uint32_t fieldIndex) override {
    return Missing.contains(fieldIndex);
  }
  std::string BOTableName() override { return "PWTEST"; }
  std::string BOAlias() override { return "BO_PW"; }
  std::string BOKeyText() override { return Key; }
  void NotifyBoFieldReadAttempt(TBOField& field) override {
    ++ReadNotifications;
    if (OnRead) OnRead(field);
  }
  void NotifyBoFieldWriteAttempt(TBOField& field) override {
    ++WriteAttempts;
    if (OnWrite) OnWrite(field);
  }
  void Changed(TBOField&) override { ++ChangedCount; }
};

/// Field indexes of TFakeOwner's columns.
enum : std::uint32_t { kAmount = 0, kCode = 1, kData = 2, kId = 3, kWhen = 4 };

/// A fixture with one field of each kind on a TFakeOwner, findable by name.
class TFakeRowTest : public ::testing::Test {
 protected:
  TFakeRowTest() {
    Owner.Fields = {
        {"ID", &Id}, {"CODE", &Code}, {"AMOUNT", &Amount}, {"WHEN", &When}, {"DATA", &Data}};
  }
  TFakeOwner Owner;
  TBOIntegerField Id{kId, &Owner};
  TBOStringField Code{kCode, &Owner};
  TBOFloatField Amount{kAmount, &Owner};
  TBODateTimeField When{kWhen, &Owner};
  TBOBlobField Data{kData, &Owner};
};

}  // namespace kestrune::test
