// The persistent object: one object per table row, holding one field object per column, its key,
// its database alias, whether its row exists and its change marker (OPTYPE). Generated table
// classes derive from TBusinessObject, hand it their class description and add typed accessors
// over the field list; everything a row does (life cycle, listeners, lazy reading, validation,
// reading and writing with optimistic locking) lives here.
//
// Locking: every operation that reads or changes an object's state takes gBofSync (read side
// for reads, write side for changes) unless the object's UseBofSync is off.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bo/bo_class_info.hpp"
#include "bo/bo_exceptions.hpp"
#include "bo/bo_field.hpp"
#include "bo/bo_field_owner.hpp"
#include "bo/primary_key.hpp"
#include "db/db_value.hpp"

namespace kestrune {

class TBusinessObject;
class TIBSQL;
class TBOMap;

enum TBODBStatus { dsUnknown, dsExists, dsNotExists };
enum TBOChangeType { ctUnknown, ctUpdate, ctFree };
enum TBOUpdateKind { boukUnknown, boukUpdate, boukInsert, boukDelete };
enum TActionIfNotFound {
  anfUnknown,
  anfNothing,
  anfLoadFromDB,
  anfCreateEmpty,
  anfCreateEmptyIfNotInDB,
  anfNilIfNotInDb,
  anfError
};
enum TActionIfFound {
  afUnknown,
  afNothing,
  afRefreshFromDB,
  afRemove,
  afError,
  afRefreshFromDbIfExists
};

/// Hears of the changes of the objects it registered with.
class IBOListener {
 public:
  virtual ~IBOListener() = default;
  /// After a change (ctUpdate; sender: the changed field, or null) and at the start of the
  /// object's destruction (ctFree).
  virtual void OnBORecordChange(TBusinessObject* aBusinessObject, TBOChangeType aBOChangeType,
                                TBOField* sender) = 0;
};

/// One invalid field of an object and its message in the user's language.
/// The columns of the table a row carried from another database goes into (WriteWholeRow), upper
/// case.
struct TWholeRowTarget {
  /// The columns the table has: a field of any other column is left out.
  std::set<std::string> columns;
  /// The columns it declares NOT NULL (on the column or its domain): a null field of one is left
  /// out, so the row found keeps its value and a new row takes the column's default.
  std::set<std::string> notNull;
};

struct TBOFieldMessage {
  TBOField* field;
  std::string message;
};

/// Switches of the framework, one per process.
/// Lets a write clear the change marker OPTYPE (and drops the marker conditions of such writes).
extern std::atomic<bool> gOpTypeBypass;
/// Compares date-time columns of update and delete conditions without their milliseconds
/// through the database function F_STRIPMSECONDS.
extern std::atomic<bool> gStripMSecondsInWhere;

/// Firebird's pseudo column of a row's version: the transaction that wrote the stored row. A
/// query that selects it beside a table's columns lets the clearing write of a sent row notice
/// any later change to that row.
inline constexpr const char* kRecordVersionColumn = "RDB$RECORD_VERSION";

/// The system tick count in milliseconds (wrapping at 32 bits, never 0), the clock of the
/// objects' last-read stamps.
std::uint32_t BOTickCountMS();

class TBusinessObject : public IBOFieldOwner, public IBOListener {
 public:
  /// Creates one field per column of the class (null, uninitialized; required and blob flags
  /// from the class's field infos), then gives the key fields the key's values and makes them
  /// read-only. Raises std::logic_error "BOAlias must be specified to create a Business
  /// Object" for an empty alias.
  TBusinessObject(const TBOClassInfo& classInfo, const TPrimaryKey& aPK,
                  const std::string& aBOAlias);
  /// Tells every listener ctFree before anything is freed.
  ~TBusinessObject() override;
  TBusinessObject(const TBusinessObject&) = delete;
  TBusinessObject& operator=(const TBusinessObject&) = delete;

  // ---- Class level ----

  /// The class description shared by all objects of the class.
  const TBOClassInfo& ClassInfo() const { return FClassInfo; }
  /// The table name.
  const std::string& tableName() const { return FClassInfo.tableName(); }
  /// True when the name (any case) is one of the key's columns.
  bool isKeyField(const std::string& fieldName) const;

