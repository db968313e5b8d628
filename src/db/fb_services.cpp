/*
 * Drives the Firebird services manager to shut a database down, bring it back online, or list the
 * files the server has open. A TServiceAttachment attaches with the server's user name and
 * password when constructed and detaches when destroyed, so each public function holds one
 * attachment for its whole job. Run builds an action's parameter block through a caller-supplied
 * filler, starts it and polls until its output runs dry; OpenDatabases decodes a single info
 * reply.
 */
#include "db/fb_services.hpp"

#include <filesystem>
#include <vector>

#include "common/stored_password.hpp"
#include "db/fb_api.hpp"
#include "db/ib_database.hpp"
#include "db/ib_error.hpp"

namespace kestrune {

using namespace Firebird;

namespace {

/// An attachment to the services manager, detached when it goes.
class TServiceAttachment {
 public:
  // The parameter block is disposed on both the failing and the normal path; a failure to attach
  // propagates as EIBError, leaving no object to destroy.
  explicit TServiceAttachment(const TFbServerAdmin& server) {
    fb::TStatus status;
    IXpbBuilder* spb = fb::Call(status, [](ThrowStatusWrapper* st) {
      return fb::Util()->getXpbBuilder(st, IXpbBuilder::SPB_ATTACH, nullptr, 0);
    });
    try {
      fb::Call(status, [&](ThrowStatusWrapper* st) {
        spb->insertString(st, isc_spb_user_name, server.UserName.c_str());
        spb->insertString(st, isc_spb_password, server.Password.c_str());
        spb->insertInt(st, isc_spb_connect_timeout, kConnectTimeoutSec);
        FService = fb::Provider()->attachServiceManager(
            st, server.ServiceManager.c_str(), spb->getBufferLength(st), spb->getBuffer(st));
      });
    } catch (...) {
      spb->dispose();
      throw;
    }
    spb->dispose();
  }
  ~TServiceAttachment() {
    try {
      // A destructor must not throw, so a failed detach falls back to releasing the interface
      // reference.
      fb::Call([&](ThrowStatusWrapper* st) { FService->detach(st); });
    } catch (...) {
      // The server drops the attachment with the connection in any case.
      FService->release();
    }
  }
  TServiceAttachment(const TServiceAttachment&) = delete;
  TServiceAttachment& operator=(const TServiceAttachment&) = delete;

  /// Starts an action built by `fill` and waits until the server has carried it out; a failure
  /// of the action is raised.
  void Run(const std::function<void(IXpbBuilder*, ThrowStatusWrapper*)>& fill) {
    fb::TStatus status;
    IXpbBuilder* spb = fb::Call(status, [](ThrowStatusWrapper* st) {
      return fb::Util()->getXpbBuilder(st, IXpbBuilder::SPB_START, nullptr, 0);
    });
    try {
      fb::Call(status, [&](ThrowStatusWrapper* st) {
        fill(spb, st);
        FService->start(st, spb->getBufferLength(st), spb->getBuffer(st));
      });
    } catch (...) {
      spb->dispose();
      throw;
    }
    spb->dispose();
    // The action runs on the server; its end (or failure) shows when its output runs dry.
    const unsigned char items[] = {isc_info_svc_line};
    std::vector<unsigned char> buffer(1024);
    for (;;) {
      fb::Call(status, [&](ThrowStatusWrapper* st) {
        FService->query(st, 0, nullptr, sizeof(items), items, static_cast<unsigned>(buffer.size()),
                        buffer.data());
      });
      if (buffer[0] != isc_info_svc_line) break;
      // The line length is two little-endian bytes after the tag: bytes 0x10 and 0x01 give 16 +
      // 256 = 272; a zero length means the action has produced all its output.
      const unsigned length = buffer[1] | (buffer[2] << 8);
      if (length == 0) break;
    }
  }

