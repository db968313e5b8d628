#include "tables/catalogue/pictures.hpp"

#include <algorithm>
#include <cctype>

namespace kestrune {

namespace {

bool LooksLikeUrl(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* mark : {"http://", "https://", "www.", ".com"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TPictureSource TBoPICTURE::getPictureSource() {
  TPictureSource source;
  const std::string host = HOST_Field().AsString();
  const std::string folder = FOLDER_Field().AsString();
  const std::string name = FILENAMEONLY_Field().AsString();
  if (!host.empty()) {
    source.sourceType = stFtp;
    source.ftpHost = host;
    source.ftpFolder = folder;
    source.ftpFilenameOnly = name;
    return source;
  }
  if (LooksLikeUrl(name)) {
    source.sourceType = stHttp;
    source.url = name;
    return source;
  }
  source.sourceType = stLan;
  // A name with a backslash or a drive colon carries its own path; a forward slash does not.
  const bool nameHasPath = name.find_first_of("\\:") != std::string::npos;
  if (folder.empty() || nameHasPath) {
    source.lanSource = name;
  } else {
    source.lanSource = folder + (folder.back() == '\\' ? "" : "\\") + name;
  }
  return source;
}

}  // namespace kestrune