  // ---- Identity and state ----

  /// A copy of the key.
  TPrimaryKey pk() const;
  /// The identity in the repository; built once, later key changes do not change it.
  std::string BOKey();
  /// The identity as logs and the XML form show it (BOKeyText of the key BOKey was built from).
  std::string BOKeyText() override;
  /// The database alias the object belongs to.
  std::string BOAlias() override { return FBOAlias; }
  TBODBStatus DBStatus() const { return FDBStatus.load(); }
  void SetDBStatus(TBODBStatus value) { FDBStatus.store(value); }
  /// The next write deletes the row; the setter notifies listeners when the value changes.
  bool DeleteOnNextWriteToDb() const { return FDeleteOnNextWriteToDb.load(); }
  void SetDeleteOnNextWriteToDb(bool value);
  bool isReadOnly() const { return FIsReadOnly.load(); }
  /// Every field but OPTYPE takes the state; clearing it leaves the key fields read-only.
  virtual void SetisReadOnly(bool wantedReadOnly);
  /// Free for callers.
  std::int32_t Tag = 0;
  /// Whether the object's operations (and its fields') take gBofSync.
  bool UseBofSync() override { return FUseBofSync.load(); }
  void SetUseBofSync(bool value);
  /// True while the object was never read or written (its first key field is modified).
  bool isNewBO();
  /// True when marked for deletion or any field is modified.
  bool isModified();
  /// The system tick count (ms) of the last read from the database; 0: never or invalidated.
  std::uint32_t LastReadTickMS() const { return FInvalidateLastReadTickMS.load(); }
  /// Marks the object stale.
  void Invalidate() { FInvalidateLastReadTickMS.store(0); }
  /// How many edits of the object hold its record locks.
  std::int32_t LockAcquiredEditCount() const { return FLockAcquiredEditCount.load(); }
  void SetLockAcquiredEditCount(std::int32_t value) { FLockAcquiredEditCount.store(value); }

  // ---- Fields ----

  /// The fields in the class's declaration order.
  std::span<const std::unique_ptr<TBOField>> Fields() const { return FFields; }
  /// The field at a position of the declaration order.
  TBOField& Field(std::size_t indexInBo) const { return *FFields.at(indexInBo); }
  /// The field of a column (any case), or null.
  TBOField* FindField(const std::string& fieldName) override;
  /// Raises EBONotFound "Field not found: <name>" when the class has no such column.
  TBOField& FieldByName(const std::string& fieldName);
  /// The named field's text; a blob as its content, not its hexadecimal form.
  virtual std::string getStrValue(const std::string& fieldOrValueName);
  /// The field of the change marker OPTYPE, or null when the table has none.
  virtual TBOField* getOpTypeField();
  /// Every field takes its current value as its old value.
  void SyncOldToNew();
  /// Marks every non-key field uninitialized.
  void InvalidateBO();
  /// Every non-key field as a new object of the key holds it (ResetToNew), and no row version:
  /// for an object whose row is gone and that is to start a new one.
  void ResetToNew();

  // ---- Listeners and updates ----

  void RegisterBOListener(IBOListener* aBOListener);
  void UnregisterBOListener(IBOListener* aBOListener);
  /// Calls every listener on a copy of the list (a listener may unregister meanwhile).
  void NotifyBoListeners(TBOChangeType aBOChangeType, TBOField* sender);
  /// Nested update brackets; the outermost end notifies listeners with ctUpdate.
  void BeginUpdate(TBOField* sender);
  void EndUpdate(TBOField* sender);
  void Changed(TBOField& field) override;
  bool AutoTouch() const { return FAutoTouch.load(); }
  void DisableAutoTouch();
  /// Turns auto-touch on, at the outermost call, exactly when the table has OPTYPE.
  void EnableAutoTouch();

  // ---- Change marker ----

