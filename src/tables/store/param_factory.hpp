// The reference database's parameters resolved by level: a parameter's value is
// the row of the most specific level (account type, employee, cash, branch,
// corporate banner, global) for which the context has an id and a row exists,
// read with the method its declared type fits.
//
// The factory looks only at rows already in the object repository; its text and
// memo reads load the parameter's rows first (Load). The context is one value,
// replaced in one call and copied under the factory's lock by each resolution,
// so a reader on another thread never sees half of one.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/date_time.hpp"

namespace kestrune {

class TBoPRPARAMVALUEBYLEVEL;

/// The levels; LEVELCODE holds "GLO", "COR", "BRA", "CID", "EMP", "ACT".
enum TPrParamLevelCode {
  lcUnknown,
  lcGlobal,
  lcCorporateBanner,
  lcBranch,
  lcCashId,
  lcEmployee,
  lcAccountType
};

/// The declared value types; PRPARAM.VALUETYPE holds "S", "I", "F", "D", "B",
/// "M", "L".
enum TPrParamValueType {
  vtUnknown,
  vtString,
  vtInteger,
  vtFloat,
  vtDateTime,
  vtBoolean,
  vtMemo,
  vtLookup
};

/// A parameter read with a method that does not fit its declared type.
class EPRParamException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A value written at a level the parameter does not admit.
class EPRParamAdmisException : public EPRParamException {
 public:
  using EPRParamException::EPRParamException;
};

/// A value written with a type that does not fit the parameter's declared type.
class EPRParamTypeMismatchException : public EPRParamException {
 public:
  using EPRParamException::EPRParamException;
};

/// The ids a resolution tries; an empty id skips its level.
struct TPRParamContext {
  /// The alias of every lookup; empty means the tables' own ("BO_PR").
  std::string boAlias;
  std::string empId;
  std::string cashid;
  std::string branchid;
  std::string mbrId;
  std::string AccountType;
};

class TPRParamFactory {
 public:
  /// Replaces the context.
  void setContext(const TPRParamContext& context);
  /// A copy of the context.
  TPRParamContext context() const;
  /// Keeps a copy of the five context ids (boAlias excepted) for restoreContext.
  void saveContext();
  /// Puts back the ids kept by the last saveContext (empty before any); boAlias stays.
  void restoreContext();

  /// Loads the parameter's PRPARAM row (when it exists) and its value rows into
  /// the repository, in the context's alias.
  void Load(const std::string& paramId);
  /// The value row that applies, among rows in the repository, or null. On
  /// entry valueType is the type the caller reads; on return the declared type
  /// ("L" and unknown letters leave it). With checkValueTypeMatch, raises
  /// EPRParamException when they differ (a Boolean or lookup read of a text
  /// parameter excepted), whether or not a row was found. Without a loaded
  /// PRPARAM row: null, valueType unchanged, no check.
  TBoPRPARAMVALUEBYLEVEL* getParamValue(const std::string& paramId, TPrParamValueType& valueType,
                                        bool checkValueTypeMatch);
  /// The text value after Load: the lookup ids ("id1" or "id1,id2") when
  /// LOOKUPELEMID1 is set, else VALUESTR (null gives ""); valueIfNotDefined
  /// without a row.
  std::string getParamValue(const std::string& paramId, const std::string& valueIfNotDefined);
  /// The memo value (VALUEMEMO) after Load; valueIfNotDefined without a row.
  std::string getParamValueMemo(const std::string& paramId, const std::string& valueIfNotDefined);
  /// The integer value (VALUEINT) after Load; valueIfNotDefined without a row.
  std::int32_t getParamValueInt(const std::string& paramId, std::int32_t valueIfNotDefined);
  /// The float value (VALUEFLOAT) after Load; valueIfNotDefined without a row.
  double getParamValueFloat(const std::string& paramId, double valueIfNotDefined);
  /// The date-time value (VALUEDATE) after Load; valueIfNotDefined without a row.
  TDateTime getParamValueDateTime(const std::string& paramId, TDateTime valueIfNotDefined);
  /// The Boolean value (VALUESTR as a Y/N flag) after Load; valueIfNotDefined without a row.
  bool getParamValueBool(const std::string& paramId, bool valueIfNotDefined);

  /// Writes a value into the parameter's row of a level, the level's id taken from the context
  /// ("GLO" for the global level). Without a level (lcUnknown): the most specific level, in the
  /// reading order, that the parameter admits (a PRPARAMADMISLEVEL row) and the context has an
  /// id for. Raises EPRParamAdmisException when the parameter does not admit the level, and
  /// EPRParamTypeMismatchException when the written type differs from the declared one (a
  /// Boolean or lookup written to a text parameter excepted, as for reads); EBONotFoundInDB
  /// without a PRPARAM row. The row then holds this value alone: the columns of the other
  /// types are cleared in the same write.
  void setParamValue(const std::string& paramId, const std::string& value,
                     TPrParamLevelCode level = lcUnknown);
  void setParamValue(const std::string& paramId, std::int32_t value,
                     TPrParamLevelCode level = lcUnknown);
  void setParamValue(const std::string& paramId, double value, TPrParamLevelCode level = lcUnknown);
  void setParamValue(const std::string& paramId, TDateTime value,
                     TPrParamLevelCode level = lcUnknown);
  void setParamValue(const std::string& paramId, bool value, TPrParamLevelCode level = lcUnknown);
  /// A lookup value: the two lookup ids.
  void setParamValue(const std::string& paramId, const std::string& lookupElemId1,
                     const std::string& lookupElemId2, TPrParamLevelCode level = lcUnknown);
  /// A text literal is a text, never the Boolean a pointer converts to.
  void setParamValue(const std::string& paramId, const char* value,
                     TPrParamLevelCode level = lcUnknown) = delete;

 private:
  /// The value row of the level that the write goes to, after the level and type checks.
  TBoPRPARAMVALUEBYLEVEL* RowToWrite(const std::string& paramId, TPrParamValueType written,
                                     TPrParamLevelCode level);
  /// The row after Load and a checked resolution with the requested type.
  TBoPRPARAMVALUEBYLEVEL* LoadedValue(const std::string& paramId, TPrParamValueType requested);

  mutable std::mutex FLock;
  TPRParamContext FContext;
  /// The ids saveContext kept; its boAlias is not used.
  TPRParamContext FSavedContext;
};

/// The process's factory.
extern TPRParamFactory& gPRParamFactory;

}  // namespace kestrune
