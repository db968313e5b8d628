/*
 * Resolves level-based parameters and writes them. A read copies the context under the lock and
 * walks the levels from account type down to global. It takes the first value row already in the
 * repository whose level has an id in the context, then checks the reading method against
 * PRPARAM.VALUETYPE; each typed getter calls Load first so the rows are present. A write picks or
 * checks a level the parameter admits, checks the type, then stores the value and clears the other
 * value columns in one WriteToDB. restoreContext brings back the ids kept by saveContext but keeps
 * the current alias.
 */
#include "tables/store/param_factory.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "bo/bo_map.hpp"
#include "common/utils.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

namespace {

// The global level's code in LEVELCODE and also its id, so the global level always has a non-empty
// id in the reading order and is the last one tried.
constexpr const char* kGlobal = "GLO";

// Maps the first letter of PRPARAM.VALUETYPE to a type. "L" is not listed, so a lookup parameter
// gives vtUnknown here and reads leave the caller's type in place, while RowToWrite maps "L"
// itself.
TPrParamValueType ValueTypeOfLetter(char letter) {
  switch (letter) {
    case 'S':
      return vtString;
    case 'I':
      return vtInteger;
    case 'F':
      return vtFloat;
    case 'D':
      return vtDateTime;
    case 'B':
      return vtBoolean;
    case 'M':
      return vtMemo;
    default:
      return vtUnknown;
  }
}

// The reverse mapping, used only in the type-mismatch message; vtUnknown gives an empty letter.
const char* LetterOfValueType(TPrParamValueType type) {
  switch (type) {
    case vtString:
      return "S";
    case vtInteger:
      return "I";
    case vtFloat:
      return "F";
    case vtDateTime:
      return "D";
    case vtBoolean:
      return "B";
    case vtMemo:
      return "M";
    case vtLookup:
      return "L";
    case vtUnknown:
      break;
  }
  return "";
}

/// The levels from the most specific one, with the context's id of each ("GLO" for global).
std::vector<std::pair<TPrParamLevelCode, std::string>> LevelsInReadingOrder(
    const TPRParamContext& ctx) {
  // Order matters: reads stop at the first row found, and writes without a level stop at the first
  // admitted level with an id. So account type overrides employee, which overrides cash, branch,
  // corporate banner and finally global.
  return {{lcAccountType, ctx.AccountType}, {lcEmployee, ctx.empId},        {lcCashId, ctx.cashid},
          {lcBranch, ctx.branchid},         {lcCorporateBanner, ctx.mbrId}, {lcGlobal, kGlobal}};
}

// lcUnknown gives an empty code, which names no level row.
const char* LevelCodeText(TPrParamLevelCode level) {
  switch (level) {
    case lcGlobal:
      return kGlobal;
    case lcCorporateBanner:
      return "COR";
    case lcBranch:
      return "BRA";
    case lcCashId:
      return "CID";
    case lcEmployee:
      return "EMP";
    case lcAccountType:
      return "ACT";
    case lcUnknown:
      break;
  }
  return "";
}

/// Stores one value: `written` are the columns the value goes to; the columns of the other
/// types are cleared in the same write, so no read finds an earlier value of another type.
void WriteOneValue(TBoPRPARAMVALUEBYLEVEL& row, std::initializer_list<TBOField*> written) {
  // Columns are compared by address, so only the exact fields passed in survive. A Boolean write
  // passes VALUESTR and so clears the lookup ids, which would otherwise win over VALUESTR in the
  // text read.
  for (TBOField* column : {static_cast<TBOField*>(&row.VALUESTR_Field()),
                           static_cast<TBOField*>(&row.VALUEINT_Field()),
                           static_cast<TBOField*>(&row.VALUEFLOAT_Field()),
                           static_cast<TBOField*>(&row.VALUEDATE_Field()),
                           static_cast<TBOField*>(&row.VALUEMEMO_Field()),
                           static_cast<TBOField*>(&row.LOOKUPELEMID1_Field()),
                           static_cast<TBOField*>(&row.LOOKUPELEMID2_Field())}) {
    if (std::find(written.begin(), written.end(), column) == written.end()) column->Clear();
  }
  // One write stores the new value and the cleared columns together.
  row.WriteToDB();
}

}  // namespace