  /// Stores the marker when allowed: "I"/"U" over an empty marker, "D" over anything but "D",
  /// empty only under gOpTypeBypass.
  void setOpType(const std::string& aValue);
  /// "D" when marked for deletion, else "I" when new, else "U" when modified (or auto-touch).
  void Touch();

  // ---- Validation and copying ----

  /// False with "Value required" / "Valeur requise" for a required null field that is
  /// initialized (or of a new object) unless the object is marked for deletion.
  virtual bool isFieldValid(TBOField& aBOField, std::string& msg_en, std::string& msg_fr,
                            bool considerEmptyStringAsNull);
  /// Collects the invalid fields' messages; always true for a deletion.
  virtual bool isBoValid(std::vector<TBOFieldMessage>& fieldsMessages, std::string& boMsg,
                         TBOUpdateKind aBOUpdateKind, bool considerAllEmptyStringsAsNull);
  /// Takes the initialized values of srcBo's fields into writable fields whose columns exist.
  /// Raises std::logic_error when srcBo is of another class.
  virtual void Assign(TBusinessObject* srcBo);

  // ---- Reading and writing rows ----

  /// Reads the row by key; false (or EBONotFoundInDB with raiseErrorIfNotFound) when none.
  /// keepBOChanges keeps values changed in memory over the row's.
  virtual bool ReadFromDB(bool raiseErrorIfNotFound, bool keepBOChanges, bool useUpdateTrx,
                          bool syncFieldsOldToNew);
  /// Copies the current row of an open query in; the list maps field positions to columns
  /// (FillListWithIBSQLFieldsPositionsForBoFieldsIndex).
  virtual void ReadFromIBSQLRecord(const TIBSQL& aIBSQL,
                                   const std::vector<int>& indexCorrespondanceList,
                                   bool keepBOChanges, bool syncFieldsOldToNew);
  /// Writes the object as an INSERT, UPDATE or DELETE (boukUnknown: by its existence) with
  /// the optimistic check; raises EBOOptLock when no row was affected.
  virtual void WriteToDB(TBOUpdateKind aBOUpdateKind = boukUnknown, bool reloadAfterWrite = true,
                         bool raiseIfNothingToDo = true,
                         bool checkAndClipStringFieldsToMaxCapacityIfNecessary = false,
                         bool doOptLockCheck = true);
  /// WriteToDB, once more after a conflict (whose report re-read the row).
  virtual void WriteToDBRefreshOnOptLock(
      TBOUpdateKind aBOUpdateKind = boukUnknown, bool reloadAfterWrite = true,
      bool raiseIfNothingToDo = true,
      bool checkAndClipStringFieldsToMaxCapacityIfNecessary = false);
  /// Writes the fields modified in memory (boukUpdate) or deletes the row (boukDelete) only
  /// when the stored row is still the row as read: its version when a read selected
  /// kRecordVersionColumn (later reads without it do not move it), else every column read,
  /// OPTYPE and blobs included, floats exact.
  /// False, with nothing written and nothing read again, when the row changed or is gone.
  /// Runs in the thread's update transaction of the alias (committed per statement unless the
  /// caller holds it open).
  bool WriteToDBIfUnchanged(TBOUpdateKind aBOUpdateKind);
  /// WriteToDBIfUnchanged's statement without its condition, values to params: "update T set"
  /// the fields modified in memory (empty when none) or "delete from T". Raises for an invalid
  /// row. With GenerateUnchangedRowWhereClause and AfterUnchangedWrite, one statement can write
  /// many rows.
  std::string UnchangedWriteHead(TBOUpdateKind aBOUpdateKind, TParams& params);
  /// What a write of WriteToDBIfUnchanged that found its row leaves in memory.
  void AfterUnchangedWrite(TBOUpdateKind aBOUpdateKind);
  /// Writes the row as memory holds it, every initialized field of a column `target` has and the
  /// markers included, over the row of its key when there is one (NULL for a null field), else as
  /// a new row: a row carried from another database, whose old values say nothing of the row
  /// found here. A new row names its null fields too, so no column default fills them. A null
  /// field of a column `target` declares NOT NULL is left out of both. No optimistic check and
  /// no marker set. Raises for an invalid row and when the statement does not write exactly one
  /// row. Runs in the thread's update transaction of the alias.
  void WriteWholeRow(const TWholeRowTarget& target);
  /// Whether a read captured the row's version (the write's condition is then that version).
  bool HasRecordVersion() const { return FRecordVersion.has_value(); }
  /// The row's version as a read captured it (none before such a read, nor since a write).
  std::optional<std::int64_t> RecordVersion() const { return FRecordVersion; }
  /// Sets DBStatus from an existence test of the key.
  void RefreshDbStatus(bool forUpdate);
  /// Raises EBOOptLock with its report when rowsAffected is below 1.
  void CheckRowsAffected(std::int64_t rowsAffected, const std::string& sql);

