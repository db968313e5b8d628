// Field objects: one column value of one business object with its old value (as last read or
// written), null flags and column flags. Every read and write of a column goes through its field,
// which is where lazy loading, write protection and change tracking live.
//
// Locking: every value operation takes the owner's lock (BofSync) when the field's UseBofSync bit
// is set; the owner sets it. Plain flag accessors take no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bo/bo_field_owner.hpp"
#include "common/date_time.hpp"
#include "db/db_value.hpp"

namespace kestrune {

class TIBXSQLVAR;

/// The field kinds; the values are stored in the field's information word.
enum TBOFieldType : std::uint8_t {
  bftUnknown = 0,
  bftString = 1,
  bftInteger = 2,
  bftFloat = 3,
  bftDateTime = 4,
  bftBlob = 5
};

/// Hears of every effective change of the fields it registered with.
class IBOFieldListener {
 public:
  virtual ~IBOFieldListener() = default;
  /// After the outermost update that changed the field, before its owner hears of it.
  virtual void OnBOFieldChange(TBOField& field) = 0;
};

class TBOField {
 public:
  virtual ~TBOField() = default;
  TBOField(const TBOField&) = delete;
  TBOField& operator=(const TBOField&) = delete;

  /// The column name, looked up by index in the owner class's field list.
  std::string FieldName() const;
  /// The index of the column in the owner class's field list sorted by name.
  std::uint32_t FieldIndex() const;
  TBOFieldType DataType() const;
  /// The owning business object (not owned by the field); null only for a detached field.
  IBOFieldOwner* BO() const { return FBO; }

  /// Null flags of the current and the old value (inside a read attempt).
  bool isNull();
  bool isOldNull();

  bool isReadOnly() const;
  void SetIsReadOnly(bool value);
  /// The column is a database blob (also for string fields holding text blobs).
  bool isBlob() const;
  void SetIsBlob(bool value);
  bool isRequired() const;
  void SetIsRequired(bool value);
  /// The field holds a value that was read or set.
  bool isInitialized() const;
  /// Setting true first checks that the column exists in the database (may raise).
  void SetIsInitialized(bool value);
  /// Whether value operations take the owner's lock.
  bool UseBofSync() const;
  void SetUseBofSync(bool value);

  /// The value's text form; empty when null.
  virtual std::string AsString() = 0;
  /// Sets the value from its text form (empty text clears all kinds but the string kind).
  virtual void SetAsString(const std::string& value) = 0;
  /// The old value's text form; empty when null.
  virtual std::string getOldAsString() = 0;
  /// True when initialized and the current value differs from the old one.
  virtual bool isModified();
  /// Makes the field null; a null, initialized field is left as it is.
  virtual void Clear();
  /// Copies in the value of a result column (a null column clears the field).
  virtual void AssignFromTIBXSQLVAR(const TIBXSQLVAR& column);
  /// Copies in the value of another field (a null source clears the field).
  virtual void AssignFromBoField(TBOField& source);
  /// Names the parameter after the upper-cased column (with "_OLD" for the old value) and gives
  /// it the current or the old value, or null.
  virtual void FillParam(TParam& param, bool useOldValue) = 0;
  /// The value as a database value (null when the field is null).
  virtual TDbValue GetAsVariant() = 0;
  /// Sets the value from a database value (null clears; text goes through SetAsString).
  virtual void SetAsVariant(const TDbValue& value) = 0;
  /// Makes the old value equal the current one.
  virtual void SyncOldToNew() = 0;
  /// Makes a modified field's current value (and null flag) its old one again.
  virtual void Revert() = 0;
  /// Puts the field back as a new object's: null, its old value null, not initialized. Nobody
  /// is told: the field holds no value to have changed.
  void ResetToNew();

  /// Adds a listener once; it must unregister before it goes.
  void RegisterBoFieldListener(IBOFieldListener* listener);
  void UnregisterBoFieldListener(IBOFieldListener* listener);

  /// Asks the owner whether the change may happen, then refuses it on a read-only field with
  /// EBOReadOnly.
  void CheckWritable();
  /// Raises EBONotFoundInDB when the owner's class found the column missing in the database.
  void CheckRegisteredAsPresentInDb();

  /// Brackets a read of the value: the first of nested reads asks the owner to load the field
  /// (lazy loading); more than 7 nested reads raise. Every Begin needs its End.
  void BeginReadAttempt();
  void EndReadAttempt();

 protected:
  TBOField(std::uint32_t fieldIndex, IBOFieldOwner* owner, TBOFieldType kind);

  /// Scoped lock of the owner's BofSync, taken only when UseBofSync is set.
  class TLock {
   public:
    TLock(const TBOField& field, bool write);
    ~TLock();
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;

   private:
    ISyncObject* FSync;
    bool FWrite;
  };
  /// Scoped read attempt.
  class TReadAttempt {
   public:
    explicit TReadAttempt(TBOField& field) : FField(field) { FField.BeginReadAttempt(); }
    ~TReadAttempt() { FField.EndReadAttempt(); }
    TReadAttempt(const TReadAttempt&) = delete;
    TReadAttempt& operator=(const TReadAttempt&) = delete;

   private:
    TBOField& FField;
  };

