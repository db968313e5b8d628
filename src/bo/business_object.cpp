/*
 * Implements the business object: one table row held as typed fields built from its class info,
 * with its key, change state, listeners and links to master objects. The constructor makes one
 * field per field info, places it at its index within the object, and loads the key values as
 * read-only. Changes are bracketed by BeginUpdate/EndUpdate. The outermost EndUpdate, unless
 * notifications are delayed, touches the OPTYPE marker when auto-touch is on and then notifies
 * listeners. The object listens to its aggregated masters and clears a master's slot when that
 * master is freed. Most methods take the read or write side of the global sync when UseBofSync is
 * on.
 */
#include "bo/business_object.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "bo/bo_map.hpp"
#include "bo/check_bo_columns.hpp"
#include "common/text_utils.hpp"
#include "db/bof_sync.hpp"

namespace kestrune {

// Read by setOpType and OpTypeWhereCondition: with it on, an empty marker may be stored and
// updates with an empty marker get no OPTYPE condition.
std::atomic<bool> gOpTypeBypass{false};
// Read by GenerateWhereClause: on by default, date-time old values are compared without
// milliseconds.
std::atomic<bool> gStripMSecondsInWhere{true};

std::uint32_t BOTickCountMS() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  // The millisecond count is truncated to 32 bits, so it wraps; a truncated value of 0 is returned
  // as 1, so this never returns 0.
  const auto tick = static_cast<std::uint32_t>(ms);
  return tick == 0 ? 1 : tick;
}

namespace {

std::unique_ptr<TBOField> MakeField(TBOFieldType kind, std::uint32_t sortedIndex,
                                    IBOFieldOwner* owner) {
  // String and unknown kinds both fall through to a string field below.
  switch (kind) {
    case bftInteger:
      return std::make_unique<TBOIntegerField>(sortedIndex, owner);
    case bftFloat:
      return std::make_unique<TBOFloatField>(sortedIndex, owner);
    case bftDateTime:
      return std::make_unique<TBODateTimeField>(sortedIndex, owner);
    case bftBlob:
      return std::make_unique<TBOBlobField>(sortedIndex, owner);
    case bftString:
    case bftUnknown:
      break;
  }
  return std::make_unique<TBOStringField>(sortedIndex, owner);
}

}  // namespace

TBusinessObject::TBusinessObject(const TBOClassInfo& classInfo, const TPrimaryKey& aPK,
                                 const std::string& aBOAlias)
    : FClassInfo(classInfo), FPK(aPK), FBOAlias(aBOAlias) {
  // Raised before any field is built.
  if (aBOAlias.empty()) {
    throw std::logic_error("BOAlias must be specified to create a Business Object");
  }
  const TBOFieldInfoList& infos = classInfo.FieldsInfos;
  // Fields are created in sorted-info order but stored at FieldIndexInBo. FFields is therefore in
  // object field order, while each field keeps its sorted index; at() raises on an index beyond
  // the count.
  FFields.resize(infos.Count());
  FIsKeyField.resize(infos.Count());
  for (std::size_t sorted = 0; sorted < infos.Count(); ++sorted) {
    const TBOFieldInfo& info = infos[sorted];
    auto field = MakeField(info.BoFieldType(), static_cast<std::uint32_t>(sorted), this);
    field->SetUseBofSync(true);
    field->SetIsRequired(info.isRequired());
    // Text blobs declared without a kind are plain strings to the framework.
    field->SetIsBlob(info.IsDBBlob() && info.BoFieldType() != bftUnknown);
    FFields.at(info.FieldIndexInBo()) = std::move(field);
  }
  // One empty master slot per aggregated relation, and one map per reversed-map info.
  FAggregatedBOs.resize(classInfo.AggregatedBoInfos.size(), nullptr);
  FReversedMaps.resize(classInfo.ReversedMapsInfos.size());
  // Negative when the class has no OPTYPE column; the marker methods check for that.
  FOpTypeIndex = classInfo.getFieldIndexInBo("OPTYPE");
  for (std::size_t i = 0; i < PKCount(FPK); ++i) {
    const int index = classInfo.getFieldIndexInBo(FPK.fieldNames[i]);
    // Key names the class does not know are skipped, so they give no key field.
    if (index < 0) continue;
    FIsKeyField[index] = true;
    TBOField& field = *FFields[index];
    // The value is set before the field is made read-only, so the assignment is not refused.
    field.SetAsString(FPK.values[i]);
    field.SetIsReadOnly(true);
  }
}

