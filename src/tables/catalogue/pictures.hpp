// Pictures of catalogue entities: where a picture file is fetched from (an FTP host, an address,
// or a path on the network).
#pragma once

#include <string>

#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

/// How a picture is reached.
enum TPictureSourceType { stUnknown, stLan, stHttp, stFtp };

/// Where a picture is fetched from; only the texts of its type are set.
struct TPictureSource {
  TPictureSourceType sourceType = stUnknown;
  /// The full file path, for stLan.
  std::string lanSource;
  /// The address, for stHttp.
  std::string url;
  /// The host, its folder and the file name, for stFtp.
  std::string ftpHost;
  std::string ftpFolder;
  std::string ftpFilenameOnly;
};

class TBoPICTURE final : public TBasePICTURE {
 public:
  TBoPICTURE(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePICTURE(aPK, aBOAlias) {}

  /// FTP when HOST is set; else an address when the file name looks like one; else the file
  /// name, behind FOLDER unless the name holds a path of its own. Folder and name texts stay as
  /// stored (backslash paths).
  TPictureSource getPictureSource();
};

}  // namespace kestrune
