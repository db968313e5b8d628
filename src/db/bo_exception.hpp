// The framework's exception family. Each carries the business object and the field it concerns
// when the raising site knows them; neither is owned by the exception.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune {

class TBusinessObject;
class TBOField;

class EBOException : public std::runtime_error {
 public:
  explicit EBOException(const std::string& msg, TBusinessObject* aBO = nullptr,
                        TBOField* aBOField = nullptr)
      : std::runtime_error(msg), bo(aBO), boField(aBOField) {}

  /// The business object concerned, or null.
  TBusinessObject* bo;
  /// The field concerned, or null.
  TBOField* boField;
};

/// Something looked up by name or key is missing.
class EBONotFound : public EBOException {
  using EBOException::EBOException;
};
/// A row, or a column, is missing in the database.
class EBONotFoundInDB : public EBONotFound {
  using EBONotFound::EBONotFound;
};
/// An object is missing in the repository.
class EBONotFoundInRepository : public EBONotFound {
  using EBONotFound::EBONotFound;
};
/// An object identity cannot be built.
class EBOInvalidBOKey : public EBOException {
  using EBOException::EBOException;
};
/// An object or value is invalid for the requested operation.
class EBOValidity : public EBOException {
  using EBOException::EBOException;
};
/// A change of a read-only field or list.
class EBOReadOnly : public EBOValidity {
  using EBOValidity::EBOValidity;
};
/// A connection or transaction cannot be found or used.
class EBoDbError : public EBOException {
  using EBOException::EBOException;
};
/// An entity is locked by another user or computer.
class EBOPLock : public EBOException {
  using EBOException::EBOException;
};
/// A statement that must touch at most one row touched more.
class EBOMultipleRecordsAffected : public EBOException {
  using EBOException::EBOException;
};

/// Optimistic-lock conflict: the row changed or vanished since it was read. The conflict report
/// fills the lists with name=value lines.
class EBOOptLock : public EBOException {
 public:
  using EBOException::EBOException;

  /// Values as last read.
  std::vector<std::string> oldValuesStr;
  /// Values as found in the database.
  std::vector<std::string> dbValuesStr;
  /// Values the object wanted to write.
  std::vector<std::string> newValuesStr;
  std::string sql;
  std::string addInfo;
  std::string formattedReport;
};

}  // namespace kestrune