void TPRParamFactory::setContext(const TPRParamContext& context) {
  std::lock_guard lock(FLock);
  FContext = context;
}

TPRParamContext TPRParamFactory::context() const {
  std::lock_guard lock(FLock);
  return FContext;
}

void TPRParamFactory::saveContext() {
  std::lock_guard lock(FLock);
  FSavedContext = FContext;
}

void TPRParamFactory::restoreContext() {
  std::lock_guard lock(FLock);
  // The alias is taken from the current context, not the saved one, so a restore never switches
  // the repository alias used by later lookups.
  const std::string alias = FContext.boAlias;
  FContext = FSavedContext;
  FContext.boAlias = alias;
}

void TPRParamFactory::Load(const std::string& paramId) {
  const std::string alias = context().boAlias;
  // anfNilIfNotInDb brings the PRPARAM row into the repository when it exists. getParamValue later
  // finds it with anfNothing, and without it returns null.
  TBoPRPARAM::getInstance(paramId, anfNilIfNotInDb, afNothing, alias);
  TBOMap rows(false, true);
  // An empty context alias falls back to the value table's default alias. paramId is bound as an
  // SQL parameter, and the rows of every level are loaded at once.
  rows.LoadBySQL(alias.empty() ? TBoPRPARAMVALUEBYLEVEL::StaticClassInfo().defaultBOAlias() : alias,
                 "select * from PRPARAMVALUEBYLEVEL where paramid=?", {paramId},
                 TBoPRPARAMVALUEBYLEVEL::StaticClassInfo(), true, true, true, false, true);
}

TBoPRPARAMVALUEBYLEVEL* TPRParamFactory::getParamValue(const std::string& paramId,
                                                       TPrParamValueType& valueType,
                                                       bool checkValueTypeMatch) {
  // One copy of the context serves the whole resolution, so a concurrent setContext cannot mix ids
  // of two contexts within this loop.
  const TPRParamContext ctx = context();
  const TPrParamValueType requested = valueType;
  // anfNothing looks only in the repository. A parameter not loaded gives null before any type
  // check, leaving valueType as the caller passed it.
  TBoPRPARAM* param = TBoPRPARAM::getInstance(paramId, anfNothing, afNothing, ctx.boAlias);
  if (param == nullptr) return nullptr;

  TBoPRPARAMVALUEBYLEVEL* row = nullptr;
  for (const auto& [level, id] : LevelsInReadingOrder(ctx)) {
    // An empty id skips its level. Example: AccountType empty and empId "E1" with a row: the
    // employee row is returned, and the cash, branch, corporate banner and global rows are never
    // looked at.
    if (id.empty()) continue;
    row = TBoPRPARAMVALUEBYLEVEL::getInstance(paramId, LevelCodeText(level), id, anfNothing,
                                              afNothing, ctx.boAlias);
    if (row != nullptr) break;
  }

  // The declared type replaces valueType only for letters ValueTypeOfLetter knows. For "L" or an
  // empty VALUETYPE the requested type stays, and the check below passes.
  const std::string declared = param->VALUETYPE_Field().AsString();
  if (!declared.empty() && ValueTypeOfLetter(declared[0]) != vtUnknown) {
    valueType = ValueTypeOfLetter(declared[0]);
  }
  // Boolean and lookup values sit in text columns, so a text parameter may be read as either.
  // Example: declared "I" and read as float: valueType becomes vtInteger, differs from vtFloat and
  // raises, even when no row was found.
  const bool textReadAsFlagOrLookup =
      valueType == vtString && (requested == vtBoolean || requested == vtLookup);
  if (checkValueTypeMatch && requested != vtUnknown && valueType != requested &&
      !textReadAsFlagOrLookup) {
    throw EPRParamException("Invalid parameter read method for value type of " + paramId);
  }
  return row;
}

TBoPRPARAMVALUEBYLEVEL* TPRParamFactory::LoadedValue(const std::string& paramId,
                                                     TPrParamValueType requested) {
  // The parameter's rows are loaded before every resolution, so the getters do not depend on an
  // earlier Load by the caller.
  Load(paramId);
  return getParamValue(paramId, requested, true);
}

