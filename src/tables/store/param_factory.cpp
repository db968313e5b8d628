#include "tables/store/param_factory.hpp"

#include <utility>
#include <vector>

#include "bo/bo_map.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

namespace {

constexpr const char* kGlobal = "GLO";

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

}  // namespace

void TPRParamFactory::setContext(const TPRParamContext& context) {
  std::lock_guard lock(FLock);
  FContext = context;
}

TPRParamContext TPRParamFactory::context() const {
  std::lock_guard lock(FLock);
  return FContext;
}

void TPRParamFactory::Load(const std::string& paramId) {
  const std::string alias = context().boAlias;
  TBoPRPARAM::getInstance(paramId, anfNilIfNotInDb, afNothing, alias);
  TBOMap rows(false, true);
  rows.LoadBySQL(alias.empty() ? TBoPRPARAMVALUEBYLEVEL::StaticClassInfo().defaultBOAlias() : alias,
                 "select * from PRPARAMVALUEBYLEVEL where paramid=?", {paramId},
                 TBoPRPARAMVALUEBYLEVEL::StaticClassInfo(), true, true, true, false, true);
}

TBoPRPARAMVALUEBYLEVEL* TPRParamFactory::getParamValue(const std::string& paramId,
                                                       TPrParamValueType& valueType,
                                                       bool checkValueTypeMatch) {
  const TPRParamContext ctx = context();
  const TPrParamValueType requested = valueType;
  TBoPRPARAM* param = TBoPRPARAM::getInstance(paramId, anfNothing, afNothing, ctx.boAlias);
  if (param == nullptr) return nullptr;

  const std::pair<const char*, const std::string*> levels[] = {{"ACT", &ctx.AccountType},
                                                               {"EMP", &ctx.empId},
                                                               {"CID", &ctx.cashid},
                                                               {"BRA", &ctx.branchid},
                                                               {"COR", &ctx.mbrId}};
  TBoPRPARAMVALUEBYLEVEL* row = nullptr;
  for (const auto& [code, id] : levels) {
    if (id->empty()) continue;
    row =
        TBoPRPARAMVALUEBYLEVEL::getInstance(paramId, code, *id, anfNothing, afNothing, ctx.boAlias);
    if (row != nullptr) break;
  }
  if (row == nullptr) {
    row = TBoPRPARAMVALUEBYLEVEL::getInstance(paramId, kGlobal, kGlobal, anfNothing, afNothing,
                                              ctx.boAlias);
  }

  const std::string declared = param->VALUETYPE_Field().AsString();
  if (!declared.empty() && ValueTypeOfLetter(declared[0]) != vtUnknown) {
    valueType = ValueTypeOfLetter(declared[0]);
  }
  const bool textReadAsFlagOrLookup =
      valueType == vtString && (requested == vtBoolean || requested == vtLookup);
  if (checkValueTypeMatch && requested != vtUnknown && valueType != requested &&
      !textReadAsFlagOrLookup) {
    throw EPRParamException("Invalid parameter read method for value type of " + paramId);
  }
  return row;
}

std::string TPRParamFactory::getParamValue(const std::string& paramId,
                                           const std::string& valueIfNotDefined) {
  Load(paramId);
  TPrParamValueType valueType = vtString;
  TBoPRPARAMVALUEBYLEVEL* row = getParamValue(paramId, valueType, true);
  if (row == nullptr) return valueIfNotDefined;
  const std::string lookup1 = row->LOOKUPELEMID1_Field().AsString();
  if (lookup1.empty()) return row->VALUESTR_Field().AsString();
  const std::string lookup2 = row->LOOKUPELEMID2_Field().AsString();
  return lookup2.empty() ? lookup1 : lookup1 + "," + lookup2;
}

std::string TPRParamFactory::getParamValueMemo(const std::string& paramId,
                                               const std::string& valueIfNotDefined) {
  Load(paramId);
  TPrParamValueType valueType = vtMemo;
  TBoPRPARAMVALUEBYLEVEL* row = getParamValue(paramId, valueType, true);
  return row == nullptr ? valueIfNotDefined : row->VALUEMEMO_Field().AsString();
}

TPRParamFactory& gPRParamFactory = *new TPRParamFactory;

}  // namespace kestrune
