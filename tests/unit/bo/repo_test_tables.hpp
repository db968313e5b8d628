// Hand-written table classes over one scratch database for the repository tests: one table per
// key kind (RPKSTR, RPKINT, RPKFLT, RPKDATE, RPKSTAMP), a master RPHEAD with its detail map of
// RPLINE rows (which carry OPTYPE), RPSUB rows that depend on lines without the line class
// knowing them, and a class without key columns. Triggers log every deleted head and line to
// RPLOG in deletion order. Every object is made by a factory that counts what it makes and can
// hold the maker until the test lets it go.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "bo/class_registry.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "support/bo_test_class.hpp"
#include "support/fb_test_database.hpp"

namespace kestrune::test {

inline constexpr const char* kAlias = "BO_REPO";

/// Counts the objects the factories make; armed, it holds the next maker until released.
class TMakerGate {
 public:
  void Made() {
    ++FMade;
    std::unique_lock<std::mutex> lock(FMutex);
    if (!FArmed) return;
    FArmed = false;
    FHeld = true;
    FChanged.notify_all();
    FChanged.wait(lock, [this] { return !FHeld; });
  }
  void Arm() {
    std::lock_guard<std::mutex> lock(FMutex);
    FArmed = true;
  }
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [this] { return FHeld; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(FMutex);
    FHeld = false;
    FChanged.notify_all();
  }
  int MadeCount() const { return FMade.load(); }