TBusinessObject::~TBusinessObject() {
  // The detail maps go first: they listen to this object and to its children.
  FReversedMaps.clear();
  // ctFree lets listening details clear their slot for this object, as OnBORecordChange does
  // below.
  NotifyBoListeners(ctFree, nullptr);
  for (TBusinessObject* master : FAggregatedBOs) {
    // Unregistering from each master keeps masters from calling this object after it is gone.
    if (master != nullptr) master->UnregisterBOListener(this);
  }
}

// ---- Identity and state ----------------------------------------------------------------------

bool TBusinessObject::isKeyField(const std::string& fieldName) const {
  // Key names are compared case-insensitively through SameText.
  return std::any_of(FPK.fieldNames.begin(), FPK.fieldNames.end(),
                     [&](const std::string& name) { return SameText(name, fieldName); });
}

TPrimaryKey TBusinessObject::pk() const { return FPK; }

std::string TBusinessObject::BOKey() {
  // A key that cannot make a BOKey raises and leaves the flag unset for a later attempt.
  std::call_once(FBOKeyOnce, [this] {
    // The key and its text are computed together once; later calls return the cached values.
    FBOKey = getBOKeyFromPK(tableName(), FPK, FBOAlias);
    FBOKeyText = kestrune::BOKeyText(tableName(), FPK, FBOAlias);
  });
  return FBOKey;
}

std::string TBusinessObject::BOKeyText() {
  // Called first so that FBOKeyText has been computed.
  BOKey();
  return FBOKeyText;
}

void TBusinessObject::SetDeleteOnNextWriteToDb(bool value) {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  // Setting the same value again changes nothing and sends no notification.
  if (FDeleteOnNextWriteToDb.load() == value) return;
  // The bracket makes the outermost EndUpdate run: with auto-touch on, Touch then sets the "D"
  // marker, and listeners get ctUpdate.
  BeginUpdate(nullptr);
  FDeleteOnNextWriteToDb.store(value);
  EndUpdate(nullptr);
}

void TBusinessObject::SetisReadOnly(bool wantedReadOnly) {
  for (std::size_t i = 0; i < FFields.size(); ++i) {
    // The OPTYPE field is never changed by this method.
    if (static_cast<int>(i) == FOpTypeIndex) continue;
    // Setting read-only applies to every other field; clearing it skips key fields, so keys stay
    // read-only.
    if (wantedReadOnly || !FIsKeyField[i]) FFields[i]->SetIsReadOnly(wantedReadOnly);
  }
  FIsReadOnly.store(wantedReadOnly);
}

void TBusinessObject::SetUseBofSync(bool value) {
  // The object and all its fields are kept on the same setting.
  if (FUseBofSync.load() == value) return;
  for (auto& field : FFields) field->SetUseBofSync(value);
  FUseBofSync.store(value);
}

bool TBusinessObject::isNewBO() {
  // An object without a key is never new.
  if (PKCount(FPK) == 0) return false;
  TBOField* first = FindField(FPK.fieldNames[0]);
  // Only the first key field is consulted: the object counts as new while that field reports a
  // modification.
  return first != nullptr && first->isModified();
}

bool TBusinessObject::isModified() {
  TSyncReadGuard guard(BofSync(), UseBofSync());
  // A pending delete counts as a modification even when no field changed.
  if (DeleteOnNextWriteToDb()) return true;
  return std::any_of(FFields.begin(), FFields.end(), [](auto& f) { return f->isModified(); });
}

