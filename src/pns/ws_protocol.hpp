// The REST sub-protocol of the push link: what travels in a binary frame, its heads, batches and
// the compression and encryption transforms.
//
// Payload of a frame of opcode 2, before compression and encryption:
//   head           the head text's bytes ("r00000a"/"request", "a00000a"/"answer", "frames")
//   0x01           separator
//   values         each a VarUInt32 length and its UTF-8 bytes
//                  request: method ("" for POST), URL, headers, no-answer flag ("1"/"0")
//                  answer:  status (decimal), headers
//   content type   VarUInt32 length and bytes; "" for JSON or no content
//   content        all remaining bytes
// VarUInt32: 7 bits a byte, least significant group first, high bit set on every byte but the last.
// A batch payload is "frames", 0x01, VarUInt32 (count - 1), then each payload as length and bytes;
// it goes through the transforms once as a whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pns/aes_protocol.hpp"
#include "pns/ws_frame.hpp"

namespace kestrune {

/// A failure of the link's framing, transforms or upgrade.
class EWebSockets : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// True when `text` begins with `prefix`, in any letter case.
bool StartsTextNoCase(std::string_view text, std::string_view prefix);

/// What the link logs in full (none by default).
enum TWebSocketLogDetail : unsigned {
  logHeartbeat = 1,
  logTextFrameContent = 2,
  logBinaryFrameContent = 4,
};

/// The settings of a link's frame process and client, with the defaults the link keeps.
struct TWebSocketProcessSettings {
  /// Idle milliseconds after which a ping is sent; 0: never.
  int HeartbeatDelay = 0;
  /// Longest wait between two passes of the frame loop, milliseconds.
  int LoopDelay = 500;
  /// Idle milliseconds before queued frames are sent.
  int SendDelay = 10;
  /// Failed pings after which the connection is closed; 0: never.
  int DisconnectAfterInvalidHeartbeatCount = 5;
  /// Milliseconds; kept for the server's side, the client never reads it.
  int CallbackAcquireTimeOutMS = 5000;
  /// Longest wait for an answer, milliseconds.
  int CallbackAnswerTimeOutMS = 30000;
  /// Called at the start and the end of the frame loop, when set.
  std::function<void()> OnClientConnected, OnClientDisconnected;
  /// Re-upgrade automatically when the connection is reopened.
  bool ClientAutoUpgrade = true;
  /// Ask the server to move callbacks from the previous connection (the link does not).
  bool ClientRestoreCallbacks = false;
  /// A set of TWebSocketLogDetail.
  unsigned LogDetails = 0;
  /// Salt and iterations of the key derivation, the cipher (AES in counter mode, the one the
  /// link speaks) and the AES key size.
  std::string AesSalt = "4B93D1F0-7A5E-42C8-B61D-09E3F7A2C5D8";
  int AesRounds = 1024;
  std::string AesCipher = "TAesCtr";
  int AesBits = 128;

  /// Logs everything.
  void SetFullLog() { LogDetails = logHeartbeat | logTextFrameContent | logBinaryFrameContent; }
};

/// Options of the binary sub-protocol; the link sets pboSynLzCompress.
enum TWebSocketProtocolBinaryOption : unsigned {
  pboSynLzCompress = 1,
  pboNoLocalHostCompress = 2,
  pboNoLocalHostEncrypt = 4,
};

/// What is known of a request by the connection it came over (a set of these bits).
enum THttpServerRequestFlag : unsigned { hsrSecured = 1, hsrWebsockets = 2 };

/// Appends `v` as a VarUInt32.
void AppendVarUInt32(std::string& out, uint32_t v);
/// Reads a VarUInt32 at `pos`; false when the bytes end first or it runs past 5 bytes.
bool ReadVarUInt32(std::string_view in, size_t& pos, uint32_t& v);

/// The parts of a frame payload.
struct TFrameData {
  std::string head;
  std::vector<std::string> values;
  std::string contentType;
  std::string content;
};

/// A payload laid out as above.
std::string FramePayload(std::string_view head, const std::vector<std::string_view>& values,
                         std::string_view contentType, std::string_view content);
/// Reads a frame for an expected head: opcode 2, the payload starts with `expectedHead` and is at
/// least 6 bytes longer; the actual head runs to the first 0x01 from the end of the expected one
/// (so "r" matches "request" and "r00000a"); then `valueCount` values, the content type, the
/// content. False when anything is missing, the frame left as it was; else the content is moved
/// out of the payload, which is left empty (a frame of up to 16 MB is not held twice).
bool ReadFrameData(TWebSocketFrame& frame, std::string_view expectedHead, size_t valueCount,
                   TFrameData& data);

/// A REST call as a frame carries it.
struct TRestRequest {
  std::string method = "POST";
  std::string url;
  std::string headers;
  std::string contentType;
  std::string content;
  bool noAnswer = false;
};

/// A REST answer as a frame carries it.
struct TRestAnswer {
  int status = 404;
  std::string headers;
  std::string contentType;
  std::string content;
};

/// The binary REST sub-protocol of one connection: "synopsebin" (numbered heads) or
/// "synopsebinary" (fixed heads), with its compression and AES encryption.
class TWebSocketProtocolBinary {
 public:
  static constexpr std::string_view kNameNumbered = "synopsebin";
  static constexpr std::string_view kNameFixed = "synopsebinary";

