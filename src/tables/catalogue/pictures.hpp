// Pictures of catalogue entities: where a picture file is fetched from (an FTP host, an address,
// or a path on the network).
#pragma once

#include <string>

#include "bo/bo_map.hpp"
#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

/// The address a bare picture file name is put between (each trimmed) when the prefix is not
/// empty; empty unless configured.
extern std::string gPictureUrlPrefix;
extern std::string gPictureUrlSuffix;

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

  /// FTP when HOST is set; else an address when the file name looks like one (a bare name first
  /// put between gPictureUrlPrefix and gPictureUrlSuffix when the prefix is set); else the file
  /// name, behind FOLDER unless the name holds a path of its own. Folder and name texts stay as
  /// stored (backslash paths).
  TPictureSource getPictureSource();

  /// A short and a long description callers give the picture.
  std::string tempShortDesc;
  std::string tempLongDesc;
};

/// Adds to `pictures`, through the repository, the PICTURE rows of one entity (ENTITYTYPE,
/// REFID) that are not marked deleted, read from the reference database; rows it holds stay.
void LoadEntityPictures(TBOMap& pictures, const std::string& entityType, const std::string& refId);

}  // namespace kestrune
