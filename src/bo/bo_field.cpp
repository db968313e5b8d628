/*
 * Holds a column's value for one business object. TBOField packs its index, kind and flags into
 * one atomic word; TBOValueField<T> (int, float, date, string) and TBOBlobField (bytes) keep a
 * current and an old value. Each read goes through TReadAttempt, whose outermost level lets the
 * owner load the field. Each write asks the owner, checks the read-only flag, then wraps the
 * change in BeginFieldUpdate/EndFieldUpdate, which marks the field initialized and notifies
 * listeners and the owner at the outermost end. SyncOldToNew copies current to old, and isModified
 * compares the two. When UseBofSync is set, TLock holds the owner's BofSync around each operation.
 */
#include "bo/bo_field.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "bo/bo_exceptions.hpp"
#include "common/format_settings.hpp"
#include "common/sync_objects.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "db/ib_sql.hpp"

namespace kestrune {

namespace {

// Layout of FBOFieldInfo: bits 0-15 the index, 16-18 the kind, 19-24 flags, 25-27 the read depth,
// 28 UseBofSync. For example, field 5 of kind 2, null and old-null, is 5 | 0x20000 | 0x80000 |
// 0x100000 = 0x1A0005.
constexpr std::uint32_t kIndexMask = 0xFFFFu;
constexpr int kKindShift = 16;
constexpr std::uint32_t kKindMask = 0x7u << kKindShift;
constexpr std::uint32_t kNull = 1u << 19;
constexpr std::uint32_t kOldNull = 1u << 20;
constexpr std::uint32_t kReadOnly = 1u << 21;
constexpr std::uint32_t kBlob = 1u << 22;
constexpr std::uint32_t kRequired = 1u << 23;
constexpr std::uint32_t kInitialized = 1u << 24;
constexpr int kDepthShift = 25;
constexpr std::uint32_t kDepthMask = 0x7u << kDepthShift;
// The depth has three bits, so it counts 0..7, and BeginReadAttempt refuses to nest deeper than 7.
constexpr std::uint32_t kMaxReadDepth = 7;
constexpr std::uint32_t kUseBofSync = 1u << 28;

// A float change smaller than this is representation noise, not a modification.
constexpr double kFloatModifiedThreshold = 1e-12;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The text a refused change appends to the refusal: the existing and the wanted value.
std::string RefusalSuffix(bool existingNull, const std::string& existing,
                          const std::string& wanted) {
  // Existing 5 and wanted 7 give " (existing: 5 -> wanted: 7)". A null existing value shows as
  // null whatever text is passed.
  return " (existing: " + (existingNull ? std::string("null") : existing) +
         " -> wanted: " + wanted + ")";
}

// The text form of each kind's value.
std::string ValueText(std::int32_t v) { return std::to_string(v); }
std::string ValueText(double v) { return FloatToStr(v); }
std::string ValueText(TDateTime v) { return DateTimeToStr(v); }
std::string ValueText(const std::string& v) { return v; }

// Strings appear in double quotes in refusal messages, numbers and dates as they are.
template <typename T>
std::string MessageText(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return Quoted(v);
  else
    return ValueText(v);
}

template <typename T>
const char* ExpectedClassMessage() {
  // The refusal AssignFromBoField raises when the source is not a TBOValueField of the same T.
  if constexpr (std::is_same_v<T, std::int32_t>)
    return "Expected TBOIntegerField.";
  else if constexpr (std::is_same_v<T, double>)
    return "Expected TBOFloatField.";
  else if constexpr (std::is_same_v<T, TDateTime>)
    return "Expected TBODateTimeField.";
  else
    return "Expected TBOStringField.";
}

// A database value converted to the kind's type; text goes through the kind's text reader.
template <typename T>
T FromDbValue(const TDbValue& v) {
  if constexpr (std::is_same_v<T, std::int32_t>) {
    // An Int64 outside the int32 range is not narrowed; it goes to StrToInt on its text instead.
    if (v.Kind() == TDbValueKind::Int64 && v.AsInt64() >= INT32_MIN && v.AsInt64() <= INT32_MAX)
      return static_cast<std::int32_t>(v.AsInt64());
    return StrToInt(v.ToText());
  } else if constexpr (std::is_same_v<T, double>) {
    // A Double is taken as it is and an Int64 is widened; any other kind is parsed from its text.
    if (v.Kind() == TDbValueKind::Double) return v.AsDouble();
    if (v.Kind() == TDbValueKind::Int64) return static_cast<double>(v.AsInt64());
    return FlexStrToFloat(v.ToText());
  } else if constexpr (std::is_same_v<T, TDateTime>) {
    if (v.Kind() == TDbValueKind::DateTime) return v.AsDateTime();
    return StrToDateTime(v.ToText());
  } else {
    return v.ToText();
  }
}

template <typename T>
TDbValue ToDbValue(const T& v) {
  // Integers go in as int64, the Int64 kind that FromDbValue reads back.
  if constexpr (std::is_same_v<T, std::int32_t>)
    return TDbValue(std::int64_t{v});
  else
    return TDbValue(v);
}

// Two uppercase digits per byte, high nibble first: {0x1F, 0xA0} gives "1FA0", and no bytes give
// empty text.
std::string HexText(const TBytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Gives -1 for any character that is not a hex digit; both cases of A-F are accepted.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// ceil(length / 2) bytes; reading stops at the first pair that is not hexadecimal (an odd last
// digit has no partner, so it stops there), leaving the rest zero: "ABC" gives AB 00.
TBytes HexToBytes(const std::string& text) {
  TBytes out((text.size() + 1) / 2, 0);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = 2 * i + 1 < text.size() ? HexDigit(text[2 * i + 1]) : -1;
    if (hi < 0 || lo < 0) break;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The text's bytes as they are, with no encoding conversion.
TBytes TextBytes(const std::string& text) { return TBytes(text.begin(), text.end()); }

}  // namespace

// ---- TBOField ------------------------------------------------------------------------------

// A new field is null, old-null and not initialized. The flags are stored directly rather than
// through SetNullFlag, so constructing a field neither calls back into its half-built owner
// nor notifies it.
TBOField::TBOField(std::uint32_t fieldIndex, IBOFieldOwner* owner, TBOFieldType kind)
    : FBOFieldInfo((fieldIndex & kIndexMask) | (std::uint32_t{kind} << kKindShift) | kNull |
                   kOldNull),
      FBO(owner) {}

// Every flag is read from one atomic load of the whole word.
bool TBOField::InfoBit(std::uint32_t mask) const { return (FBOFieldInfo.load() & mask) != 0; }

// fetch_or and fetch_and change only the masked bit, leaving the index, kind and depth bits that
// other threads may change at the same time.
void TBOField::SetInfoBit(std::uint32_t mask, bool value) {
  if (value)
    FBOFieldInfo.fetch_or(mask);
  else
    FBOFieldInfo.fetch_and(~mask);
}

std::uint32_t TBOField::FieldIndex() const { return FBOFieldInfo.load() & kIndexMask; }

TBOFieldType TBOField::DataType() const {
  return static_cast<TBOFieldType>((FBOFieldInfo.load() & kKindMask) >> kKindShift);
}

TBusinessObject* TBOField::OwnerBO() const { return FBO ? FBO->AsBusinessObject() : nullptr; }

// A field without an owner cannot name itself, so this raises.
std::string TBOField::FieldName() const {
  if (!FBO)
    throw EBOException("Invalid BO referenced by BOField in call to TBOField.getFieldName.",
                       nullptr, const_cast<TBOField*>(this));
  return FBO->FieldNameAt(FieldIndex());
}

bool TBOField::NullBit() const { return InfoBit(kNull); }
bool TBOField::OldNullBit() const { return InfoBit(kOldNull); }
bool TBOField::isReadOnly() const { return InfoBit(kReadOnly); }
void TBOField::SetIsReadOnly(bool value) { SetInfoBit(kReadOnly, value); }
bool TBOField::isBlob() const { return InfoBit(kBlob); }
void TBOField::SetIsBlob(bool value) { SetInfoBit(kBlob, value); }
bool TBOField::isRequired() const { return InfoBit(kRequired); }
void TBOField::SetIsRequired(bool value) { SetInfoBit(kRequired, value); }
bool TBOField::isInitialized() const { return InfoBit(kInitialized); }
bool TBOField::UseBofSync() const { return InfoBit(kUseBofSync); }
void TBOField::SetUseBofSync(bool value) { SetInfoBit(kUseBofSync, value); }

// Marking a field initialized first checks that its column exists in the database, so a missing
// column never becomes initialized. Clearing the flag has no check.
void TBOField::SetIsInitialized(bool value) {
  if (value) CheckRegisteredAsPresentInDb();
  SetInfoBit(kInitialized, value);
}

// Takes the write or the read side of the owner's BofSync, only when UseBofSync is set and an
// owner exists, and releases the same side in the destructor.
TBOField::TLock::TLock(const TBOField& field, bool write)
    : FSync(field.UseBofSync() && field.FBO ? &field.FBO->BofSync() : nullptr), FWrite(write) {
  if (!FSync) return;
  if (FWrite)
    FSync->BeginWrite(true);
  else
    FSync->BeginRead(true);
}

TBOField::TLock::~TLock() {
  if (!FSync) return;
  if (FWrite)
    FSync->EndWrite(true);
  else
    FSync->EndRead(true);
}

// The depth is raised before the owner is asked to load, so that reads made while the owner
// fills the field (or by the load itself) do not start a second load.
void TBOField::BeginReadAttempt() {
  // The read lock is taken before the depth rises and is held until the matching EndReadAttempt
  // releases it.
  ISyncObject* sync = UseBofSync() && FBO ? &FBO->BofSync() : nullptr;
  if (sync) sync->BeginRead(true);
  std::uint32_t info = FBOFieldInfo.load();
  std::uint32_t depth;
  do {
    depth = (info & kDepthMask) >> kDepthShift;
    // At depth 7 the counter is full. The lock just taken is released before raising, so the
    // failed attempt leaves nothing held.
    if (depth == kMaxReadDepth) {
      if (sync) sync->EndRead(true);
      throw EBOException("ReadAttemptStack overflow in BoField.", OwnerBO(), this);
    }
  } while (!FBOFieldInfo.compare_exchange_weak(
      info, (info & ~kDepthMask) | ((depth + 1) << kDepthShift)));
  // Only the outermost read (depth was 0) asks the owner to load. If loading raises, the depth and
  // the lock are undone before the error passes on.
  if (depth == 0 && FBO) {
    try {
      FBO->NotifyBoFieldReadAttempt(*this);
    } catch (...) {
      EndReadAttempt();
      throw;
    }
  }
}

void TBOField::EndReadAttempt() {
  std::uint32_t info = FBOFieldInfo.load();
  std::uint32_t depth;
  do {
    depth = (info & kDepthMask) >> kDepthShift;
  } while (depth > 0 && !FBOFieldInfo.compare_exchange_weak(
                            info, (info & ~kDepthMask) | ((depth - 1) << kDepthShift)));
  if (UseBofSync() && FBO) FBO->BofSync().EndRead(true);
}

bool TBOField::isNull() {
  TReadAttempt read(*this);
  return NullBit();
}

bool TBOField::isOldNull() {
  TReadAttempt read(*this);
  return OldNullBit();
}

// Raises EBONotFoundInDB, naming the table, column and model alias, when the owner reports the
// column absent from the database.
void TBOField::CheckRegisteredAsPresentInDb() {
  if (!FBO)
    throw EBOException(
        "Invalid BO referenced by BOField in call to TBOField.CheckRegisteredAsPresentInDb.",
        nullptr, this);
  if (FBO->IsFieldMissingInDatabase(FieldIndex()))
    throw EBONotFoundInDB("Field: " + FBO->BOTableName() + "." + FieldName() +
                              " not present in database (Model " + FBO->BOAlias() + ").",
                          OwnerBO(), this);
}

void TBOField::CheckWritable() {
  // The owner hears of the attempt first and may refuse on its own; only then does the read-only
  // flag decide.
  if (FBO) FBO->NotifyBoFieldWriteAttempt(*this);
  if (isReadOnly()) {
    // The plain key: a key of several columns escapes "_" and "\\" in BOKey.
    std::string boKey = FBO ? FBO->BOKeyText() : std::string();
    throw EBOReadOnly(boKey + " - Field: " + FieldName() + " is read-only.", OwnerBO(), this);
  }
}

// The suffix is built only on refusal. AppendToMessage keeps the exception's class, so callers
// still catch EBOReadOnly.
void TBOField::CheckWritableWithSuffix(const std::function<std::string()>& suffix) {
  try {
    CheckWritable();
  } catch (std::runtime_error& e) {
    AppendToMessage(e, suffix());
    throw;
  }
}

void TBOField::CheckInitialized() {
  if (!isInitialized())
    throw EBOException(
        "Cannot perform this operation on field " + FieldName() + " because it is not initialized.",
        OwnerBO(), this);
}

// Updates nest; only the end that brings the count back to zero notifies.
void TBOField::BeginFieldUpdate() { ++FUpdateCount; }

void TBOField::EndFieldUpdate() {
  try {
    // Marking initialized can raise for a column missing in the database, so the count is undone
    // and the nesting is not left open.
    SetIsInitialized(true);
  } catch (...) {
    --FUpdateCount;
    throw;
  }
  // SetValue's outer Begin plus SetNullFlag's inner Begin/End take the count to 2. The inner end
  // drops it to 1 with no notice, and the outer end drops it to 0 and sends the one notice,
  // listeners first and then the owner's Changed.
  if (--FUpdateCount == 0) {
    TLock lock(*this, false);
    // A copy: a listener may unregister while it is told.
    const std::vector<IBOFieldListener*> listeners = FBoFieldListeners;
    for (IBOFieldListener* listener : listeners) listener->OnBOFieldChange(*this);
    if (FBO) FBO->Changed(*this);
  }
}

void TBOField::RegisterBoFieldListener(IBOFieldListener* listener) {
  TLock lock(*this, true);
  // A listener registered twice is kept once.
  if (std::find(FBoFieldListeners.begin(), FBoFieldListeners.end(), listener) ==
      FBoFieldListeners.end())
    FBoFieldListeners.push_back(listener);
}

void TBOField::UnregisterBoFieldListener(IBOFieldListener* listener) {
  TLock lock(*this, true);
  std::erase(FBoFieldListeners, listener);
}

// Errors from ending the update are swallowed, so the exception that made the caller stop keeps
// going.
void TBOField::EndFieldUpdateQuietly() noexcept {
  try {
    EndFieldUpdate();
  } catch (...) {
    // The caller is already passing on the exception that made it end early.
  }
}

void TBOField::SetNullFlag(bool value) {
  TLock lock(*this, true);
  // Returns early only when the field is initialized and the flag already matches. On an
  // uninitialized field the same value still runs an update, which marks it initialized and
  // notifies.
  if (isInitialized() && NullBit() == value) return;
  BeginFieldUpdate();
  SetInfoBit(kNull, value);
  EndFieldUpdate();
}

// Sets the old-null flag without an update, so nothing is initialized or notified.
void TBOField::SetOldNullFlag(bool value) {
  TLock lock(*this, true);
  SetInfoBit(kOldNull, value);
}

// With no value of its own, the base counts a field modified only when its current and old null
// flags differ; the typed fields also compare values.
bool TBOField::isModified() {
  TLock lock(*this, false);
  return isInitialized() && NullBit() != OldNullBit();
}

void TBOField::Clear() {
  TLock lock(*this, true);
  // Clearing a field that is already null skips the writability check, so a read-only null field
  // can be cleared without raising.
  if (!NullBit())
    CheckWritableWithSuffix(
        [&] { return RefusalSuffix(false, Quoted(ValueTextForMessage()), "null"); });
  SetNullFlag(true);
  ResetValue();
}

void TBOField::ResetToNew() {
  TLock lock(*this, true);
  // Uninitialized first, so that the sync below sees no change to report.
  SetInfoBit(kInitialized, false);
  SetInfoBit(kNull, true);
  ResetValue();
  SyncOldToNew();
}

// Copies the null flag and the value from current to old. It notifies only when that changes
// isModified, for example when a modified field becomes unmodified.
void TBOField::SyncOldToNewBy(const std::function<void()>& copyValue) {
  TLock lock(*this, true);
  bool wasModified = isModified();
  SetOldNullFlag(NullBit());
  copyValue();
  if (isModified() != wasModified) {
    BeginFieldUpdate();
    EndFieldUpdate();
  }
}

// Field "qty" gives "QTY", or "QTY_OLD" for the old value.
std::string TBOField::ParamName(bool useOldValue) const {
  return UpperCase(FieldName()) + (useOldValue ? "_OLD" : "");
}

// The base handles only a null column; the typed overrides call it first and then assign a
// non-null value.
void TBOField::AssignFromTIBXSQLVAR(const TIBXSQLVAR& column) {
  if (column.IsNull()) Clear();
}

void TBOField::AssignFromBoField(TBOField& source) {
  if (source.isNull()) Clear();
}

// ---- TBOValueField -------------------------------------------------------------------------

template <typename T>
T TBOValueField<T>::Value() {
  TReadAttempt read(*this);
  // A null field reads as T{}, whatever is stored.
  return NullBit() ? T{} : FNativeValue;
}

template <typename T>
T TBOValueField<T>::oldValue() {
  TReadAttempt read(*this);
  return OldNullBit() ? T{} : FNativeOldValue;
}

template <typename T>
std::string TBOValueField<T>::AsString() {
  TReadAttempt read(*this);
  return NullBit() ? std::string() : ValueText(FNativeValue);
}

template <typename T>
std::string TBOValueField<T>::getOldAsString() {
  TReadAttempt read(*this);
  return OldNullBit() ? std::string() : ValueText(FNativeOldValue);
}

// Gives the stored value even when the field is null; Clear uses it for its refusal message.
template <typename T>
std::string TBOValueField<T>::ValueTextForMessage() {
  return ValueText(FNativeValue);
}

template <typename T>
void TBOValueField<T>::ResetValue() {
  FNativeValue = T{};
}

template <typename T>
void TBOValueField<T>::SetValue(T wanted) {
  TLock lock(*this, true);
  // NUL characters are removed first, so a value that differs only in them compares equal to the
  // stored one.
  if constexpr (std::is_same_v<T, std::string>) wanted = RemoveNulChars(wanted);
  // Writing the same non-null value returns here, so it neither checks writability nor notifies.
  if (isInitialized() && !NullBit() && wanted == FNativeValue) return;
  CheckWritableWithSuffix(
      [&] { return RefusalSuffix(NullBit(), MessageText(FNativeValue), MessageText(wanted)); });
  // One outer update covers the value and the null flag, so listeners hear of a single change. If
  // either step raises, the update is ended quietly and the error passed on.
  BeginFieldUpdate();
  try {
    FNativeValue = std::move(wanted);
    SetNullFlag(false);
  } catch (...) {
    EndFieldUpdateQuietly();
    throw;
  }
  EndFieldUpdate();
}

template <typename T>
void TBOValueField<T>::SetAsString(const std::string& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    SetValue(value);
  } else if (value.empty()) {
    Clear();
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    SetValue(StrToInt(value));
  } else if constexpr (std::is_same_v<T, double>) {
    SetValue(FlexStrToFloat(value));
  } else {
    SetValue(StrToDateTime(value));
  }
}

template <typename T>
bool TBOValueField<T>::isModified() {
  TLock lock(*this, false);
  if (!isInitialized()) return false;
  if (NullBit() != OldNullBit()) return true;
  if constexpr (std::is_same_v<T, double>)
    return std::fabs(FNativeValue - FNativeOldValue) > kFloatModifiedThreshold;
  else
    return FNativeValue != FNativeOldValue;
}

template <typename T>
void TBOValueField<T>::AssignFromTIBXSQLVAR(const TIBXSQLVAR& column) {
  TLock lock(*this, true);
  TBOField::AssignFromTIBXSQLVAR(column);
  // A null column was already cleared by the base; any other is read in the field's own kind.
  if (column.IsNull()) return;
  if constexpr (std::is_same_v<T, std::int32_t>)
    SetValue(column.AsInteger());
  else if constexpr (std::is_same_v<T, double>)
    SetValue(column.AsDouble());
  else if constexpr (std::is_same_v<T, TDateTime>)
    SetValue(column.AsDateTime());
  else
    SetValue(column.AsString());
}

template <typename T>
void TBOValueField<T>::AssignFromBoField(TBOField& source) {
  TLock lock(*this, true);
  TBOField::AssignFromBoField(source);
  auto* typed = dynamic_cast<TBOValueField<T>*>(&source);
  // The source must be a value field of the same kind; any other field class raises.
  if (!typed) throw EBOException(ExpectedClassMessage<T>(), OwnerBO(), this);
  if (!typed->isNull()) SetValue(typed->Value());
}

template <typename T>
void TBOValueField<T>::FillParam(TParam& param, bool useOldValue) {
  TLock lock(*this, true);
  // A string parameter may stand for an unset column (it is bound as null); a number or date
  // parameter from a field never set is a caller's error.
  if constexpr (!std::is_same_v<T, std::string>) CheckInitialized();
  param.Name = ParamName(useOldValue);
  // A null binds as a database null. FillParam(p, true) on QTY names the parameter QTY_OLD and
  // binds the old value.
  if (useOldValue ? OldNullBit() : NullBit())
    param.Value = TDbValue::Null();
  else
    param.Value = ToDbValue(useOldValue ? FNativeOldValue : FNativeValue);
}

template <typename T>
TDbValue TBOValueField<T>::GetAsVariant() {
  TReadAttempt read(*this);
  return NullBit() ? TDbValue::Null() : ToDbValue(FNativeValue);
}

template <typename T>
void TBOValueField<T>::SetAsVariant(const TDbValue& value) {
  // A value of String kind goes through SetAsString, so "" clears a non-string field; other kinds
  // convert through FromDbValue.
  if (value.IsNull())
    Clear();
  else if (value.Kind() == TDbValueKind::String)
    SetAsString(value.AsString());
  else
    SetValue(FromDbValue<T>(value));
}

template <typename T>
void TBOValueField<T>::SyncOldToNew() {
  SyncOldToNewBy([this] { FNativeOldValue = FNativeValue; });
}

template <typename T>
void TBOValueField<T>::Revert() {
  TLock lock(*this, true);
  // Only a modified field is restored. The null flag and the value come back from the old ones
  // within one update, so listeners hear of one change.
  if (!isModified()) return;
  BeginFieldUpdate();
  try {
    SetNullFlag(OldNullBit());
    FNativeValue = FNativeOldValue;
  } catch (...) {
    EndFieldUpdateQuietly();
    throw;
  }
  EndFieldUpdate();
}

// The member templates are defined only in this file, so only these four kinds have definitions.
template class TBOValueField<std::int32_t>;
template class TBOValueField<double>;
template class TBOValueField<TDateTime>;
template class TBOValueField<std::string>;

// ---- TBOBlobField --------------------------------------------------------------------------

std::string TBOBlobField::AsString() {
  // The bytes in hex, whatever the null flag; empty bytes give empty text.
  TLock lock(*this, false);
  return HexText(FStream);
}

std::string TBOBlobField::getOldAsString() {
  TLock lock(*this, false);
  return HexText(FOldStream);
}

std::string TBOBlobField::ValueTextForMessage() { return HexText(FStream); }

void TBOBlobField::ResetValue() { FStream.clear(); }

const TBytes& TBOBlobField::AsStream() {
  TReadAttempt read(*this);
  return FStream;
}

const TBytes& TBOBlobField::oldValue() {
  TReadAttempt read(*this);
  return FOldStream;
}

std::string TBOBlobField::AsText() {
  TReadAttempt read(*this);
  return std::string(FStream.begin(), FStream.end());
}

std::string TBOBlobField::oldValueAsText() {
  TReadAttempt read(*this);
  return std::string(FOldStream.begin(), FOldStream.end());
}

// The null flag follows emptiness, so content set here is never empty and non-null.
void TBOBlobField::ReplaceContent(TBytes bytes) {
  BeginFieldUpdate();
  try {
    FStream = std::move(bytes);
    SetNullFlag(FStream.empty());
  } catch (...) {
    EndFieldUpdateQuietly();
    throw;
  }
  EndFieldUpdate();
}

void TBOBlobField::SetAsString(const std::string& value) {
  // Empty text clears; any other text is read as hex, so "ABC" stores AB 00.
  if (value.empty()) return Clear();
  TLock lock(*this, true);
  CheckWritableWithSuffix(
      [&] { return RefusalSuffix(NullBit(), Quoted(HexText(FStream)), Quoted(value)); });
  ReplaceContent(HexToBytes(value));
}

// Stores the text's raw bytes. Unlike SetAsString, empty text is still checked for writability and
// becomes null through ReplaceContent.
void TBOBlobField::SetAsText(const std::string& value) {
  TLock lock(*this, true);
  CheckWritableWithSuffix([&] {
    return RefusalSuffix(NullBit(), Quoted(std::string(FStream.begin(), FStream.end())),
                         Quoted(value));
  });
  ReplaceContent(TextBytes(value));
}

bool TBOBlobField::isModified() {
  TLock lock(*this, false);
  if (!isInitialized()) return false;
  return NullBit() != OldNullBit() || FStream != FOldStream;
}

void TBOBlobField::AssignFromTIBXSQLVAR(const TIBXSQLVAR& column) {
  TLock lock(*this, true);
  TBOField::AssignFromTIBXSQLVAR(column);
  // Writability is checked after the base has cleared a null column. A blob column gives its
  // bytes, any other column its text.
  CheckWritable();
  if (!column.IsNull())
    ReplaceContent(column.IsBlob() ? column.AsBytes() : TextBytes(column.AsString()));
}

void TBOBlobField::AssignFromBoField(TBOField& source) {
  TLock lock(*this, true);
  TBOField::AssignFromBoField(source);
  CheckWritable();
  if (source.isNull()) return;
  // A blob source gives its bytes; any other field gives its text form.
  if (auto* blob = dynamic_cast<TBOBlobField*>(&source))
    ReplaceContent(blob->AsStream());
  else
    ReplaceContent(TextBytes(source.AsString()));
}

void TBOBlobField::FillParam(TParam& param, bool useOldValue) {
  TLock lock(*this, true);
  param.Name = ParamName(useOldValue);
  const TBytes& bytes = useOldValue ? FOldStream : FStream;
  // Nullness follows the bytes' emptiness, not the null flag.
  param.Value = bytes.empty() ? TDbValue::Null() : TDbValue(bytes);
}

TDbValue TBOBlobField::GetAsVariant() {
  TReadAttempt read(*this);
  // Gives the bytes as a string value, or null when there are none.
  return FStream.empty() ? TDbValue::Null() : TDbValue(std::string(FStream.begin(), FStream.end()));
}

void TBOBlobField::SetAsVariant(const TDbValue& value) {
  if (value.IsNull())
    Clear();
  else
    SetAsText(value.ToText());
}

void TBOBlobField::SyncOldToNew() {
  SyncOldToNewBy([this] { FOldStream = FStream; });
}

void TBOBlobField::Revert() {
  TLock lock(*this, true);
  if (!isModified()) return;
  // The old bytes come back through ReplaceContent, which sets null from their emptiness.
  ReplaceContent(FOldStream);
}

}  // namespace kestrune
