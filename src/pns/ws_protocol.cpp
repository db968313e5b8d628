/*
 * Turns REST requests and answers into binary frame payloads and back, packs several frames into
 * one batch frame, and transforms payloads on their way to and from the wire. A payload is a head,
 * a 0x01 byte, varint-prefixed values, a varint-prefixed content type, then the raw content to the
 * end. With the numbered sub-protocol each request head carries a sequence number that its answer
 * head repeats, so one link can have several calls waiting. BeforeSendFrame compresses and then
 * encrypts, and AfterGetFrame undoes both in reverse order, under the same option and local-peer
 * tests.
 */
#include "pns/ws_protocol.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "common/text_utils.hpp"
#include "pns/synlz.hpp"

namespace kestrune {
namespace {

constexpr std::string_view kBatchHead = "frames";

bool EndsTextNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && SameText(text.substr(text.size() - suffix.size()), suffix);
}

// Leading bytes of formats that gain nothing from another compression.
bool IsContentCompressed(std::string_view content) {
  // Compared as prefixes; content shorter than a marker gives a shorter substr, which never equals
  // it.
  static constexpr std::array<std::string_view, 4> magics = {
      std::string_view("\x1F\x8B", 2), std::string_view("PK\x03\x04", 4),
      std::string_view("\x89PNG", 4), std::string_view("\xFF\xD8\xFF", 3)};
  for (auto m : magics)
    if (content.substr(0, m.size()) == m) return true;
  return false;
}

// The content type a frame carries: empty for JSON or no content.
std::string_view WireContentType(std::string_view contentType, std::string_view content) {
  // An empty content type goes out for JSON, and also for any empty content; FrameToRequest and
  // FrameToAnswer turn an empty type with content back into application/json.
  if (content.empty() || SameText(contentType, "application/json")) return {};
  return contentType;
}

bool ReadValue(std::string_view in, size_t& pos, std::string& value) {
  uint32_t len;
  // ReadVarUInt32 succeeding leaves pos at most in.size(), so the subtraction cannot wrap; a
  // length running past the end fails instead of reading short.
  if (!ReadVarUInt32(in, pos, len) || len > in.size() - pos) return false;
  value.assign(in.substr(pos, len));
  pos += len;
  return true;
}

}  // namespace

