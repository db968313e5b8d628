#include "exchange/soap_envelope.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <pugixml.hpp>
#include <unordered_map>
#include <vector>

#include "agent/transfer_monitor.hpp"
#include "common/text_utils.hpp"

namespace kestrune::soap {

namespace {

constexpr const char* kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr const char* kSchemaNs = "http://www.w3.org/2001/XMLSchema";
constexpr const char* kInstanceNs = "http://www.w3.org/2001/XMLSchema-instance";

// Bounds of the reader. Values nest at most kMaxDepth deep. Reading costs work, counted in bytes:
// each element visited (a value, a child passed over, a step along a reference) kStepCost, each
// text and each array item the bytes it takes; an answer may cost kCostPerAnswerByte times its
// size, and at least kMinBudget. Read once each, an answer's values cost a few times its size;
// shared values, reference chains and unknown elements cannot make it cost more.
constexpr int kMaxDepth = 64;
constexpr std::size_t kStepCost = 8;
constexpr std::size_t kCostPerAnswerByte = 8;
constexpr std::size_t kMinBudget = std::size_t{16} << 20;
// The job's stop request is looked at each time this much more work was done.
constexpr std::size_t kStopCheckEvery = std::size_t{1} << 20;

// Where a value is, kept as a chain on the stack and spelled out only for an error message.
struct TPath {
  const TPath* parent = nullptr;
  const char* name = nullptr;  // a field, or nullptr for an array item
  size_t index = 0;

  std::string str() const {
    std::string s = parent ? parent->str() : std::string();
    if (name) return s + (parent ? "." : "") + name;
    return s + "[" + std::to_string(index) + "]";
  }
};

std::string formatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string formatInt(std::int64_t v, const TPath& path) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw ESoapError(path.str() + ": " + std::to_string(v) + " does not fit a 32-bit integer.");
  return std::to_string(v);
}

// Keeps a CR as a character reference: XML readers turn a raw CR (and CR LF) into LF.
class TCrEscapingWriter : public pugi::xml_writer {
 public:
  std::string out;
  void write(const void* data, size_t size) override {
    const char* p = static_cast<const char*>(data);
    for (size_t i = 0; i < size; ++i) {
      if (p[i] == '\r')
        out += "&#13;";
      else
        out += p[i];
    }
  }
};

class TWriter {
 public:
  // The operation's namespace becomes NS1.
  TWriter(const TServiceNamespaces& ns, pugi::xml_node operation) : FNs(ns), FOperation(operation) {
    qualified(ns.operationNs.c_str(), "");
  }

  int replaced = 0;

  void writeRecord(pugi::xml_node node, const TType& type, void* record, const TPath& path) {
    node.append_attribute("xsi:type") = qualified(type.ns, type.name).c_str();
    writeFields(node, type, record, path);
  }

  // Inherited fields first.
  void writeFields(pugi::xml_node node, const TType& type, void* record, const TPath& path) {
    if (type.base) writeFields(node, *type.base, type.toBase(record), path);
    for (const TField& f : type.fields)
      writeValue(node, f.name, *f.ops, f.access(record), TPath{&path, f.name});
  }

  void writeValue(pugi::xml_node parent, const char* name, const TValueOps& ops, void* member,
                  const TPath& path) {
    pugi::xml_node node = parent.append_child(name);
    switch (ops.kind) {
      case TKind::Text:
        node.append_attribute("xsi:type") = "xsd:string";
        node.text() = XmlSafeText(*static_cast<const std::string*>(member), replaced).c_str();
        break;
      case TKind::Double:
        node.append_attribute("xsi:type") = "xsd:double";
        node.text() = formatDouble(*static_cast<const double*>(member)).c_str();
        break;
      case TKind::Int:
        node.append_attribute("xsi:type") = "xsd:int";
        node.text() = formatInt(*static_cast<const std::int64_t*>(member), path).c_str();
        break;
      case TKind::Bool:
        node.append_attribute("xsi:type") = "xsd:boolean";
        node.text() = *static_cast<const bool*>(member) ? "true" : "false";
        break;
      case TKind::Enum: {
        const TEnumType& e = ops.enumeration();
        const int ordinal = ops.getOrdinal(member);
        if (ordinal < 0 || static_cast<size_t>(ordinal) >= e.values.size())
          throw ESoapError(path.str() + ": " + std::to_string(ordinal) + " is no value of " +
                           e.name + ".");
        node.append_attribute("xsi:type") = qualified(e.ns, e.name).c_str();
        node.text() = e.values[ordinal];
        break;
      }
      case TKind::Record:
        writeRecord(node, ops.record(), member, path);
        break;
      case TKind::OptionalRecord:
        if (void* present = ops.present(member)) {
          writeRecord(node, ops.record(), present, path);
        } else {
          const TType& type = ops.record();
          node.append_attribute("xsi:type") = qualified(type.ns, type.name).c_str();
          node.append_attribute("xsi:nil") = "true";
        }
        break;
      case TKind::Array: {
        const size_t n = ops.size(member);
        const TValueOps& item = *ops.item;
        const std::string itemType = item.kind == TKind::Text
                                         ? "xsd:string"
                                         : qualified(item.record().ns, item.record().name);
        node.append_attribute("xsi:type") = "SOAP-ENC:Array";
        node.append_attribute("SOAP-ENC:arrayType") =
            (itemType + "[" + std::to_string(n) + "]").c_str();
        for (size_t i = 0; i < n; ++i)
          writeValue(node, "item", item, ops.at(member, i), TPath{&path, nullptr, i});
        break;
      }
    }
  }

