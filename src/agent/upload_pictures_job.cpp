/*
 * Reads the FTP credentials from the form and loads the reference database's picture rows through
 * ReadPRDatabaseInfo. It then opens its own connection, registered as BO_PR, so that each sent
 * picture's cleared TOSEND mark can be written back. Each marked row must name a plain file of the
 * acquisition folder that is a regular file and not a link; refusals and failed uploads are logged
 * and skipped.
 */
#include "agent/upload_pictures_job.hpp"

#include <algorithm>
#include <filesystem>

#include "agent/main_form.hpp"
#include "agent/pr_database_info.hpp"
#include "db/bo_connection_scope.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_database.hpp"
#include "db/local_database.hpp"
#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPRAlias = "BO_PR";

}  // namespace

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         std::none_of(name.begin(), name.end(), [](char c) {
           // Control bytes, below 32 and 127, are refused as well, so "a\nb" is not a plain name.
           return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32 || c == 127;
         });
}

void TUploadPicturesJobThread::Execute() {
  RequestJob(Job(), 30);
  std::string user, password;
  bool passive = false;
  Form().mainThread().invokeSync([&] {
    user = Form().picturesFtpUser;
    password = Form().picturesFtpPwd;
    passive = Form().picturesFtpPassive;
  });
  // Without a user nothing is read or sent; the job ends after this line.
  if (user.empty()) {
    Log("FTP user for pictures upload not determined. Make sure PR Database Job has been run and "
        "that this parameter is defined in configurator.");
    return;
  }
  ValidateRequiredParam("FB_SERVER_SVC");
  ValidateRequiredParam("POSPR_LOCAL_DB_FOLDER");

  TPRDatabaseArgs args = PRDatabaseArgsOf(*this);
  TPRCarriedRows rows;
  TPRDatabaseInfo info;
  ReadPRDatabaseInfo(Form().serviceControl(), this, this, kNoNode, args, TPRInfoMode::SaveLocalRows,
                     &rows, info);
  // With no picture rows, no connection is opened.
  if (rows.pictures.count() == 0) return;

  const std::string connection = GetLocalConnectionString(args.fbPort, args.databaseFile);
  std::unique_ptr<TIBDatabase> db = CreateLocalConnection(args.fbPort, args.databaseFile);
  Log("Connecting to " + connection + "...");
  try {
    db->Open();
  } catch (const std::exception& e) {
    // The error keeps the driver's text and adds the hint that PRConnectionHint derives from it.
    throw std::runtime_error("Could not connect to " + connection + ". \r\n" + e.what() + "\r\n" +
                             PRConnectionHint(e.what()));
  }
  Log("Connected to " + connection + " successfully.");
  // The registration object lives until Execute ends, which spans every WriteToDB below.
  TBOConnectionScope registration(kPRAlias, *db);

  const std::string folder = Form().params().getImageAcquisitionFolder();
  for (size_t i = 0; i < rows.pictures.count(); ++i) {
    auto& picture = static_cast<TBasePICTURE&>(*rows.pictures.getItem(i));
    // Rows that are not marked "Y", or that name no host, are skipped without a line.
    if (picture.TOSEND_Field().AsString() != "Y" || picture.HOST_Field().AsString().empty())
      continue;
    const std::string name = picture.FILENAMEONLY_Field().AsString();
    const std::string file = folder + name;
    if (!IsPlainFileName(name)) {
      Log("Picture " + picture.PICTUREID_Field().AsString() +
              " names no plain file of the acquisition folder: \"" + name + "\". Not sent.",
          kNoNode, TLogType::ltError);
      continue;
    }
    std::error_code ec;
    // symlink_status does not follow a link, so a link shows as a link; when the status cannot be
    // read, the regular-file check below refuses the row.
    const fs::file_status status = fs::symlink_status(file, ec);
    if (fs::is_symlink(status)) {
      Log("Picture " + picture.PICTUREID_Field().AsString() +
              " is a link, not a file of the acquisition folder: \"" + name + "\". Not sent.",
          kNoNode, TLogType::ltError);
      continue;
    }
    if (!fs::is_regular_file(status)) {
      Log("Picture " + picture.PICTUREID_Field().AsString() +
              " marked for sending could not be found at expected location:\r\n" + file,
          kNoNode, TLogType::ltError);
      continue;
    }
    const std::string host = picture.HOST_Field().AsString();
    const std::string ftpFolder = picture.FOLDER_Field().AsString();
    const TLogNode node = Log("Uploading picture " + name + " to " + host + " " + ftpFolder);
    // A picture that fails keeps its mark for the next run; the next picture follows.
    try {
      // A stop request leaves this picture and the rest marked for the next run.
      if (!UploadFileToFtpSite(file, host, user, password, ftpFolder, passive, node)) break;
      // The mark is cleared and written back only after the upload answered true, so a failed
      // upload keeps it.
      picture.TOSEND_Field().Clear();
      picture.WriteToDB(boukUnknown, true, true, false, true);
    } catch (const std::exception& e) {
      Log("Picture " + picture.PICTUREID_Field().AsString() + " could not be sent: " + e.what(),
          node, TLogType::ltError);
    }
  }
  RequestJob(Job(), 30);
}

}  // namespace kestrune
