// What a field object needs of the business object that owns it. TBusinessObject implements this;
// fields and the key helpers see their owner only through it, so they stand and are tested before
// the base class exists.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

class ISyncObject;
class TBOField;
class TBusinessObject;

class IBOFieldOwner {
 public:
  virtual ~IBOFieldOwner() = default;

  /// The owner as the business object the framework's exceptions name (their `bo`).
  virtual TBusinessObject* AsBusinessObject() = 0;
  /// The process-wide lock (gBofSync) that the owner and its fields take.
  virtual ISyncObject& BofSync() = 0;
  /// Whether the owner's own operations take BofSync().
  virtual bool UseBofSync() = 0;

  /// The column name at this index of the owner class's field-info list sorted by name.
  virtual std::string FieldNameAt(std::uint32_t fieldIndex) = 0;
  /// The field of that column name (any case), or null.
  virtual TBOField* FindField(const std::string& fieldName) = 0;
  /// Whether the owner's class found the column missing in its alias's database.
  virtual bool IsFieldMissingInDatabase(std::uint32_t fieldIndex) = 0;
  /// The owner class's table name.
  virtual std::string BOTableName() = 0;
  /// The database alias the owner belongs to.
  virtual std::string BOAlias() = 0;
  /// The owner's identity as messages show it: table, key values joined plainly and alias; may
  /// raise EBOInvalidBOKey.
  virtual std::string BOKeyText() = 0;

  /// Called before the first of nested reads of a field: an owner whose row exists reads it
  /// when the field is not initialized (lazy loading).
  virtual void NotifyBoFieldReadAttempt(TBOField& field) = 0;
  /// Called before a field changes; an owner refuses the change by raising an EBOException.
  virtual void NotifyBoFieldWriteAttempt(TBOField& field) = 0;
  /// Called after the outermost update of a field that changed it.
  virtual void Changed(TBOField& field) = 0;
};

}  // namespace kestrune