  /// The file names the server has open, as it reports them.
  std::vector<std::string> OpenDatabases() {
    const unsigned char items[] = {isc_info_svc_svr_db_info};
    // The wire protocol carries the length in 16 bits.
    std::vector<unsigned char> buffer(32 * 1024);
    fb::Call([&](ThrowStatusWrapper* st) {
      FService->query(st, 0, nullptr, sizeof(items), items, static_cast<unsigned>(buffer.size()),
                      buffer.data());
    });
    std::vector<std::string> names;
    // A reply that does not start with the requested item yields an empty list.
    if (buffer[0] != isc_info_svc_svr_db_info) return names;
    // Clumplets: counts as 4-byte integers, each database name as a 2-byte length and its text.
    for (std::size_t p = 1; p < buffer.size() && buffer[p] != isc_info_flag_end;) {
      const unsigned char tag = buffer[p++];
      // Attachment and database counts are skipped, not returned: the tag plus 4 bytes.
      if (tag == isc_spb_num_att || tag == isc_spb_num_db) {
        p += 4;
      } else if (tag == isc_spb_dbname && p + 2 <= buffer.size()) {
        // Little-endian length, as in Run: bytes 0x0C and 0x00 give a 12-byte name.
        const std::size_t length = buffer[p] | (buffer[p + 1] << 8);
        p += 2;
        // A name running past the buffer ends parsing with the names gathered so far.
        if (p + length > buffer.size()) break;
        names.emplace_back(reinterpret_cast<const char*>(&buffer[p]), length);
        p += length;
      } else {
        // An unknown tag has no known length, so parsing stops rather than misreading what
        // follows.
        break;
      }
    }
    return names;
  }

 private:
  IService* FService = nullptr;
};

/// One byte-valued item of an action.
void insertByte(IXpbBuilder* spb, ThrowStatusWrapper* st, unsigned char tag, unsigned char value) {
  // Shutdown and online modes are one-byte values, so they go in as a single-byte item rather than
  // through insertInt.
  spb->insertBytes(st, tag, &value, 1);
}

}  // namespace

TFbServerAdmin LocalServerAdmin(const std::string& fbPort) {
  TFbServerAdmin server;
  server.ServiceManager =
      fbPort.empty() ? "127.0.0.1:service_mgr" : "127.0.0.1/" + fbPort + ":service_mgr";
  server.UserName = "SYSDBA";
  server.Password = DefaultDbAdminPassword();
  return server;
}

// Reports every outcome through log and the return value: false when the server cannot be reached
// or the shutdown action fails, true once the server has carried the action out.
bool ShutdownFirebirdDatabase(const TFbServerAdmin& server, const std::string& file,
                              const TFbServicesLog& log, int forceAfterSec) {
  std::unique_ptr<TServiceAttachment> service;
  try {
    log("Activating access to server...");
    service = std::make_unique<TServiceAttachment>(server);
  } catch (const std::exception& e) {
    log(std::string("Cannot access the interbase Server (this can happen if the Server service "
                    "is not running).\r\nDetail: ") +
        e.what() + "\r\n(Resumed to be able to complete the next step (restart of services))");
    return false;
  }
  try {
    log("Access to server activated successfully. Posting Clean Shutdown Request (Force "
        "shutdown in 1 min if not available)...");
    // Full shutdown mode, with forceAfterSec passed as the force-shutdown time.
    service->Run([&](IXpbBuilder* spb, ThrowStatusWrapper* st) {
      spb->insertTag(st, isc_action_svc_properties);
      spb->insertString(st, isc_spb_dbname, file.c_str());
      insertByte(spb, st, isc_spb_prp_shutdown_mode, isc_spb_prp_sm_full);
      spb->insertInt(st, isc_spb_prp_force_shutdown, forceAfterSec);
    });
    log("Clean Database Shutdown successful.");
    return true;
  } catch (const std::exception& e) {
    log(std::string("Cannot shut down the database.\r\nDetail: ") + e.what() + "\r\n");
    return false;
  }
}

// Unlike the shutdown, failures to attach or to switch the mode propagate as EIBError.
void BringFirebirdDatabaseOnline(const TFbServerAdmin& server, const std::string& file) {
  TServiceAttachment service(server);
  service.Run([&](IXpbBuilder* spb, ThrowStatusWrapper* st) {
    spb->insertTag(st, isc_action_svc_properties);
    spb->insertString(st, isc_spb_dbname, file.c_str());
    insertByte(spb, st, isc_spb_prp_online_mode, isc_spb_prp_sm_normal);
  });
}

// Matches either the exact text or the canonical paths, so a relative name or one with ".."
// segments still finds the server's entry; attachment and query failures propagate.
bool IsFirebirdDatabaseOpen(const TFbServerAdmin& server, const std::string& file) {
  std::error_code ec;
  const auto wanted = std::filesystem::weakly_canonical(file, ec);
  TServiceAttachment service(server);
  for (const auto& name : service.OpenDatabases()) {
    std::error_code ec2;
    if (name == file || std::filesystem::weakly_canonical(name, ec2) == wanted) return true;
  }
  return false;
}

}  // namespace kestrune