  /// Statement texts; values go to params in "?" order. Empty when there is nothing to write.
  std::string GenerateUpdateSQL(TParams& params, bool doOptLockCheck);
  std::string GenerateInsertSQL(TParams& params);
  /// The delete always carries the optimistic check.
  std::string GenerateDeleteSQL(TParams& params);
  /// The row's condition: key terms and, with doOptLockCheck, EDS_ or every old value.
  std::string GenerateWhereClause(TParams& params, bool doOptLockCheck);
  /// The condition that the stored row is still the row as last read (WriteToDBIfUnchanged).
  std::string GenerateUnchangedRowWhereClause(TParams& params);
  /// "COL = ?" (or "COL = NULL") for every field in the update's set; empty when none.
  std::string GenerateUpdateSetList(TParams& params);
  /// WriteWholeRow's update: every initialized field of `target`'s columns but the key's set to
  /// its value (a null one of a NOT NULL column left out), the row named by its key alone; empty
  /// when the object holds nothing else.
  std::string GenerateWholeRowUpdateSQL(TParams& params, const TWholeRowTarget& target);
  /// WriteWholeRow's insert: every initialized field of `target`'s columns named, a null one
  /// bound as NULL (no column default fills it), but a null one of a NOT NULL column, left to its
  /// default.
  std::string GenerateWholeRowInsertSQL(TParams& params, const TWholeRowTarget& target);

  /// Per field position, the column position in the query's result (-1: none).
  static std::vector<int> FillListWithIBSQLFieldsPositionsForBoFieldsIndex(
      const TBOClassInfo& classInfo, const TIBSQL& aIBSQL);
  /// Per result column, the field position of its column (-1: none).
  static std::vector<int> FillListWithBoFieldsIndexForIBSQLFieldsPositions(
      const TBOClassInfo& classInfo, const TIBSQL& aIBSQL);

  // ---- IBOFieldOwner ----

  TBusinessObject* AsBusinessObject() override { return this; }
  ISyncObject& BofSync() override;
  std::string FieldNameAt(std::uint32_t fieldIndex) override;
  bool IsFieldMissingInDatabase(std::uint32_t fieldIndex) override;
  std::string BOTableName() override { return tableName(); }
  /// Lazy read: an uninitialized field of an existing row reads the row, keeping changes.
  void NotifyBoFieldReadAttempt(TBOField& field) override;
  /// Empty hook; a table class refuses a change by raising.
  void NotifyBoFieldWriteAttempt(TBOField& field) override;

  // ---- Relations ----