 private:
  // "prefix:name", declaring the prefix on the operation element when first used.
  std::string qualified(const char* ns, const char* name) {
    const std::string uri = ns ? ns : FNs.typeNs;
    auto it = FPrefixes.find(uri);
    if (it == FPrefixes.end()) {
      const std::string prefix = "NS" + std::to_string(FPrefixes.size() + 1);
      FOperation.append_attribute(("xmlns:" + prefix).c_str()) = uri.c_str();
      it = FPrefixes.emplace(uri, prefix).first;
    }
    return it->second + ":" + name;
  }

  const TServiceNamespaces& FNs;
  pugi::xml_node FOperation;
  std::map<std::string, std::string> FPrefixes;
};

// --- reading ---

std::string_view localName(std::string_view n) {
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node childByLocalName(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  return {};
}

pugi::xml_attribute attributeByLocalName(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    if (localName(a.name()) == name) return a;
  return {};
}

std::string_view trimmed(std::string_view s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

class TReader {
 public:
  // Every element with an id, the targets of href.
  TReader(const pugi::xml_document& doc, std::size_t answerBytes, const ITransferMonitor* monitor)
      : FBudget(std::max(kMinBudget, answerBytes * kCostPerAnswerByte)), FMonitor(monitor) {
    std::vector<pugi::xml_node> pending{doc.document_element()};
    while (!pending.empty()) {
      pugi::xml_node n = pending.back();
      pending.pop_back();
      if (pugi::xml_attribute id = n.attribute("id")) FIds.emplace(id.value(), TTarget{n});
      for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) pending.push_back(c);
    }
  }

  // Reads the record held by `node` or by the multiRef value it points to; refuses a value
  // typed as another record.
  void readTop(pugi::xml_node node, const TType& type, void* record) {
    const TPath root{nullptr, type.name};
    TResolved r(*this, node, root, 0);
    const std::string_view typeName = attributeByLocalName(r.node, "type").value();
    if (!typeName.empty() && localName(typeName) != type.name)
      throw ESoapError("The answer holds a " + std::string(localName(typeName)) + ", not a " +
                       type.name + ".");
    if (!isNil(r.node)) readRecord(r.node, type, record, root, 0);
  }

  // Reads the value of `node` (or of the multiRef value it points to) into the member.
  void readValue(pugi::xml_node node, const TValueOps& ops, void* member, const TPath& path,
                 int depth) {
    TResolved r(*this, node, path, depth);
    readResolved(r.node, ops, member, path, depth);
  }

 private:
  // A multiRef value, and whether a reference to it is being followed (the cycle check).
  struct TTarget {
    pugi::xml_node node;
    bool open = false;
  };

  // Charges work to the budget; looks at the job's stop request now and then.
  void spend(std::size_t cost, const TPath& path) {
    FSpent += cost;
    if (FSpent > FBudget)
      throw ESoapError(path.str() +
                       ": reading the answer costs more than its size allows (shared values, "
                       "reference chains or unknown elements).");
    if (FSpent < FNextStopCheck) return;
    FNextStopCheck = FSpent + kStopCheckEvery;
    if (FMonitor && FMonitor->cancelRequested())
      throw ESoapTransportError("Reading the answer stopped: the job was asked to stop.");
  }

  // A value's element after following its href; the references stay open (for the cycle check)
  // while the value is read.
  struct TResolved {
    TResolved(TReader& reader, pugi::xml_node n, const TPath& path, int depth)
        : r(reader), node(n) {
      if (depth > kMaxDepth) throw ESoapError(path.str() + ": values nested too deep.");
      r.spend(kStepCost, path);
      // A reference may lead to another reference.
      for (pugi::xml_attribute href; (href = node.attribute("href"));) {
        const std::string_view ref = href.value();
        r.spend(kStepCost + ref.size(), path);
        if (ref.empty() || ref[0] != '#')
          throw ESoapError(path.str() + ": reference \"" + std::string(ref) + "\" is not local.");
        auto it = r.FIds.find(ref.substr(1));
        if (it == r.FIds.end())
          throw ESoapError(path.str() + ": reference \"" + std::string(ref) + "\" names no value.");
        if (it->second.open) throw ESoapError(path.str() + ": the references form a cycle.");
        it->second.open = true;
        opened.push_back(&it->second);
        node = it->second.node;
      }
    }
    ~TResolved() {
      for (TTarget* t : opened) t->open = false;
    }
    TResolved(const TResolved&) = delete;
    TResolved& operator=(const TResolved&) = delete;

    TReader& r;
    pugi::xml_node node;
    std::vector<TTarget*> opened;
  };

  void readRecord(pugi::xml_node node, const TType& type, void* record, const TPath& path,
                  int depth) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      spend(kStepCost, path);
      if (c.type() == pugi::node_element) readField(c, type, record, path, depth + 1);
    }
  }