// ---- Fields ----------------------------------------------------------------------------------

TBOField* TBusinessObject::FindField(const std::string& fieldName) {
  // The name is looked up in the sorted info list, and the found entry gives the field's index
  // within the object.
  const int sorted = FClassInfo.FieldsInfos.IndexOf(fieldName);
  if (sorted < 0) return nullptr;
  return FFields.at(FClassInfo.FieldsInfos[sorted].FieldIndexInBo()).get();
}

TBOField& TBusinessObject::FieldByName(const std::string& fieldName) {
  TBOField* field = FindField(fieldName);
  if (field == nullptr) throw EBONotFound("Field not found: " + fieldName, this);
  return *field;
}

std::string TBusinessObject::getStrValue(const std::string& fieldOrValueName) {
  TSyncReadGuard guard(BofSync(), UseBofSync());
  TBOField& field = FieldByName(fieldOrValueName);
  // Blob fields are read through AsText; all other kinds use AsString.
  if (field.DataType() == bftBlob) return static_cast<TBOBlobField&>(field).AsText();
  return field.AsString();
}

TBOField* TBusinessObject::getOpTypeField() {
  return FOpTypeIndex < 0 ? nullptr : FFields[FOpTypeIndex].get();
}

void TBusinessObject::SyncOldToNew() {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  for (auto& field : FFields) field->SyncOldToNew();
}

void TBusinessObject::InvalidateBO() {
  for (std::size_t i = 0; i < FFields.size(); ++i) {
    // Key fields keep their values. The others become uninitialized, so a later read attempt on an
    // existing row reloads them through NotifyBoFieldReadAttempt.
    if (!FIsKeyField[i]) FFields[i]->SetIsInitialized(false);
  }
}

void TBusinessObject::ResetToNew() {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  for (std::size_t i = 0; i < FFields.size(); ++i) {
    if (!FIsKeyField[i]) FFields[i]->ResetToNew();
  }
  // Without a record version, GenerateUnchangedRowWhereClause goes back to comparing every
  // initialized field.
  FRecordVersion.reset();
}

// ---- Listeners and updates -------------------------------------------------------------------

void TBusinessObject::RegisterBOListener(IBOListener* aBOListener) {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  // A listener already registered is not added again, so it is notified once per change.
  if (std::find(FBOListeners.begin(), FBOListeners.end(), aBOListener) == FBOListeners.end()) {
    FBOListeners.push_back(aBOListener);
  }
}

void TBusinessObject::UnregisterBOListener(IBOListener* aBOListener) {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  // Removes every occurrence; an unknown listener leaves the list unchanged.
  std::erase(FBOListeners, aBOListener);
}

void TBusinessObject::NotifyBoListeners(TBOChangeType aBOChangeType, TBOField* sender) {
  TSyncReadGuard guard(BofSync(), UseBofSync());
  if (FBOListeners.empty()) return;
  // The list is copied so that a listener unregistering during its call, as OnBORecordChange does,
  // does not disturb the loop.
  const std::vector<IBOListener*> listeners = FBOListeners;
  for (IBOListener* listener : listeners) {
    if (listener != nullptr) listener->OnBORecordChange(this, aBOChangeType, sender);
  }
}

void TBusinessObject::BeginUpdate(TBOField*) { ++FUpdateCount; }

void TBusinessObject::EndUpdate(TBOField* sender) {
  // Only the outermost EndUpdate acts; nested brackets just count down.
  if (--FUpdateCount != 0) return;
  if (FDelayNotificationRequests.load() > 0) {
    // While notifications are delayed, only a flag is set; Touch and listeners are skipped for
    // now.
    FHasDelayedNotifications.store(true);
    return;
  }
  // Touch runs before the notification so that listeners see the updated marker.
  if (AutoTouch()) Touch();
  NotifyBoListeners(ctUpdate, sender);
}

