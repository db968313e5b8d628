// The hook through which updates of protected tables hand each changed column over, with the
// row's PERMID_ value. One protector serves the whole process; the default one protects nothing.
#pragma once

#include <memory>
#include <string>

namespace kestrune {

/// A replacement protector is called from every thread that writes rows.
class IDataProtector {
 public:
  virtual ~IDataProtector() = default;
  /// Whether updates of this table in this database are handed over.
  virtual bool IsTableProtected(const std::string& aBoAlias, const std::string& aTableName) = 0;
  /// One changed column of an updated row of a protected table.
  virtual void ProtectField(const std::string& aFieldName, const std::string& aTableName,
                            const std::string& aPermid) = 0;
};

/// Protects no table.
class TDataProtectorDefault final : public IDataProtector {
 public:
  bool IsTableProtected(const std::string&, const std::string&) override { return false; }
  void ProtectField(const std::string&, const std::string&, const std::string&) override {}
};

/// The installed protector (gDataProtector); a default one until another is installed.
std::shared_ptr<IDataProtector> GetDataProtector();
/// Installs a protector; null installs a new default one.
void SetDataProtector(std::shared_ptr<IDataProtector> aProtector);

}  // namespace kestrune