  // Finds the field by its local name, in the record's own fields, then in its base's.
  void readField(pugi::xml_node c, const TType& type, void* record, const TPath& path, int depth) {
    const std::string_view name = localName(c.name());
    for (const TField& f : type.fields)
      if (name == f.name)
        return readValue(c, *f.ops, f.access(record), TPath{&path, f.name}, depth);
    if (type.base) readField(c, *type.base, type.toBase(record), path, depth);
  }

  static bool isNil(pugi::xml_node node) {
    const std::string_view v = attributeByLocalName(node, "nil").value();
    return v == "true" || v == "1";
  }

  std::string textOf(pugi::xml_node node, const TPath& path) {
    std::string s;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      spend(kStepCost, path);
      if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) continue;
      const std::string_view piece = c.value();
      spend(piece.size(), path);
      s += piece;
    }
    return s;
  }

  void readResolved(pugi::xml_node node, const TValueOps& ops, void* member, const TPath& path,
                    int depth) {
    const bool nil = isNil(node);
    switch (ops.kind) {
      case TKind::Text:
        *static_cast<std::string*>(member) = nil ? std::string() : textOf(node, path);
        break;
      case TKind::Double:
        *static_cast<double*>(member) = nil ? 0.0 : parseDouble(textOf(node, path), path);
        break;
      case TKind::Int:
        *static_cast<std::int64_t*>(member) = nil ? 0 : parseInt(textOf(node, path), path);
        break;
      case TKind::Bool:
        *static_cast<bool*>(member) = !nil && parseBool(textOf(node, path), path);
        break;
      case TKind::Enum: {
        if (nil) {
          ops.setOrdinal(member, 0);
          break;
        }
        const TEnumType& e = ops.enumeration();
        const std::string text(trimmed(textOf(node, path)));
        size_t i = 0;
        while (i < e.values.size() && text != e.values[i]) ++i;
        if (i == e.values.size())
          throw ESoapError(path.str() + ": \"" + text + "\" is no value of " + e.name + ".");
        ops.setOrdinal(member, static_cast<int>(i));
        break;
      }
      case TKind::Record:
        // A nil record (a null nint, say) keeps its default.
        if (!nil) readRecord(node, ops.record(), member, path, depth);
        break;
      case TKind::OptionalRecord:
        if (!nil) readRecord(node, ops.record(), ops.emplace(member), path, depth);
        break;
      case TKind::Array: {
        if (nil) break;
        size_t i = 0;
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
          spend(kStepCost, path);
          if (c.type() != pugi::node_element) continue;
          spend(ops.item->bytes, path);
          readValue(c, *ops.item, ops.append(member), TPath{&path, nullptr, i++}, depth + 1);
        }
        break;
      }
    }
  }

  static double parseDouble(const std::string& raw, const TPath& path) {
    std::string_view s = trimmed(raw);
    if (s == "INF") return std::numeric_limits<double>::infinity();
    if (s == "-INF") return -std::numeric_limits<double>::infinity();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    double v = 0;
    const bool digitFirst = !s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) ||
                                           s[0] == '.' || s[0] == '-');
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (!digitFirst || r.ec != std::errc() || r.ptr != s.data() + s.size())
      throw ESoapError(path.str() + ": \"" + raw + "\" is not a number.");
    return v;
  }

  static std::int64_t parseInt(const std::string& raw, const TPath& path) {
    std::string_view s = trimmed(raw);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() ||
        v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
      throw ESoapError(path.str() + ": \"" + raw + "\" is not a 32-bit integer.");
    return v;
  }

  static bool parseBool(const std::string& raw, const TPath& path) {
    const std::string_view s = trimmed(raw);
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0") return false;
    throw ESoapError(path.str() + ": \"" + raw + "\" is not a Boolean.");
  }

  // Keyed by the ids' texts, which the document holds while the reader lives.
  std::unordered_map<std::string_view, TTarget> FIds;
  const std::size_t FBudget;
  std::size_t FSpent = 0;
  std::size_t FNextStopCheck = kStopCheckEvery;
  const ITransferMonitor* FMonitor;
};

