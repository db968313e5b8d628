// The rule parameters of the framework's own configuration tables: the value a rule's parameter
// takes in its active subset.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

class TBoBOPARAM;
class TBoBOPARAMVALUE;
class TBoBORULE;

/// The value row of the parameter's active subset (ACTIVESUBSET), or null; null also for no
/// parameter. Looked up in the parameter's database without loading a missing row into memory.
TBoBOPARAMVALUE* GetActiveBoParamValue(TBoBOPARAM* param);
/// The active value row of the rule's parameter boParamId, or null when the parameter or the
/// row is missing.
TBoBOPARAMVALUE* GetActiveBoParamValue(TBoBORULE& rule, std::int32_t boParamId);
/// That row's PARAMVALUE, or the empty text when there is none.
std::string GetActiveParamValue(TBoBORULE& rule, std::int32_t boParamId);

}  // namespace kestrune