  /// Derives the AES key from `keyText`. Raises EWebSockets for an empty key text (the link never
  /// sends unencrypted frames), for a text that would select a key exchange (".private" at its
  /// end, "a=" at its start), which this link does not speak, and for settings naming another
  /// cipher or key size.
  TWebSocketProtocolBinary(std::string uri, std::string_view keyText,
                           const TWebSocketProcessSettings& settings, unsigned options);

  /// A protocol without compression or encryption, for links whose payloads are not REST frames.
  static std::unique_ptr<TWebSocketProtocolBinary> CreatePlain(std::string uri);

  /// False for a plain protocol: its frames are not REST frames.
  bool IsRest() const { return FRest; }
  /// "synopsebin" when created; after the upgrade the name the peer accepted.
  const std::string& Name() const { return FName; }
  /// The REST root of the upgrade.
  const std::string& Uri() const { return FUri; }
  /// Takes the sub-protocol the peer accepted; false for a name this protocol does not speak.
  bool SetSubProtocol(std::string_view name);
  /// True under "synopsebin".
  bool Sequencing() const { return FSequencing; }
  bool Encrypted() const { return FAes != nullptr; }
  /// hsrWebsockets, and hsrSecured when the frames are encrypted.
  unsigned ConnectionFlags() const { return hsrWebsockets | (FAes ? hsrSecured : 0u); }
  /// The peer's address from the upgrade; a local peer gets the local-host options.
  void SetRemote(std::string address, bool localPeer);
  const std::string& RemoteAddress() const { return FRemoteAddress; }

  /// The request frame of a call, and the head its answer must carry.
  TWebSocketFrame RequestToFrame(const TRestRequest& request, std::string& answerHead);
  /// Reads a request frame (head beginning "r"), moving its content out (ReadFrameData); `head`
  /// gets its head. False when unreadable.
  static bool FrameToRequest(TWebSocketFrame& frame, TRestRequest& request, std::string& head);
  /// The answer frame to a request that carried `requestHead`.
  static TWebSocketFrame AnswerToFrame(std::string_view requestHead, int status,
                                       std::string_view headers, std::string_view contentType,
                                       std::string_view content);
  /// Reads an answer frame carrying `head`, moving its content out (ReadFrameData); false
  /// (status 404) when it does not match.
  static bool FrameToAnswer(TWebSocketFrame& frame, std::string_view head, TRestAnswer& answer);

  /// Most frames one batch may carry.
  static constexpr uint32_t kMaxBatchFrames = 65536;
  /// One frame carrying several frames of opcode 2; raises EWebSockets for another opcode.
  static TWebSocketFrame BatchFrames(const std::vector<TWebSocketFrame>& frames);
  /// What became of a received frame offered as a batch.
  enum class TBatchRead { NotBatch, Read, Refused };
  /// Hands the frames of a batch to `each` one at a time, in order, with their index and count;
  /// `each` returning false ends the walk. A batch that cannot be read, or that announces more
  /// frames than kMaxBatchFrames or than its bytes can hold, is refused whole before any frame
  /// is handed on.
  static TBatchRead ReadBatch(
      const TWebSocketFrame& frame,
      const std::function<bool(TWebSocketFrame& part, size_t index, size_t count)>& each);

  virtual ~TWebSocketProtocolBinary() = default;

  /// Compresses and encrypts a binary frame's payload before it is written (virtual so that a
  /// test server can send damaged frames).
  virtual void BeforeSendFrame(TWebSocketFrame& frame) const;
  /// Decrypts and decompresses a received binary frame's payload; a decryption failure raises
  /// EWebSockets, an envelope that fails its checks or announces more than kMaxFramePayload
  /// leaves an empty payload.
  void AfterGetFrame(TWebSocketFrame& frame) const;

 protected:
  TWebSocketProtocolBinary(std::string uri, unsigned options);

 private:
  std::string FName{kNameNumbered};
  std::string FUri;
  unsigned FOptions = 0;
  bool FSequencing = true;
  bool FRest = true;
  std::unique_ptr<TProtocolAes> FAes;
  std::string FRemoteAddress;
  bool FLocalPeer = false;
  std::atomic<uint32_t> FSequence{0};
};

}  // namespace kestrune