std::string snippet(std::string_view body) {
  std::string s(body.substr(0, 200));
  int ignored = 0;
  return XmlSafeText(s, ignored);
}

}  // namespace

std::string XmlSafeText(std::string_view text, int& replaced) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : Utf8Decode(text)) {
    const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                         (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
    if (!allowed) ++replaced;
    AppendUtf8(out, allowed ? c : U'\uFFFD');
  }
  return out;
}

TRequestEnvelope WriteRequest(const TServiceNamespaces& ns, const std::string& operation,
                              const std::string& parameter, const TType& type, const void* record) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node env = doc.append_child("SOAP-ENV:Envelope");
  env.append_attribute("xmlns:SOAP-ENV") = kEnvelopeNs;
  env.append_attribute("xmlns:xsd") = kSchemaNs;
  env.append_attribute("xmlns:xsi") = kInstanceNs;
  env.append_attribute("xmlns:SOAP-ENC") = kEncodingNs;
  pugi::xml_node body = env.append_child("SOAP-ENV:Body");
  body.append_attribute("SOAP-ENV:encodingStyle") = kEncodingNs;
  // The operation's own prefix is NS1, declared first.
  pugi::xml_node op = body.append_child(("NS1:" + operation).c_str());
  TWriter writer(ns, op);
  // The writer reads the record only; the descriptors' accessors are shared with the reader.
  writer.writeRecord(op.append_child(parameter.c_str()), type, const_cast<void*>(record),
                     TPath{nullptr, type.name});
  TCrEscapingWriter out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return {std::move(out.out), writer.replaced};
}

bool ReadResponse(long httpStatus, std::string_view body, std::string_view answerElement,
                  const TType& type, void* record, const ITransferMonitor* monitor) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                      pugi::encoding_auto);
  const std::string status = "HTTP status " + std::to_string(httpStatus);
  if (!parsed) {
    if (httpStatus != 200)
      throw ESoapHttpStatus(httpStatus, "The service answered with " + status + ".");
    throw ESoapTransportError(std::string("The answer is not XML (") + parsed.description() +
                              " at offset " + std::to_string(parsed.offset) +
                              "): " + snippet(body));
  }
  pugi::xml_node env = doc.document_element();
  pugi::xml_node soapBody =
      localName(env.name()) == "Envelope" ? childByLocalName(env, "Body") : pugi::xml_node();
  if (!soapBody) {
    if (httpStatus != 200)
      throw ESoapHttpStatus(httpStatus, "The service answered with " + status + ".");
    throw ESoapTransportError("The answer is not a SOAP envelope: " + snippet(body));
  }
  if (pugi::xml_node fault = childByLocalName(soapBody, "Fault")) {
    const std::string text = childByLocalName(fault, "faultstring").child_value();
    throw ESoapFault(text.empty() ? "The service answered with a fault without message." : text);
  }
  if (httpStatus != 200)
    throw ESoapHttpStatus(httpStatus, "The service answered with " + status + ".");
  // The answer element comes first; multiRef values beside it carry an id.
  pugi::xml_node answer;
  for (pugi::xml_node c = soapBody.first_child(); c && !answer; c = c.next_sibling())
    if (c.type() == pugi::node_element && !c.attribute("id")) answer = c;
  if (!answer) return false;
  // An answer of another operation would pass for this one's: its fields missing, others skipped.
  if (localName(answer.name()) != answerElement)
    throw ESoapError("The answer is " + std::string(localName(answer.name())) + ", not " +
                     std::string(answerElement) + ".");
  pugi::xml_node result;
  for (pugi::xml_node c = answer.first_child(); c && !result; c = c.next_sibling())
    if (c.type() == pugi::node_element) result = c;
  if (!result) return false;
  TReader(doc, body.size(), monitor).readTop(result, type, record);
  return true;
}

}  // namespace kestrune::soap
