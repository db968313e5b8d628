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

#include <mutex>
#include <stdexcept>
#include <string>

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
  /// A copy of the context, for a caller that restores it later.
  TPRParamContext context() const;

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

 private:
  mutable std::mutex FLock;
  TPRParamContext FContext;
};

/// The process's factory.
extern TPRParamFactory& gPRParamFactory;

}  // namespace kestrune
