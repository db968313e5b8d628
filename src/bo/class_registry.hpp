// The process-wide registry of business-object classes, looked up by class name without regard
// to case (the repository asks for "TBO" + table name).
#pragma once

#include <string>
#include <vector>

#include "bo/bo_class_info.hpp"

namespace kestrune {

/// Adds a class unless one of the same name (any case) is registered; ignores null.
void RegisterBOClass(const TBOClassInfo* aClass);
/// The registered class of that name (any case), or null.
const TBOClassInfo* FindBOClassByName(const std::string& className);
/// Every registered class, in registration order.
std::vector<const TBOClassInfo*> RegisteredBOClasses();

}  // namespace kestrune