 private:
  std::atomic<int> FMade{0};
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FArmed = false;
  bool FHeld = false;
};

inline TMakerGate gMaker;

using TColumn = TTestColumn;

template <typename T>
std::unique_ptr<TBusinessObject> NewObject(const TPrimaryKey& aPK, const std::string& aBOAlias) {
  gMaker.Made();
  return std::make_unique<T>(aPK, aBOAlias);
}

/// A class description on the test alias whose factory counts the objects it makes.
template <typename T>
std::unique_ptr<TBOClassInfo> MakeClass(const std::string& table,
                                        const std::vector<TColumn>& columns,
                                        const std::vector<std::string>& keyColumns) {
  return MakeTestClass(kAlias, table, columns, keyColumns, &NewObject<T>);
}

/// The class of the key table of one kind: RPK + suffix, key column K, column NAME.
template <TBOFieldType Kind>
class TBoKey : public TBusinessObject {
 public:
  TBoKey(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBusinessObject(Class(), aPK, aBOAlias) {}
  static const TBOClassInfo& Class();
};

inline const char* KeyTableOf(TBOFieldType kind) {
  switch (kind) {
    case bftInteger:
      return "RPKINT";
    case bftFloat:
      return "RPKFLT";
    case bftDateTime:
      return "RPKSTAMP";
    default:
      return "RPKSTR";
  }
}

template <TBOFieldType Kind>
const TBOClassInfo& TBoKey<Kind>::Class() {
  static const auto cls = MakeClass<TBoKey<Kind>>(
      KeyTableOf(Kind), {{"K", Kind, "KEY"}, {"NAME", bftString, "VARCHAR(20)"}}, {"K"});
  return *cls;
}

/// RPKDATE: a DATE key, the other date-time kind.
class TBoDateKey : public TBusinessObject {
 public:
  TBoDateKey(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBusinessObject(Class(), aPK, aBOAlias) {}
  static const TBOClassInfo& Class() {
    static const auto cls = MakeClass<TBoDateKey>(
        "RPKDATE", {{"K", bftDateTime, "DATE NOT NULL"}, {"NAME", bftString, "VARCHAR(20)"}},
        {"K"});
    return *cls;
  }
};

class TBoLine : public TBusinessObject {
 public:
  TBoLine(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBusinessObject(Class(), aPK, aBOAlias) {}
  static const TBOClassInfo& Class() {
    static const auto cls = [] {
      auto c = MakeClass<TBoLine>("RPLINE",
                                  {{"LINEID", bftInteger, "INTEGER NOT NULL"},
                                   {"HEADID", bftString, "VARCHAR(20)"},
                                   {"GRP", bftString, "VARCHAR(10)"},
                                   {"OPTYPE", bftString, "CHAR(1)"},
                                   {"NAME", bftString, "VARCHAR(20)"}},
                                  {"LINEID"});
      AddAggregatedBOInfo("HEADID_RPHEAD", "HEADID", "RPHEAD", &c->AggregatedBoInfos);
      return c;
    }();
    return *cls;
  }
};

class TBoHead : public TBusinessObject {
 public:
  TBoHead(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBusinessObject(Class(), aPK, aBOAlias) {}
  static const TBOClassInfo& Class() {
    static const auto cls = [] {
      auto c = MakeClass<TBoHead>("RPHEAD",
                                  {{"HEADID", bftString, "VARCHAR(20) NOT NULL"},
                                   {"GRP", bftString, "VARCHAR(10)"},
                                   {"NAME", bftString, "VARCHAR(20)"}},
                                  {"HEADID"});
      AddAggregatedBOInfo("RPLINE_Map", "HEADID", "RPLINE", &c->ReversedMapsInfos);
      return c;
    }();
    return *cls;
  }
  /// The generated detail-map accessor's shape.
  TBOMap* RPLINE_Map(bool refreshFromDB = false) {
    return GetReversedMap(0, TBoLine::Class(), "", refreshFromDB, false, false);
  }
  /// The lines of the head's group, matched on a column that may be null.
  TBOMap* LinesOfGroup() {
    LoadReversedMap(FGroupLines, TBoLine::Class(), {{"GRP", &FieldByName("GRP")}}, "", true, false,
                    false, false);
    return FGroupLines.get();
  }

 private:
  std::unique_ptr<TBOMap> FGroupLines;
};

/// A class whose key has no columns.
class TBoKeyless : public TBusinessObject {
 public:
  TBoKeyless(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBusinessObject(Class(), aPK, aBOAlias) {}
  static const TBOClassInfo& Class() {
    static const auto cls =
        MakeClass<TBoKeyless>("RPKEYLESS", {{"NAME", bftString, "VARCHAR(20)"}}, {});
    return *cls;
  }
};

/// One scratch database per fixture holding every table, registered under kAlias for the
/// test's thread; every test starts with empty tables and an empty repository.
class TRepoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const TBOClassInfo* cls : {&TBoKey<bftString>::Class(), &TBoKey<bftInteger>::Class(),
                                    &TBoKey<bftFloat>::Class(), &TBoKey<bftDateTime>::Class(),
                                    &TBoDateKey::Class(), &TBoHead::Class(), &TBoLine::Class()}) {
      RegisterBOClass(cls);
    }
    Database = new TFbTestDatabase("repo");
    const auto keyTable = [](const std::string& table, const std::string& type) {
      return "CREATE TABLE " + table + " (K " + type + " NOT NULL, NAME VARCHAR(20), " +
             "CONSTRAINT PK" + table + " PRIMARY KEY (K))";
    };
    Database->Exec(
        {keyTable("RPKSTR", "VARCHAR(20)"), keyTable("RPKINT", "INTEGER"),
         keyTable("RPKFLT", "NUMERIC(15, 2)"), keyTable("RPKDATE", "DATE"),
         keyTable("RPKSTAMP", "TIMESTAMP"),
         "CREATE TABLE RPHEAD (HEADID VARCHAR(20) NOT NULL, GRP VARCHAR(10), NAME VARCHAR(20), "
         "CONSTRAINT PKRPHEAD PRIMARY KEY (HEADID))",
         "CREATE TABLE RPLINE (LINEID INTEGER NOT NULL, HEADID VARCHAR(20), GRP VARCHAR(10), "
         "OPTYPE CHAR(1), NAME VARCHAR(20), CONSTRAINT PKRPLINE PRIMARY KEY (LINEID), "
         "CONSTRAINT FKRPLINE FOREIGN KEY (HEADID) REFERENCES RPHEAD (HEADID))",
         "CREATE TABLE RPSUB (SUBID INTEGER NOT NULL, LINEID INTEGER, CONSTRAINT PKRPSUB "
         "PRIMARY KEY (SUBID), CONSTRAINT FKRPSUB FOREIGN KEY (LINEID) REFERENCES RPLINE "
         "(LINEID))",
         "CREATE TABLE RPLOG (SEQ INTEGER, TXT VARCHAR(40))", "CREATE GENERATOR GRPLOG",
         "CREATE TRIGGER RPLINE_AD FOR RPLINE AFTER DELETE AS BEGIN INSERT INTO RPLOG "
         "VALUES (GEN_ID(GRPLOG, 1), 'LINE ' || OLD.LINEID); END",
         "CREATE TRIGGER RPHEAD_AD FOR RPHEAD AFTER DELETE AS BEGIN INSERT INTO RPLOG "
         "VALUES (GEN_ID(GRPLOG, 1), 'HEAD ' || OLD.HEADID); END"});
  }
  static void TearDownTestSuite() {
    delete Database;
    Database = nullptr;
  }
  void SetUp() override {
    Database->Exec({"DELETE FROM RPSUB", "DELETE FROM RPLINE", "DELETE FROM RPHEAD",
                    "DELETE FROM RPLOG", "DELETE FROM RPKSTR", "DELETE FROM RPKINT",
                    "DELETE FROM RPKFLT", "DELETE FROM RPKDATE", "DELETE FROM RPKSTAMP"});
    Connection = Database->Connect();
    RegisterBOConnection(kAlias, *Connection);
  }
  void TearDown() override {
    gBORepository.RemoveAllBOFromMemory();
    UnregisterBOConnection(kAlias, *Connection);
    Connection.reset();
  }

  /// Runs body on a thread of its own with its own connection registered under kAlias.
  static std::thread Worker(std::function<void()> body) {
    return std::thread([body = std::move(body)] {
      auto connection = Database->Connect();
      RegisterBOConnection(kAlias, *connection);
      try {
        body();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "worker: " << e.what();
      }
      UnregisterBOConnection(kAlias, *connection);
    });
  }

  /// The first column of every row of a query, read on a connection of its own.
  static std::vector<std::string> Rows(const std::string& query) { return Database->Rows(query); }

  static TFbTestDatabase* Database;
  std::unique_ptr<TIBDatabase> Connection;
};

inline TFbTestDatabase* TRepoTest::Database = nullptr;

}  // namespace kestrune::test