void TBusinessObject::Changed(TBOField& field) {
  BeginUpdate(&field);
  EndUpdate(&field);
}

void TBusinessObject::DisableAutoTouch() {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  // Disables are counted, and auto-touch stays off until every disable has been matched by an
  // enable.
  ++FAutoTouchIndex;
  FAutoTouch.store(false);
}

void TBusinessObject::EnableAutoTouch() {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  if (--FAutoTouchIndex > 0) return;
  // An extra enable cannot push the count below zero.
  FAutoTouchIndex = 0;
  // Auto-touch comes back only for tables with an OPTYPE column.
  FAutoTouch.store(FOpTypeIndex >= 0);
}

// ---- Change marker ---------------------------------------------------------------------------

std::string TBusinessObject::CurrentOpType() {
  // Requires an OPTYPE column; setOpType checks for one first, and GenerateUpdateSQL calls the
  // where-condition path only when FOpTypeIndex is not negative.
  TBOField& field = *FFields[FOpTypeIndex];
  // An uninitialized marker on a row that is new or known not to exist is taken as empty.
  if (!field.isInitialized() && (DBStatus() == dsNotExists || isNewBO())) return "";
  return field.AsString();
}

void TBusinessObject::setOpType(const std::string& aValue) {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  if (FOpTypeIndex < 0) return;
  const std::string current = CurrentOpType();
  // "I" or "U" is stored only over an empty marker, "D" over anything but "D", and empty only
  // under the bypass. For example, a current "I" stays "I" when Touch later asks for "U".
  const bool store = ((aValue == "I" || aValue == "U") && current.empty()) ||
                     (aValue == "D" && current != "D") || (aValue.empty() && gOpTypeBypass);
  if (store) FFields[FOpTypeIndex]->SetAsString(aValue);
}

void TBusinessObject::Touch() {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  if (FOpTypeIndex < 0) return;
  // A pending delete wins over newness, which wins over a plain update.
  if (DeleteOnNextWriteToDb()) {
    setOpType("D");
  } else if (isNewBO()) {
    setOpType("I");
  } else if (AutoTouch() || isModified()) {
    setOpType("U");
  }
}

// ---- Validation and copying ------------------------------------------------------------------

bool TBusinessObject::isFieldValid(TBOField& aBOField, std::string& msg_en, std::string& msg_fr,
                                   bool considerEmptyStringAsNull) {
  msg_en.clear();
  msg_fr.clear();
  // A pending delete or a field that is not required needs no check.
  if (DeleteOnNextWriteToDb() || !aBOField.isRequired()) return true;
  // An unloaded field of an existing row is not checked, because its value is unknown.
  if (!aBOField.isInitialized() && !isNewBO()) return true;
  // With considerEmptyStringAsNull, an empty text counts as missing, just like null.
  if (!aBOField.isNull() && !(considerEmptyStringAsNull && aBOField.AsString().empty())) {
    return true;
  }
  msg_en = "Value required";
  msg_fr = "Valeur requise";
  return false;
}

bool TBusinessObject::isBoValid(std::vector<TBOFieldMessage>& fieldsMessages, std::string&,
                                TBOUpdateKind aBOUpdateKind, bool considerAllEmptyStringsAsNull) {
  // Deletes skip validation entirely, so no field messages are produced.
  if (aBOUpdateKind == boukDelete || DeleteOnNextWriteToDb()) return true;
  TSyncReadGuard guard(BofSync(), UseBofSync());
  bool valid = true;
  std::string en, fr;
  for (auto& field : FFields) {
    if (isFieldValid(*field, en, fr, considerAllEmptyStringsAsNull)) continue;
    // The process's language is English; the French text is there for a translator.
    fieldsMessages.push_back({field.get(), en});
    valid = false;
  }
  return valid;
}

