/*
 * Reads and writes the small record file of a fetched package and keeps a download that came down
 * whole. A record is a header of NAME=value lines, the separator, then the manifest text as it
 * came. Read bounds the file's size, splits the header into lines and rejects the whole record
 * when OUTCOME, SIZE or MODIFIED will not parse, while AT and WAIT are optional. Write maps the
 * outcome back to its name and writes all of it at once. FetchAndKeep checks the downloaded size
 * against the server's before it records the package as Fetched, and KeptWhole repeats that size
 * check on a later run.
 */
#include "agent/fetched_package.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "agent/disk_space.hpp"
#include "agent/manifest.hpp"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

// This table is the only mapping between outcomes and the names in the OUTCOME line, and both Read
// and Write search it, so a new TFetchOutcome value needs a row here and a larger array count.
constexpr std::array<std::pair<TFetchOutcome, const char*>, 7> kOutcomeNames{{
    {TFetchOutcome::Installed, "installed"},
    {TFetchOutcome::NotNewer, "not newer"},
    {TFetchOutcome::Refused, "refused"},
    {TFetchOutcome::RemedyAsked, "remedy asked"},
    {TFetchOutcome::CopyFailed, "copy failed"},
    {TFetchOutcome::Fetched, "fetched"},
    {TFetchOutcome::NoRoom, "no room"},
}};
// Only the first occurrence ends the header, so a manifest that contains the same text further on
// is still kept whole.
constexpr const char* kSeparator = "\n--\n";
/// The record's own lines beside the manifest it holds, and the part of a detail kept.
constexpr std::size_t kMaxHeaderBytes = 4096;
constexpr std::size_t kMaxDetailBytes = 1024;

/// The file's bytes; none when it is missing, larger than `cap` or unreadable.
std::optional<std::string> readCapped(const fs::path& path, std::size_t cap) {
  // A missing file makes file_size fail, so it returns none before anything is opened.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > cap) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The size is checked again after reading because the file can grow between file_size and the
  // read.
  if (in.bad() || text.size() > cap) return std::nullopt;
  return text;
}

// The whole text must be the number with nothing after it, and -1 ("not kept") is the lowest value
// allowed. For example, "42x" stops at 'x', and an empty text and "-2" both fail.
bool readNumber(const std::string& text, int64_t& out) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && out >= -1;
}

/// A detail as the record keeps it: one line, clipped (it may quote a server's message).
std::string detailLine(std::string text) {
  // The text is clipped first and line breaks are then turned into spaces, so a quoted server
  // message cannot add header lines or forge the separator.
  text.resize(std::min(text.size(), kMaxDetailBytes));
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace

std::string ReadManifestText(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // The size message is given only when the size is known; when file_size fails, readCapped
  // returns none and the "could not be read" message is raised instead.
  if (!ec && size > kMaxManifestBytes)
    throw std::runtime_error("The manifest " + path.filename().string() + " holds " +
                             std::to_string(size) + " bytes, more than the " +
                             std::to_string(kMaxManifestBytes) + " a manifest may hold.");
  const auto text = readCapped(path, kMaxManifestBytes);
  if (!text) throw std::runtime_error("File " + path.string() + " could not be read.");
  return *text;
}

std::optional<TFetchRecord> TFetchRecordFile::Read() const {
  const auto text = readCapped(FPath, kMaxHeaderBytes + kMaxManifestBytes);
  if (!text) return std::nullopt;
  const std::size_t split = text->find(kSeparator);
  if (split == std::string::npos) return std::nullopt;
  std::vector<std::string> lines;
  // Each line ends at the next newline, but never past the separator. For "A\nB\n--\nM" the
  // separator sits at index 3, giving "A" (0..1), then "B" (2..3), and the loop stops at start 4.
  for (std::size_t start = 0; start <= split;) {
    const std::size_t end = std::min(text->find('\n', start), split);
    lines.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  TFetchRecord record;
  const std::string outcome = NameValue(lines, "OUTCOME");
  const auto named = std::find_if(kOutcomeNames.begin(), kOutcomeNames.end(),
                                  [&](const auto& n) { return outcome == n.second; });
  // A missing or malformed outcome, size or time makes the whole record unreadable, so the package
  // is fetched again.
  if (named == kOutcomeNames.end() ||
      !readNumber(NameValue(lines, "SIZE"), record.package.file.size) ||
      !readNumber(NameValue(lines, "MODIFIED"), record.package.file.modified))
    return std::nullopt;
  // An empty AT or WAIT leaves the default -1, but a value that is present and malformed rejects
  // the record.
  for (const auto& [name, value] : {std::pair{"AT", &record.at}, std::pair{"WAIT", &record.wait}})
    if (const std::string text = NameValue(lines, name); !text.empty() && !readNumber(text, *value))
      return std::nullopt;
  record.outcome = named->first;
  record.detail = NameValue(lines, "DETAIL");
  // Everything after the first separator is the manifest, taken byte for byte.
  record.package.manifest = text->substr(split + std::char_traits<char>::length(kSeparator));
  return record;
}

void TFetchRecordFile::Write(const TFetchRecord& record) const {
  const auto named = std::find_if(kOutcomeNames.begin(), kOutcomeNames.end(),
                                  [&](const auto& n) { return record.outcome == n.first; });
  // AT and WAIT are written only when 0 or more, so -1 comes back from Read as an absent line and
  // then as the default -1.
  ReplaceFileText(FPath, std::string("OUTCOME=") + named->second +
                             "\nSIZE=" + std::to_string(record.package.file.size) +
                             "\nMODIFIED=" + std::to_string(record.package.file.modified) +
                             "\nDETAIL=" + detailLine(record.detail) +
                             (record.at >= 0 ? "\nAT=" + std::to_string(record.at) : "") +
                             (record.wait >= 0 ? "\nWAIT=" + std::to_string(record.wait) : "") +
                             kSeparator + record.package.manifest);
}

std::string FetchAndKeep(const fs::path& target, const TFetchRecordFile& records,
                         const TFetchedPackage& offered,
                         const std::function<void(int64_t bound)>& get) {
  const std::string name = target.filename().string();
  // Never more than the server's file, nor more than the disk can spare.
  get(DownloadBound(target.parent_path(), name, offered.file.size));
  // Cut short (the server still receiving it) or changed meanwhile: fetched again next run.
  std::error_code ec;
  // The comparison is skipped when the server gave no size (-1).
  const auto got = static_cast<int64_t>(fs::file_size(target, ec));
  if (ec || (offered.file.size >= 0 && got != offered.file.size)) {
    // The short file is removed so that a later KeptWhole check cannot accept it.
    fs::remove(target, ec);
    throw std::runtime_error(
        name + " came down with " + std::to_string(got) + " bytes, the server gave its size as " +
        std::to_string(offered.file.size) + ". It is downloaded again at the next run.");
  }
  // Whole: the next runs use it rather than fetch it again, until it is installed or refused.
  try {
    // The record leaves AT and WAIT at -1 and the detail empty.
    records.Write({offered, TFetchOutcome::Fetched, ""});
  } catch (const std::exception& e) {
    // A failed record write is answered rather than raised: the file stays on disk, but without a
    // record it is fetched again.
    return e.what();
  }
  return {};
}

bool KeptWhole(const fs::path& target, const TRemoteFileInfo& file) {
  std::error_code ec;
  const auto size = fs::file_size(target, ec);
  // A negative size means the server gave none, so any local size is accepted.
  return !ec && (file.size < 0 || static_cast<int64_t>(size) == file.size);
}

}  // namespace kestrune
