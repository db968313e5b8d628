/*
 * Decides how a picture row is fetched. A stored host means FTP. If the file name looks like an
 * address, possibly after the configured prefix and suffix are put around it, the picture is
 * fetched over HTTP. Otherwise it is a LAN path built from the folder and the name.
 * gPictureUrlPrefix and gPictureUrlSuffix are read on every call, so they must be set before
 * sources are resolved. LoadEntityPictures adds an entity's rows that are not marked deleted to a
 * map.
 */
#include "tables/catalogue/pictures.hpp"

#include <algorithm>
#include <cctype>

#include "common/text_utils.hpp"

namespace kestrune {

std::string gPictureUrlPrefix;
std::string gPictureUrlSuffix;

namespace {

bool LooksLikeUrl(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The marks are searched in a lowercased copy, so any case matches, and anywhere in the text: a
  // name such as "Photo.COM.jpg" counts as an address.
  for (const char* mark : {"http://", "https://", "www.", ".com"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void LoadEntityPictures(TBOMap& pictures, const std::string& entityType, const std::string& refId) {
  pictures.LoadBySQL("BO_PR",
                     "select * from Picture where entitytype = ? and refid = ? and "
                     "(OPTYPE IS NULL or OPTYPE <> 'D')",
                     {entityType, refId}, TBoPICTURE::StaticClassInfo(), true, true, false, false,
                     true);
}

TPictureSource TBoPICTURE::getPictureSource() {
  TPictureSource source;
  const std::string host = HOST_Field().AsString();
  const std::string folder = FOLDER_Field().AsString();
  std::string name = FILENAMEONLY_Field().AsString();
  // A host wins outright: folder and name are passed to FTP untouched, and prefix and suffix are
  // ignored.
  if (!host.empty()) {
    source.sourceType = stFtp;
    source.ftpHost = host;
    source.ftpFolder = folder;
    source.ftpFilenameOnly = name;
    return source;
  }
  // A name with a backslash or a drive colon carries its own path; a forward slash does not.
  const auto hasPath = [](const std::string& text) {
    return text.find_first_of("\\:") != std::string::npos;
  };
  const std::string prefix = Trim(gPictureUrlPrefix);
  if (!prefix.empty() && !hasPath(name) && !LooksLikeUrl(name)) {
    name = prefix + name + Trim(gPictureUrlSuffix);
  }
  if (LooksLikeUrl(name)) {
    source.sourceType = stHttp;
    source.url = name;
    return source;
  }
  source.sourceType = stLan;
  if (folder.empty() || hasPath(name)) {
    source.lanSource = name;
  } else {
    // A backslash is added only when FOLDER does not already end in one: folder "C:\pics" and name
    // "a.jpg" give "C:\pics\a.jpg", and so does folder "C:\pics\".
    source.lanSource = folder + (folder.back() == '\\' ? "" : "\\") + name;
  }
  return source;
}

}  // namespace kestrune
