/*
 * Answers a table class's lookups from its field-info list, and makes its objects through the
 * registered factory. Every name lookup goes through FieldsInfos.IndexOf. An unknown name gives
 * null or -1 rather than raising.
 */
#include "bo/bo_class_info.hpp"

#include <stdexcept>

#include "bo/business_object.hpp"

namespace kestrune {

TBOFieldInfo* TBOClassInfo::FindFieldInfo(const std::string& fieldName) const {
  const int index = FieldsInfos.IndexOf(fieldName);
  return index < 0 ? nullptr : &FieldsInfos[static_cast<std::size_t>(index)];
}

int TBOClassInfo::getFieldIndexInBo(const std::string& fieldName) const {
  const TBOFieldInfo* info = FindFieldInfo(fieldName);
  return info == nullptr ? -1 : info->FieldIndexInBo();
}

const std::string& TBOClassInfo::getFieldName(std::size_t index) const {
  return FieldsInfos[index].FieldName();
}

std::unique_ptr<TBusinessObject> TBOClassInfo::Create(const TPrimaryKey& aPK,
                                                      const std::string& aBOAlias) const {
  // A class info with no factory cannot make objects, so this raises instead of calling a null
  // function pointer.
  if (Factory == nullptr) throw std::logic_error("No class registered to create " + FClassName);
  return Factory(aPK, aBOAlias);
}

}  // namespace kestrune