std::string TPRParamFactory::getParamValue(const std::string& paramId,
                                           const std::string& valueIfNotDefined) {
  TBoPRPARAMVALUEBYLEVEL* row = LoadedValue(paramId, vtString);
  if (row == nullptr) return valueIfNotDefined;
  // A set LOOKUPELEMID1 wins over VALUESTR. Example: ids "A" and "B" give "A,B"; "A" with an empty
  // second id gives "A".
  const std::string lookup1 = row->LOOKUPELEMID1_Field().AsString();
  if (lookup1.empty()) return row->VALUESTR_Field().AsString();
  const std::string lookup2 = row->LOOKUPELEMID2_Field().AsString();
  return lookup2.empty() ? lookup1 : lookup1 + "," + lookup2;
}

std::string TPRParamFactory::getParamValueMemo(const std::string& paramId,
                                               const std::string& valueIfNotDefined) {
  TBoPRPARAMVALUEBYLEVEL* row = LoadedValue(paramId, vtMemo);
  return row == nullptr ? valueIfNotDefined : row->VALUEMEMO_Field().AsString();
}

std::int32_t TPRParamFactory::getParamValueInt(const std::string& paramId,
                                               std::int32_t valueIfNotDefined) {
  TBoPRPARAMVALUEBYLEVEL* row = LoadedValue(paramId, vtInteger);
  return row == nullptr ? valueIfNotDefined : row->VALUEINT_Field().AsInteger();
}

double TPRParamFactory::getParamValueFloat(const std::string& paramId, double valueIfNotDefined) {
  TBoPRPARAMVALUEBYLEVEL* row = LoadedValue(paramId, vtFloat);
  return row == nullptr ? valueIfNotDefined : row->VALUEFLOAT_Field().AsFloat();
}

TDateTime TPRParamFactory::getParamValueDateTime(const std::string& paramId,
                                                 TDateTime valueIfNotDefined) {
  TBoPRPARAMVALUEBYLEVEL* row = LoadedValue(paramId, vtDateTime);
  return row == nullptr ? valueIfNotDefined : row->VALUEDATE_Field().AsDateTime();
}

bool TPRParamFactory::getParamValueBool(const std::string& paramId, bool valueIfNotDefined) {
  TBoPRPARAMVALUEBYLEVEL* row = LoadedValue(paramId, vtBoolean);
  // Booleans live in VALUESTR as a Y/N text, converted by YNToBool.
  return row == nullptr ? valueIfNotDefined : YNToBool(row->VALUESTR_Field().AsString());
}

TBoPRPARAMVALUEBYLEVEL* TPRParamFactory::RowToWrite(const std::string& paramId,
                                                    TPrParamValueType written,
                                                    TPrParamLevelCode level) {
  const TPRParamContext ctx = context();
  // With anfLoadFromDB the PRPARAM row must exist. Its DESC_1, in quotes, names the parameter in
  // the error messages.
  TBoPRPARAM* param = TBoPRPARAM::getInstance(paramId, anfLoadFromDB, afNothing, ctx.boAlias);
  const std::string name = "\"" + param->DESC_1_Field().AsString() + "\"";
  // A level is admitted when a PRPARAMADMISLEVEL row exists for the parameter and the level code.
  const auto admits = [&](TPrParamLevelCode candidate) {
    return TBoPRPARAMADMISLEVEL::getInstance(paramId, LevelCodeText(candidate), anfNilIfNotInDb,
                                             afNothing, ctx.boAlias) != nullptr;
  };
  std::string levelId;
  // Each pass records the candidate before the test, so when no level qualifies the loop ends on
  // global with "GLO", and the admission check below raises for global. Example: only BRA admitted
  // and branchid "B7": ACT, EMP and CID fail, and the loop stops at branch with "B7".
  if (level == lcUnknown) {
    for (const auto& [candidate, id] : LevelsInReadingOrder(ctx)) {
      level = candidate;
      levelId = id;
      if (!id.empty() && admits(candidate)) break;
    }
  } else {
    // An explicit level takes its id from the context. An empty one, such as lcBranch with
    // branchid "", raises the admission error below without reading any admission row.
    for (const auto& [candidate, id] : LevelsInReadingOrder(ctx)) {
      if (candidate == level) levelId = id;
    }
  }
  const std::string code = LevelCodeText(level);
  if (levelId.empty() || !admits(level)) {
    throw EPRParamAdmisException("A value for parameter " + name +
                                 " cannot be assigned at the desired level (" + code + ").");
  }
  const std::string declared = param->VALUETYPE_Field().AsString();
  // Unlike reads, "L" maps to vtLookup here, so a lookup parameter accepts only the two-id
  // overload. An empty VALUETYPE or an unknown letter skips the check.
  const TPrParamValueType declaredType =
      declared.empty() ? vtUnknown
                       : (declared[0] == 'L' ? vtLookup : ValueTypeOfLetter(declared[0]));
  const bool flagOrLookupAsText =
      declaredType == vtString && (written == vtBoolean || written == vtLookup);
  if (declaredType != vtUnknown && declaredType != written && !flagOrLookupAsText) {
    throw EPRParamTypeMismatchException("Value for parameter " + name +
                                        " is expected to be of type \"" + declared + "\", not \"" +
                                        LetterOfValueType(written) + "\".");
  }
  // anfCreateEmptyIfNotInDB gives a new empty row when the level has none yet, so the first write
  // at a level creates the row.
  return TBoPRPARAMVALUEBYLEVEL::getInstance(paramId, code, levelId, anfCreateEmptyIfNotInDB,
                                             afNothing, ctx.boAlias);
}