  /// The object of instanceClass with that key through the object repository, as the two
  /// actions say; an empty alias means the class's default alias.
  static TBusinessObject* getInstance(const TPrimaryKey& aPK, const TBOClassInfo& instanceClass,
                                      TActionIfNotFound actionIfNotFound,
                                      TActionIfFound actionIfFound, const std::string& aBOAlias);
  /// One object by a query whose params bind to its "?" markers in order, through the
  /// repository (the answer belongs to it); the first row's object, or null when there is no
  /// row. raiseIfNotFound: EBONotFoundInDB "Record not found."; raiseIfNotUnique: EBOException
  /// "Multiple records returned. Expected one." for more than one row.
  static TBusinessObject* LoadBySQL(const std::string& aBOAlias, const std::string& SQL,
                                    const std::vector<TDbValue>& params,
                                    const TBOClassInfo& instanceClass, bool raiseIfNotFound,
                                    bool raiseIfNotUnique, bool allBOFields, bool keepBoChanges,
                                    bool syncFieldsOldToNew);
  /// Deletes the row after the rows of every detail map, each child the same way (each map
  /// from its last object to its first), in the thread's update transaction of the alias
  /// (started, committed, and rolled back on failure here when it is not active), OPTYPE
  /// cleared. A failed child is raised once the others were tried, so the row stays.
  /// removeBoFromMemoryAfter then removes the object from the repository, which frees it.
  virtual void DeepPhysicalDeleteRecursivly(bool refreshFromDb, bool noLoad, bool noInstanciate,
                                            bool removeBoFromMemoryAfter);
  /// Adds the object to the detail map, in each master already in the repository, that its
  /// relation fills (the map named "<TABLE>_Map", else "<detail columns>_<TABLE>_Map"), for
  /// every master relation whose detail fields are all initialized. The maps are asked with
  /// noLoad and noInstanciate.
  void PopulateRevMapsOfAllAggBOs(bool noInstanciate, bool noLoad);

  // ---- IBOListener (the object as listener of its cached masters) ----

  /// On ctFree of a cached master: stops listening to it and clears its slot.
  void OnBORecordChange(TBusinessObject* aBusinessObject, TBOChangeType aBOChangeType,
                        TBOField* sender) override;

 protected:
  /// Whether a field's new value goes into the SET list of an update (base: it is modified).
  virtual bool isFieldInUpdateSet(TBOField& aBOField);
  /// Whether a field's old value goes into the row's condition.
  virtual bool isFieldInWhereClause(TBOField& aBOField, bool useEDS, bool doOptLockCheck);
  /// The OPTYPE condition of updates for the marker about to be written; empty: none.
  virtual std::string getOpTypeWhereCondition();
  /// Called at the end of every write, before old values are synchronised.
  virtual void AfterWriteToDB(TBOUpdateKind aBOUpdateKind);

  /// Body of the generated n:1 accessor of the class's master relation at that position
  /// (ClassInfo().AggregatedBoInfos): stops listening to the master cached for it; when one of
  /// the relation's detail fields is null the answer is none, without a query; otherwise
  /// lookup(key of masterClass built from those fields) -> the master, which is cached and
  /// listened to until it is freed.
  template <typename TLookup>
  TBusinessObject* ResolveMaster(std::size_t relationIndex, const TBOClassInfo& masterClass,
                                 TLookup&& lookup) {
    const std::optional<TPrimaryKey> key = MasterKey(relationIndex, masterClass);
    TBusinessObject*& slot = FAggregatedBOs.at(relationIndex);
    if (key) slot = lookup(*key);
    if (slot != nullptr) slot->RegisterBOListener(this);
    return slot;
  }
  /// Body of the generated n:1 accessors: ResolveMaster looking the master up with getInstance
  /// in this object's alias.
  TBusinessObject* GetAggregatedBO(std::size_t relationIndex, const TBOClassInfo& masterClass,
                                   TActionIfNotFound actionIfNotFound,
                                   TActionIfFound actionIfFound) {
    return ResolveMaster(relationIndex, masterClass, [&](const TPrimaryKey& key) {
      return getInstance(key, masterClass, actionIfNotFound, actionIfFound, FBOAlias);
    });
  }
  /// Body of the generated detail-map accessors: the map of childClass objects of the detail
  /// map at that position (ClassInfo().ReversedMapsInfos), kept by this object and loaded by
  /// LoadReversedMap with the map's child columns equal to this object's key, rows marked "D"
  /// left out.
  TBOMap* GetReversedMap(std::size_t mapIndex, const TBOClassInfo& childClass,
                         const std::string& serverFilter, bool refreshFromDB, bool noLoad,
                         bool noInstanciate);