bool StartsTextNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// Seven bits per byte, lowest first, high bit set while more follow: 300 is written as 0xAC 0x02.
void AppendVarUInt32(std::string& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool ReadVarUInt32(std::string_view in, size_t& pos, uint32_t& v) {
  v = 0;
  // At most five bytes (shifts 0 to 28); a fifth byte still marked as continuing, or input running
  // out, fails.
  for (int shift = 0; shift <= 28; shift += 7) {
    if (pos >= in.size()) return false;
    auto b = static_cast<uint8_t>(in[pos++]);
    v |= static_cast<uint32_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The content has no length prefix because it runs to the end of the payload; ReadFrameData relies
// on this.
std::string FramePayload(std::string_view head, const std::vector<std::string_view>& values,
                         std::string_view contentType, std::string_view content) {
  std::string out(head);
  out.push_back('\x01');
  for (auto v : values) {
    AppendVarUInt32(out, static_cast<uint32_t>(v.size()));
    out.append(v);
  }
  AppendVarUInt32(out, static_cast<uint32_t>(contentType.size()));
  out.append(contentType);
  out.append(content);
  return out;
}

bool ReadFrameData(TWebSocketFrame& frame, std::string_view expectedHead, size_t valueCount,
                   TFrameData& data) {
  std::string_view p = frame.payload;
  if (frame.opcode != TWebSocketFrameOpCode::focBinary || p.size() < expectedHead.size() + 6 ||
      p.substr(0, expectedHead.size()) != expectedHead)
    return false;
  // The head runs to the first 0x01 after the expected prefix, so "r" accepts both "r000001" and
  // "request".
  size_t sep = p.find('\x01', expectedHead.size());
  if (sep == std::string_view::npos) return false;
  data.head.assign(p.substr(0, sep));
  size_t pos = sep + 1;
  data.values.assign(valueCount, {});
  for (auto& v : data.values)
    if (!ReadValue(p, pos, v)) return false;
  if (!ReadValue(p, pos, data.contentType)) return false;
  // The content takes over the payload's buffer and drops the prefix in place; the frame is left
  // empty, so a frame that was read cannot be read twice. On failure the frame is untouched.
  data.content = std::move(frame.payload);
  data.content.erase(0, pos);
  frame.payload.clear();
  return true;
}

TWebSocketProtocolBinary::TWebSocketProtocolBinary(std::string uri, unsigned options)
    : FUri(std::move(uri)), FOptions(options) {}

TWebSocketProtocolBinary::TWebSocketProtocolBinary(std::string uri, std::string_view keyText,
                                                   const TWebSocketProcessSettings& settings,
                                                   unsigned options)
    : TWebSocketProtocolBinary(std::move(uri), options) {
  // Each refusal throws before anything is derived, so no object exists with a partial cipher.
  if (keyText.empty())
    throw EWebSockets(
        "TWebSocketProtocolBinary.Create: no key text; the link never sends unencrypted frames");
  if (EndsTextNoCase(keyText, ".private") || StartsTextNoCase(keyText, "a="))
    throw EWebSockets("TWebSocketProtocolBinary.Create: key exchange is not supported");
  if (settings.AesCipher != "TAesCtr")
    throw EWebSockets(fmt::format("TWebSocketProtocolBinary.Create: AesCipher={} unsupported",
                                  settings.AesCipher));
  if (settings.AesBits != 128)
    throw EWebSockets(
        fmt::format("TWebSocketProtocolBinary.Create: AesBits={} unsupported", settings.AesBits));
  auto key = DeriveAesKey(keyText, settings.AesSalt, settings.AesRounds);
  FAes = std::make_unique<TProtocolAes>(key.data());
}

// Options 0 means BeforeSendFrame and AfterGetFrame neither compress nor encrypt.
std::unique_ptr<TWebSocketProtocolBinary> TWebSocketProtocolBinary::CreatePlain(std::string uri) {
  std::unique_ptr<TWebSocketProtocolBinary> plain(new TWebSocketProtocolBinary(std::move(uri), 0));
  plain->FRest = false;
  return plain;
}

bool TWebSocketProtocolBinary::SetSubProtocol(std::string_view name) {
  // The match ignores case, but FName stores the constant's spelling; an unknown name returns
  // false and changes nothing.
  if (SameText(name, kNameNumbered)) {
    FSequencing = true;
  } else if (SameText(name, kNameFixed)) {
    FSequencing = false;
  } else {
    return false;
  }
  FName = FSequencing ? kNameNumbered : kNameFixed;
  return true;
}

void TWebSocketProtocolBinary::SetRemote(std::string address, bool localPeer) {
  FRemoteAddress = std::move(address);
  FLocalPeer = localPeer;
}

TWebSocketFrame TWebSocketProtocolBinary::RequestToFrame(const TRestRequest& request,
                                                         std::string& answerHead) {
  std::string head;
  if (FSequencing) {
    // The counter is kept to 24 bits, six hex digits: the first call turns FSequence 0 into
    // "r000001", awaiting "a000001"; after 0xFFFFFF the heads start again from "r000000".
    head = fmt::format("r{:06x}", (++FSequence) & 0xFFFFFF);
    answerHead = "a" + head.substr(1);
  } else {
    head = "request";
    answerHead = "answer";
  }
  // POST is sent as an empty method and restored by FrameToRequest, saving bytes on the most
  // common call.
  std::string_view method =
      SameText(request.method, "POST") ? std::string_view() : std::string_view(request.method);
  TWebSocketFrame frame;
  // Text types are never marked, even when their bytes start like a marker; the mark makes
  // BeforeSendFrame skip compressing.
  frame.alreadyCompressed =
      !StartsTextNoCase(request.contentType, "TEXT/") && IsContentCompressed(request.content);
  frame.payload =
      FramePayload(head, {method, request.url, request.headers, request.noAnswer ? "1" : "0"},
                   WireContentType(request.contentType, request.content), request.content);
  return frame;
}

bool TWebSocketProtocolBinary::FrameToRequest(TWebSocketFrame& frame, TRestRequest& request,
                                              std::string& head) {
  TFrameData data;
  if (!ReadFrameData(frame, "r", 4, data)) return false;
  head = data.head;
  request.method = data.values[0].empty() ? "POST" : data.values[0];
  request.url = data.values[1];
  request.headers = data.values[2];
  request.noAnswer = data.values[3] == "1";
  request.contentType =
      data.contentType.empty() && !data.content.empty() ? "application/json" : data.contentType;
  request.content = std::move(data.content);
  return true;
}

TWebSocketFrame TWebSocketProtocolBinary::AnswerToFrame(std::string_view requestHead, int status,
                                                        std::string_view headers,
                                                        std::string_view contentType,
                                                        std::string_view content) {
  // "request" has 'q' as its third character, so it is answered with "answer"; a numbered head
  // keeps its digits: "r00002a" gives "a00002a". Hex digits are never 'q'.
  std::string head = requestHead.size() >= 3 && (requestHead[2] | 0x20) == 'q'
                         ? std::string("answer")
                         : "a" + std::string(requestHead.substr(requestHead.empty() ? 0 : 1));
  std::string statusText = std::to_string(status);
  TWebSocketFrame frame;
  frame.payload =
      FramePayload(head, {statusText, headers}, WireContentType(contentType, content), content);
  return frame;
}

bool TWebSocketProtocolBinary::FrameToAnswer(TWebSocketFrame& frame, std::string_view head,
                                             TRestAnswer& answer) {
  TFrameData data;
  // Set first so a frame that is not the awaited answer leaves 404 in the answer.
  answer.status = 404;
  if (!ReadFrameData(frame, head, 2, data)) return false;
  const std::string& s = data.values[0];
  int status = 0;
  // At most nine digits cannot overflow stoi; an empty or non-numeric status becomes 0.
  bool digits = !s.empty() && s.size() <= 9;
  for (char c : s) digits = digits && c >= '0' && c <= '9';
  if (digits) status = std::stoi(s);
  answer.status = status;
  answer.headers = std::move(data.values[1]);
  answer.contentType =
      data.contentType.empty() && !data.content.empty() ? "application/json" : data.contentType;
  answer.content = std::move(data.content);
  return true;
}

TWebSocketFrame TWebSocketProtocolBinary::BatchFrames(const std::vector<TWebSocketFrame>& frames) {
  std::string payload(kBatchHead);
  payload.push_back('\x01');
  // The count is written as size minus one, matching ReadBatch's last + 1.
  AppendVarUInt32(payload, static_cast<uint32_t>(frames.size() - 1));
  for (size_t i = 0; i < frames.size(); ++i) {
    // Only binary frames can be batched; the index and opcode name are in the text.
    if (frames[i].opcode != TWebSocketFrameOpCode::focBinary)
      throw EWebSockets(fmt::format("TWebSocketProtocolBinary.SendFrames[{}]: Unexpected opcode={}",
                                    i, OpCodeName(frames[i].opcode)));
    AppendVarUInt32(payload, static_cast<uint32_t>(frames[i].payload.size()));
    payload += frames[i].payload;
  }
  TWebSocketFrame frame;
  frame.payload = std::move(payload);
  return frame;
}

TWebSocketProtocolBinary::TBatchRead TWebSocketProtocolBinary::ReadBatch(
    const TWebSocketFrame& frame,
    const std::function<bool(TWebSocketFrame& part, size_t index, size_t count)>& each) {
  // NotBatch lets the caller handle the frame as a single one; Refused marks a batch head with a
  // malformed body.
  std::string_view p = frame.payload;
  if (frame.opcode != TWebSocketFrameOpCode::focBinary ||
      p.substr(0, kBatchHead.size()) != kBatchHead)
    return TBatchRead::NotBatch;
  size_t pos = kBatchHead.size();
  uint32_t last;
  if (pos >= p.size() || p[pos++] != '\x01' || !ReadVarUInt32(p, pos, last))
    return TBatchRead::Refused;
  // Every frame takes one byte at least: a count beyond the bytes left is a lie.
  const size_t count = size_t{last} + 1;
  // kMaxBatchFrames bounds the number of callbacks whatever the payload claims.
  if (count > kMaxBatchFrames || count > p.size() - pos) return TBatchRead::Refused;
  // The lengths are walked first, so a batch cut short hands nothing on.
  size_t end = pos;
  for (size_t i = 0; i < count; ++i) {
    uint32_t len;
    if (!ReadVarUInt32(p, end, len) || len > p.size() - end) return TBatchRead::Refused;
    end += len;
  }
  // Every length was checked above, so ReadValue cannot fail here; `each` returning false stops
  // handing on the remaining parts.
  for (size_t i = 0; i < count; ++i) {
    TWebSocketFrame part;
    ReadValue(p, pos, part.payload);
    if (!each(part, i, count)) break;
  }
  return TBatchRead::Read;
}

void TWebSocketProtocolBinary::BeforeSendFrame(TWebSocketFrame& frame) const {
  if (frame.opcode != TWebSocketFrameOpCode::focBinary || frame.payload.empty()) return;
  // Already compressed content, or a local peer with pboNoLocalHostCompress, passes SIZE_MAX as
  // the trigger instead of kSynLZLinkTrigger; the payload still goes through Compress either way.
  if (FOptions & pboSynLzCompress) {
    bool store = frame.alreadyCompressed || (FLocalPeer && (FOptions & pboNoLocalHostCompress));
    frame.payload = AlgoSynLZ().Compress(frame.payload, store ? SIZE_MAX : kSynLZLinkTrigger);
  }
  // Encryption comes after compression, since encrypted bytes would not compress.
  if (FAes && !(FLocalPeer && (FOptions & pboNoLocalHostEncrypt)))
    frame.payload = FAes->Encrypt(frame.payload);
}

// Control frames and empty payloads pass through unchanged, as in BeforeSendFrame.
void TWebSocketProtocolBinary::AfterGetFrame(TWebSocketFrame& frame) const {
  if (frame.opcode != TWebSocketFrameOpCode::focBinary || frame.payload.empty()) return;
  if (FAes && !(FLocalPeer && (FOptions & pboNoLocalHostEncrypt))) {
    std::string plain;
    TProtocolResult r = FAes->Decrypt(frame.payload, plain);
    // A payload that fails to decrypt raises an exception naming the result instead of handing on
    // garbage.
    if (r != TProtocolResult::sprSuccess)
      throw EWebSockets(fmt::format("TWebSocketProtocolBinary.AfterGetFrame: encryption error {}",
                                    ProtocolResultName(r)));
    frame.payload = std::move(plain);
  }
  // Reading the announced size first keeps a large claimed output from being allocated; a payload
  // over kMaxFramePayload arrives empty rather than raising.
  if (!(FOptions & pboSynLzCompress)) return;
  // A few MB on the wire may announce 256 MB: checked before anything is allocated for it.
  if (AlgoSynLZ().UncompressedSize(frame.payload) > kMaxFramePayload)
    frame.payload.clear();
  else
    frame.payload = AlgoSynLZ().Decompress(frame.payload);
}

}  // namespace kestrune