void TPRParamFactory::setParamValue(const std::string& paramId, const std::string& value,
                                    TPrParamLevelCode level) {
  TBoPRPARAMVALUEBYLEVEL* row = RowToWrite(paramId, vtString, level);
  // The value is set before WriteOneValue, which keeps this column and clears the others.
  row->VALUESTR_Field().SetAsString(value);
  WriteOneValue(*row, {&row->VALUESTR_Field()});
}

void TPRParamFactory::setParamValue(const std::string& paramId, std::int32_t value,
                                    TPrParamLevelCode level) {
  TBoPRPARAMVALUEBYLEVEL* row = RowToWrite(paramId, vtInteger, level);
  row->VALUEINT_Field().SetAsInteger(value);
  WriteOneValue(*row, {&row->VALUEINT_Field()});
}

void TPRParamFactory::setParamValue(const std::string& paramId, double value,
                                    TPrParamLevelCode level) {
  TBoPRPARAMVALUEBYLEVEL* row = RowToWrite(paramId, vtFloat, level);
  row->VALUEFLOAT_Field().SetAsFloat(value);
  WriteOneValue(*row, {&row->VALUEFLOAT_Field()});
}

void TPRParamFactory::setParamValue(const std::string& paramId, TDateTime value,
                                    TPrParamLevelCode level) {
  TBoPRPARAMVALUEBYLEVEL* row = RowToWrite(paramId, vtDateTime, level);
  row->VALUEDATE_Field().SetAsDateTime(value);
  WriteOneValue(*row, {&row->VALUEDATE_Field()});
}

void TPRParamFactory::setParamValue(const std::string& paramId, bool value,
                                    TPrParamLevelCode level) {
  TBoPRPARAMVALUEBYLEVEL* row = RowToWrite(paramId, vtBoolean, level);
  // BoolToYN stores the flag as text in VALUESTR, the column getParamValueBool reads.
  row->VALUESTR_Field().SetAsString(BoolToYN(value));
  WriteOneValue(*row, {&row->VALUESTR_Field()});
}

void TPRParamFactory::setParamValue(const std::string& paramId, const std::string& lookupElemId1,
                                    const std::string& lookupElemId2, TPrParamLevelCode level) {
  TBoPRPARAMVALUEBYLEVEL* row = RowToWrite(paramId, vtLookup, level);
  row->LOOKUPELEMID1_Field().SetAsString(lookupElemId1);
  row->LOOKUPELEMID2_Field().SetAsString(lookupElemId2);
  WriteOneValue(*row, {&row->LOOKUPELEMID1_Field(), &row->LOOKUPELEMID2_Field()});
}

// Allocated once and never deleted, so the reference stays valid for the whole process, including
// during static destruction.
TPRParamFactory& gPRParamFactory = *new TPRParamFactory;

}  // namespace kestrune