  /// Pairs of a detail map's condition: a detail column and the master field it must equal.
  using TFieldMatching = std::vector<std::pair<std::string, TBOField*>>;
  /// Loader of a detail map kept in aMap: only when the map is missing or refreshFromDB, or,
  /// unless noLoad, when the repository freed one of its members since it was read, its last
  /// read failed, or it is stale; an existing map is cleared, a missing one created (observing)
  /// unless noInstanciate; unless noLoad, the detailClass rows whose columns equal the master
  /// fields (bound values; "is null" for a null field) and serverFilter are loaded through the
  /// repository, leaving out rows marked "D" unless includeSoftDeleted. A read again without
  /// refreshFromDB keeps the members changed in memory or of an unknown database status (not a
  /// row deleted and unchanged since), keeps values changed in memory over the rows', and works
  /// on a read-only map (which stays read-only). Errors get
  /// "<class> could not load BOMap of <detail class>.  Detail: " in front.
  void LoadReversedMap(std::unique_ptr<TBOMap>& aMap, const TBOClassInfo& detailClass,
                       const TFieldMatching& fieldMatching, const std::string& serverFilter,
                       bool refreshFromDB, bool noLoad, bool noInstanciate,
                       bool includeSoftDeleted);

 private:
  /// Stops listening to the relation's cached master and forgets it; answers the master's key,
  /// or none when a detail field is null.
  std::optional<TPrimaryKey> MasterKey(std::size_t relationIndex, const TBOClassInfo& masterClass);
  /// The marker about to be written: the field's value when initialized, empty for a row known
  /// not to exist or a new object, else the field's value (read lazily).
  std::string CurrentOpType();
  /// An insert of every initialized field; a null one is left out without `notNullColumns`, and
  /// with it only where its column is one of them.
  /// Without `target`, a plain insert: every initialized field that is not null.
  std::string InsertSQL(TParams& params, const TWholeRowTarget* target);
  void ClipStringFields();
  void ProtectUpdatedFields();
  /// Validates the object for the write, runs its statement (at most one row), raises the
  /// conflict report when it wrote none, then RowWritten.
  void ExecuteWrite(TBOUpdateKind kind, const std::string& sql, TParams& params);
  /// The object after its statement wrote the row: no version read yet, no delete pending, the
  /// changed fields protected.
  void RowWritten(TBOUpdateKind kind);
  /// The end of every write: the row's status, AfterWriteToDB, old values following the new.
  void FinishWrite(TBOUpdateKind kind);
  [[noreturn]] void RaiseInvalid(const std::vector<TBOFieldMessage>& messages,
                                 const std::string& boMsg, TBOUpdateKind kind);

  const TBOClassInfo& FClassInfo;
  std::vector<IBOListener*> FBOListeners;
  std::atomic<std::int32_t> FUpdateCount{0};
  std::atomic<bool> FAutoTouch{false};
  std::int32_t FAutoTouchIndex = 0;
  std::vector<std::unique_ptr<TBOField>> FFields;
  /// The cached master of each master relation, in the class's relation order; not owned.
  std::vector<TBusinessObject*> FAggregatedBOs;
  /// The detail maps, in the class's detail-map order; null until first asked for.
  std::vector<std::unique_ptr<TBOMap>> FReversedMaps;
  TPrimaryKey FPK;
  std::once_flag FBOKeyOnce;
  std::string FBOKey;
  std::string FBOKeyText;
  std::atomic<TBODBStatus> FDBStatus{dsUnknown};
  std::string FBOAlias;
  std::atomic<bool> FDeleteOnNextWriteToDb{false};
  std::atomic<bool> FIsReadOnly{false};
  std::atomic<bool> FUseBofSync{true};
  std::atomic<std::int32_t> FDelayNotificationRequests{0};
  std::atomic<bool> FHasDelayedNotifications{false};
  std::atomic<std::uint32_t> FInvalidateLastReadTickMS{0};
  std::atomic<std::int32_t> FLockAcquiredEditCount{0};
  /// Per field position, whether the column is part of the key.
  std::vector<bool> FIsKeyField;
  /// Position of OPTYPE in the field list, -1 when the table has none.
  int FOpTypeIndex = -1;
  /// The row's version as last read with it (a read without it keeps it); none before such a
  /// read and again after this object writes the row.
  std::optional<std::int64_t> FRecordVersion;
};

}  // namespace kestrune
