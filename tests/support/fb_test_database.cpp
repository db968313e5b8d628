#include "support/fb_test_database.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <span>
#include <system_error>

#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "support/generated_scripts.hpp"
#include "support/test_env.hpp"

namespace kestrune::test {

namespace {

namespace fs = std::filesystem;

void login(TIBDatabase& db) {
  db.UserName = RequireEnv("ISC_USER");
  db.Password = RequireEnv("ISC_PASSWORD");
}

std::string connectionText(const std::string& file) {
  return RequireEnv("KESTRUNE_FB_HOST") + "/" + RequireEnv("KESTRUNE_FB_PORT") + ":" + file;
}

/// The generated scripts whose tables are built once, in a template database.
constexpr std::array<const char*, 2> kTemplateScripts{"pr.sql", "pw.sql"};

const std::vector<std::string>& templateStatements(std::size_t script) {
  static const std::array<std::vector<std::string>, 2> statements{
      ScriptStatements(kTemplateScripts[0]), ScriptStatements(kTemplateScripts[1])};
  return statements[script];
}

/// An flock on `file` (created when missing), held while the object lives.
class TFileLock {
 public:
  TFileLock(const fs::path& file, int operation)
      : FFd(open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666)) {
    if (FFd >= 0 && flock(FFd, operation) == 0) return;
    const int err = errno;
    if (FFd >= 0) close(FFd);
    throw std::system_error(err, std::generic_category(), "locking " + file.string());
  }
  ~TFileLock() { close(FFd); }
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

 private:
  int FFd;
};

/// Copies the closed template `from` to `to`, owned like it: the server's account must write it.
void copyAs(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to);
  struct stat st {};
  if (stat(from.c_str(), &st) != 0 || (geteuid() == 0 && chown(to.c_str(), st.st_uid, st.st_gid)))
    throw std::system_error(errno, std::generic_category(), "owning " + to.string());
}

/// Builds `statements` into `file`: in a file of this process first, which takes the final name
/// only once closed and on disk (the test server runs without fsync), so a build cut half way, or
/// a machine's crash, leaves nothing a test copies. What an older script or a cut build left
/// under the script's name goes first.
void buildTemplate(const fs::path& folder, const std::string& stem, const fs::path& file,
                   std::span<const std::string> statements) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(stem + "-")) fs::remove(entry.path(), ec);
  const fs::path part = folder / (stem + "-building-" + std::to_string(getpid()) + ".fdb");
  TIBDatabase db;
  db.DatabaseName = connectionText(part.string());
  login(db);
  db.CreateDatabase();
  ExecEach(db, statements);
  db.Close();
  const int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC);
  const int err = fd < 0 || fsync(fd) != 0 ? errno : 0;
  if (fd >= 0) close(fd);
  if (err != 0) throw std::system_error(err, std::generic_category(), "syncing " + part.string());
  fs::rename(part, file);
}

/// Copies the template of a generated script to `target`, building it on first need. Its name
/// carries a hash of the statements, so a changed script never meets an older template. Builders
/// hold the folder's lock alone, copiers share it.
void copyTemplate(const std::string& script, const std::vector<std::string>& statements,
                  const fs::path& target) {
  const fs::path folder = fs::path(RequireEnv("KESTRUNE_FB_SCRATCH")) / "templates";
  fs::create_directories(folder);
  // Open to the server's account, which creates the templates, and sticky as the scratch folder
  // is: no other account replaces a template. Where this process may not set it (not the owner),
  // the server runs as the same account.
  std::error_code ec;
  fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit, ec);
  std::string text;
  for (const auto& s : statements) text += s + '\n';
  const std::string stem = fs::path(script).stem().string();
  const fs::path file =
      folder / (stem + "-" + std::to_string(std::hash<std::string>{}(text)) + ".fdb");
  const fs::path lockFile = folder / "lock";
  {
    TFileLock shared(lockFile, LOCK_SH);
    if (fs::exists(file)) return copyAs(file, target);
  }
  TFileLock exclusive(lockFile, LOCK_EX);
  if (!fs::exists(file)) buildTemplate(folder, stem, file, statements);
  copyAs(file, target);
}

}  // namespace

void ExecEach(TIBDatabase& db, std::span<const std::string> statements) {
  TIBTransaction& t = db.AddTransaction();
  t.Params = {"write", "read_committed", "rec_version", "nowait"};
  for (const auto& text : statements) {
    t.StartTransaction();
    TIBSQL sql(db, &t);
    sql.SetSQL(text);
    sql.ExecQuery();
    t.Commit();
  }
  db.FreeTransaction(t);
}

std::filesystem::path NewScratchFolder(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const std::filesystem::path folder =
      std::filesystem::path(RequireEnv("KESTRUNE_FB_SCRATCH")) /
      (prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter));
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  return folder;
}

TFbTestDatabase::TFbTestDatabase(const std::string& name, const std::string& folder) {
  static std::atomic<int> counter{0};
  FFile = folder.empty() ? RequireEnv("KESTRUNE_FB_SCRATCH") + "/" + name + "_" +
                               std::to_string(getpid()) + "_" + std::to_string(++counter) + ".fdb"
                         : folder + "/" + name + ".fdb";
  FOwner.DatabaseName = connectionText(FFile);
  login(FOwner);
  FOwner.CreateDatabase();
}

TFbTestDatabase::~TFbTestDatabase() {
  try {
    if (!FOwner.Connected()) FOwner.Open();
    FOwner.DropDatabase();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "dropping " << FOwner.DatabaseName << ": " << e.what();
  }
}

std::unique_ptr<TIBDatabase> TFbTestDatabase::Connect() const {
  FUntouched = false;
  auto db = std::make_unique<TIBDatabase>();
  db->DatabaseName = FOwner.DatabaseName;
  login(*db);
  db->Open();
  return db;
}

std::size_t TFbTestDatabase::startFromTemplate(const std::vector<std::string>& statements) {
  for (std::size_t i = 0; i < kTemplateScripts.size(); ++i) {
    const auto& script = templateStatements(i);
    if (script.empty() || statements.size() < script.size() ||
        !std::equal(script.begin(), script.end(), statements.begin()))
      continue;
    FOwner.DropDatabase();
    copyTemplate(kTemplateScripts[i], script, FFile);
    FOwner.Open();
    return script.size();
  }
  return 0;
}

void TFbTestDatabase::Exec(const std::vector<std::string>& statements) {
  const std::size_t done = FUntouched ? startFromTemplate(statements) : 0;
  FUntouched = false;
  if (!FOwner.Connected()) FOwner.Open();
  ExecEach(FOwner, std::span(statements).subspan(done));
}

std::vector<std::string> TFbTestDatabase::Rows(const std::string& query) const {
  auto db = Connect();
  TIBTransaction& trx = db->AddTransaction();
  trx.Params = {"read", "read_committed", "rec_version"};
  trx.StartTransaction();
  std::vector<std::string> rows;
  {
    TIBSQL sql(*db, &trx);
    sql.SetSQL(query);
    for (sql.ExecQuery(); !sql.Eof(); sql.Next())
      rows.push_back(sql.Field(0).IsNull() ? "<null>" : sql.Field(0).AsString());
  }
  trx.Commit();
  return rows;
}

}  // namespace kestrune::test
