#include "bo/bo_class_info.hpp"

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

}  // namespace kestrune