void TBusinessObject::Assign(TBusinessObject* srcBo) {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  if (srcBo == nullptr || srcBo == this) return;
  // The class infos are compared by address, so both objects must share the same class info
  // instance; that also makes the field indexes line up.
  if (&srcBo->ClassInfo() != &FClassInfo) {
    throw std::logic_error("Cannot assign a BO of class " + srcBo->ClassInfo().ClassName() +
                           " into a BO of class " + FClassInfo.ClassName());
  }
  for (std::size_t i = 0; i < FFields.size(); ++i) {
    TBOField& source = *srcBo->FFields[i];
    TBOField& target = *FFields[i];
    // Uninitialized source fields and read-only targets, key fields among them, are left as they
    // are.
    if (!source.isInitialized() || target.isReadOnly()) continue;
    // Columns the database lacks for this alias are not assigned.
    if (IsFieldMissingInDatabase(target.FieldIndex())) continue;
    target.AssignFromBoField(source);
  }
}

// ---- Relations -------------------------------------------------------------------------------

std::optional<TPrimaryKey> TBusinessObject::MasterKey(std::size_t relationIndex,
                                                      const TBOClassInfo& masterClass) {
  // The current master is always dropped and unregistered first, so the slot is empty whatever
  // this returns.
  TBusinessObject*& slot = FAggregatedBOs.at(relationIndex);
  if (slot != nullptr) slot->UnregisterBOListener(this);
  slot = nullptr;
  const TAggregatedBOInfo& relation = *FClassInfo.AggregatedBoInfos.at(relationIndex);
  TPrimaryKey key = masterClass.PKStructure;
  std::size_t position = 0;
  std::string_view rest = relation.DetailFieldsCSV();
  // Detail fields pair with key parts by position, and the loop stops at whichever list ends
  // first.
  while (!rest.empty() && position < PKCount(key)) {
    const std::size_t comma = rest.find(',');
    TBOField& field = FieldByName(Trim(rest.substr(0, comma)));
    // A null detail field means there is no master, so no key is returned.
    if (field.isNull()) return std::nullopt;
    key.values[position] = PKValueText(key.fieldtypes[position], field.GetAsVariant());
    ++position;
    // For "A, B" the first pass takes "A", and the rest " B" is trimmed to "B" on the next pass.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return key;
}

void TBusinessObject::OnBORecordChange(TBusinessObject* aBusinessObject,
                                       TBOChangeType aBOChangeType, TBOField*) {
  // Only ctFree is handled; updates from masters are ignored.
  if (aBOChangeType != ctFree) return;
  // The freed object itself, not an equal key: another object of that row may be cached.
  for (TBusinessObject*& slot : FAggregatedBOs) {
    // Slots are matched by pointer, so only the freed object itself is cleared.
    if (slot != aBusinessObject) continue;
    slot->UnregisterBOListener(this);
    slot = nullptr;
  }
}

// ---- IBOFieldOwner ---------------------------------------------------------------------------

ISyncObject& TBusinessObject::BofSync() { return gBofSync; }

std::string TBusinessObject::FieldNameAt(std::uint32_t fieldIndex) {
  return FClassInfo.getFieldName(fieldIndex);
}

bool TBusinessObject::IsFieldMissingInDatabase(std::uint32_t fieldIndex) {
  return isFieldMissingInDatabase(FClassInfo, fieldIndex, FBOAlias);
}

void TBusinessObject::NotifyBoFieldReadAttempt(TBOField& field) {
  // Only an uninitialized field of a row known to exist in the database triggers a reload;
  // otherwise nothing happens.
  if (field.isInitialized() || DBStatus() != dsExists) return;
  TSyncReadGuard guard(BofSync(), UseBofSync());
  field.CheckRegisteredAsPresentInDb();
  ReadFromDB(true, true, false, true);
}

// No action is taken on write attempts.
void TBusinessObject::NotifyBoFieldWriteAttempt(TBOField&) {}

// No action is taken after a database write.
void TBusinessObject::AfterWriteToDB(TBOUpdateKind) {}

}  // namespace kestrune