  bool NullBit() const;
  bool OldNullBit() const;
  void SetNullFlag(bool value);
  void SetOldNullFlag(bool value);
  /// The outermost End marks the field initialized and notifies the owner.
  void BeginFieldUpdate();
  void EndFieldUpdate();
  /// Ends an update on a path that is already failing, keeping that path's exception.
  void EndFieldUpdateQuietly() noexcept;
  /// CheckWritable, appending the suffix (made only on refusal) to the refusal's message.
  void CheckWritableWithSuffix(const std::function<std::string()>& suffix);
  /// Under the write lock: the old null flag and, through copyValue, the old value take the
  /// current ones; a change of isModified counts as an update of the field.
  void SyncOldToNewBy(const std::function<void()>& copyValue);
  /// The upper-cased column name, with "_OLD" for the old value.
  std::string ParamName(bool useOldValue) const;
  /// Resets the current value after the field became null.
  virtual void ResetValue() = 0;
  /// The current value's text form, read without lazy loading, for refusal messages.
  virtual std::string ValueTextForMessage() = 0;
  /// Raises EBOException "Cannot perform this operation on field ..." when not initialized.
  void CheckInitialized();
  /// The exception context: the owner as business object, or null.
  TBusinessObject* OwnerBO() const;

 private:
  void SetInfoBit(std::uint32_t mask, bool value);
  bool InfoBit(std::uint32_t mask) const;

  /// Bits 0-15 column index, 16-18 kind, 19 isNull, 20 isOldNull, 21 isReadOnly, 22 isBlob,
  /// 23 isRequired, 24 isInitialized, 25-27 read depth, 28 UseBofSync.
  std::atomic<std::uint32_t> FBOFieldInfo{0};
  IBOFieldOwner* FBO;
  std::vector<IBOFieldListener*> FBoFieldListeners;
  std::atomic<std::int32_t> FUpdateCount{0};
};

/// The integer, float, date-time and string kinds: a value pair of type T.
template <typename T>
class TBOValueField : public TBOField {
 public:
  std::string AsString() override;
  void SetAsString(const std::string& value) override;
  std::string getOldAsString() override;
  bool isModified() override;
  void AssignFromTIBXSQLVAR(const TIBXSQLVAR& column) override;
  void AssignFromBoField(TBOField& source) override;
  void FillParam(TParam& param, bool useOldValue) override;
  TDbValue GetAsVariant() override;
  void SetAsVariant(const TDbValue& value) override;
  void SyncOldToNew() override;
  void Revert() override;

  /// The old value (zero or empty when the old value is null).
  T oldValue();

 protected:
  TBOValueField(std::uint32_t fieldIndex, IBOFieldOwner* owner, TBOFieldType kind)
      : TBOField(fieldIndex, owner, kind) {}
  /// The current value (zero or empty when null).
  T Value();
  /// Acts only when uninitialized, null or really different; then checks writability.
  void SetValue(T wanted);
  void ResetValue() override;
  std::string ValueTextForMessage() override;

 private:
  T FNativeValue{};
  T FNativeOldValue{};
};

class TBOIntegerField final : public TBOValueField<std::int32_t> {
 public:
  TBOIntegerField(std::uint32_t fieldIndex, IBOFieldOwner* owner)
      : TBOValueField(fieldIndex, owner, bftInteger) {}
  std::int32_t AsInteger() { return Value(); }
  void SetAsInteger(std::int32_t value) { SetValue(value); }
};

class TBOFloatField final : public TBOValueField<double> {
 public:
  TBOFloatField(std::uint32_t fieldIndex, IBOFieldOwner* owner)
      : TBOValueField(fieldIndex, owner, bftFloat) {}
  double AsFloat() { return Value(); }
  void SetAsFloat(double value) { SetValue(value); }
};

class TBODateTimeField final : public TBOValueField<TDateTime> {
 public:
  TBODateTimeField(std::uint32_t fieldIndex, IBOFieldOwner* owner)
      : TBOValueField(fieldIndex, owner, bftDateTime) {}
  TDateTime AsDateTime() { return Value(); }
  void SetAsDateTime(TDateTime value) { SetValue(value); }
};

class TBOStringField final : public TBOValueField<std::string> {
 public:
  TBOStringField(std::uint32_t fieldIndex, IBOFieldOwner* owner)
      : TBOValueField(fieldIndex, owner, bftString) {}
};

/// Raw bytes. Null exactly when the content is empty; the text form is upper-case hexadecimal.
class TBOBlobField final : public TBOField {
 public:
  TBOBlobField(std::uint32_t fieldIndex, IBOFieldOwner* owner)
      : TBOField(fieldIndex, owner, bftBlob) {}

  /// Two hex digits per byte; read without lazy loading.
  std::string AsString() override;
  /// Empty text clears; otherwise hex pairs up to the first pair that is not hex (the rest of
  /// the ceil(length / 2) bytes stays zero). Never compares with the current content.
  void SetAsString(const std::string& value) override;
  std::string getOldAsString() override;
  bool isModified() override;
  void AssignFromTIBXSQLVAR(const TIBXSQLVAR& column) override;
  void AssignFromBoField(TBOField& source) override;
  void FillParam(TParam& param, bool useOldValue) override;
  TDbValue GetAsVariant() override;
  void SetAsVariant(const TDbValue& value) override;
  void SyncOldToNew() override;
  void Revert() override;

  /// The current content itself.
  const TBytes& AsStream();
  /// The old content.
  const TBytes& oldValue();
  /// The content read as text.
  std::string AsText();
  /// Replaces the content with the text's bytes; never compares with the current content.
  void SetAsText(const std::string& value);
  std::string oldValueAsText();

 protected:
  void ResetValue() override;
  std::string ValueTextForMessage() override;

 private:
  /// Inside one field update: new content, null flag following it.
  void ReplaceContent(TBytes bytes);

  TBytes FStream;
  TBytes FOldStream;
};

}  // namespace kestrune
