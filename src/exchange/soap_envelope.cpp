#include "exchange/soap_envelope.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <pugixml.hpp>
#include <vector>

#include "agent/transfer_monitor.hpp"
#include "common/text_utils.hpp"

namespace kestrune::soap {

namespace {

constexpr const char* kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr const char* kSchemaNs = "http://www.w3.org/2001/XMLSchema";
constexpr const char* kInstanceNs = "http://www.w3.org/2001/XMLSchema-instance";

// Bounds of the reader.
//
// Work, counted in bytes: each element visited (a value, a child passed over, a step along a
// reference) kStepCost and its name's bytes, and a byte for each field its name is compared with;
// each attribute looked at kStepCost and its name's bytes, and the value taken from it its bytes;
// each text, array item and record made the bytes it takes; each comparison of ids, as the index
// of references is sorted and searched, kCompareCost and an eighth of the bytes compared.
// An answer may cost kCostPerAnswerByte times its size, and at least kMinBudget: read once each,
// its values cost a few times its size; shared values, reference chains, unknown elements and
// attributes, long names cannot make it cost more.
//
// Memory: the parse takes the answer's text converted to UTF-8 and one of pugixml's records for
// each element, text and attribute, counted on the text before any tree is built; the index of
// references and the values read are counted as they grow. All of it stays within kMaxReadMemory,
// so that an answer at its cap, held by the caller, takes at most 224 MB.
constexpr int kMaxDepth = 64;
constexpr std::size_t kStepCost = 8;
constexpr std::size_t kCompareCost = 2;
constexpr std::size_t kCostPerAnswerByte = 8;
constexpr std::size_t kMinBudget = std::size_t{16} << 20;
constexpr std::size_t kMaxReadMemory = std::size_t{192} << 20;
// pugixml's records of a node and of an attribute on a 64-bit machine.
constexpr std::size_t kXmlNodeBytes = 64;
constexpr std::size_t kXmlAttributeBytes = 40;
// The most a number, a Boolean or a named value is given, blanks included.
constexpr std::size_t kMaxScalarText = 256;
// The job's stop request is looked at, and the job told that the reader is alive, each time this
// much more work was done, and at the latest this long after the previous look (the clock is read
// once every kChargesPerClockRead charges).
constexpr std::size_t kLookEveryWork = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kLookEvery{100};
constexpr unsigned kChargesPerClockRead = 256;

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

std::string_view trimmed(std::string_view s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Text of the answer in an error message.
std::string quoted(std::string_view outside) { return "\"" + ClipText(outside) + "\""; }

std::string megabytes(std::size_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

// What parsing `text` takes at most: its copy in UTF-8 and a record for each element, text, CDATA
// section and attribute. Comments, declarations, processing instructions and end tags make no
// record; text of blanks only makes one only where it may be an element's only child. Where the
// markup cannot be followed as the parser follows it (a document type, whose parts the parser
// skips by rules of its own; UTF-16 or UTF-32, told by the first bytes, where a byte of another
// character may look like a quote), every '<' from there on counts as an element and a text, and
// every '=' as an attribute.
std::size_t parseBytes(std::string_view text) {
  const std::size_t n = text.size();
  const bool wide =
      n >= 2 && (text[0] == '\0' || text[1] == '\0' || static_cast<unsigned char>(text[0]) >= 0xFE);
  std::size_t nodes = 0, attributes = 0, i = 0;
  const auto skipPast = [&](std::string_view end, std::size_t from) {
    const std::size_t at = text.find(end, from);
    i = at == std::string_view::npos ? n : at + end.size();
  };
  const auto countTheRest = [&] {
    const auto rest = text.substr(i);
    nodes += 2 * static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '<')) + 1;
    attributes += static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '='));
    i = n;
  };
  if (wide) countTheRest();
  // Past the bound, the rest need not be counted.
  while (i < n && n + nodes * kXmlNodeBytes + attributes * kXmlAttributeBytes <= kMaxReadMemory) {
    if (text[i] != '<') {
      const std::size_t next = std::min(text.find('<', i), n);
      if (text.find_first_not_of(" \t\r\n", i) < next || text.compare(next, 2, "</") == 0) ++nodes;
      i = next;
      continue;
    }
    const char second = i + 1 < n ? text[i + 1] : '\0';
    if (second == '!' && text.compare(i, 4, "<!--") == 0) {
      skipPast("-->", i + 4);
    } else if (second == '!' && text.compare(i, 9, "<![CDATA[") == 0) {
      ++nodes;
      skipPast("]]>", i + 9);
    } else if (second == '!') {
      countTheRest();
    } else if (second == '?') {
      skipPast("?>", i + 2);
    } else if (second == '/') {
      skipPast(">", i + 2);
    } else {
      ++nodes;
      char quote = 0;
      for (++i; i < n; ++i) {
        const char c = text[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          ++attributes;
        } else if (c == '>') {
          ++i;
          break;
        }
      }
    }
  }
  // The copy in UTF-8: a byte of UTF-8 or Latin-1 gives one or two, a UTF-16 or UTF-32 text
  // takes at most twice its size.
  const std::size_t copy =
      wide ? 2 * n
           : n + static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
               return static_cast<unsigned char>(c) >= 0x80;
             }));
  return copy + nodes * kXmlNodeBytes + attributes * kXmlAttributeBytes;
}

// The node after `n` in document order, below `root`; walked without recursion, as an answer may
// nest deeper than the stack.
pugi::xml_node nextInDocument(pugi::xml_node n, pugi::xml_node root) {
  if (n.first_child()) return n.first_child();
  for (; n && n != root; n = n.parent())
    if (n.next_sibling()) return n.next_sibling();
  return {};
}

class TReader {
 public:
  // `parsed`: the memory the parse of the answer took, below `root`.
  TReader(pugi::xml_node root, std::size_t answerBytes, std::size_t parsed,
          ITransferMonitor* monitor)
      : FRoot(root),
        FBudget(std::max(kMinBudget, answerBytes * kCostPerAnswerByte)),
        FMemory(parsed),
        FMonitor(monitor) {}

  // Reads the record held by `node` or by the multiRef value it points to; refuses a value
  // typed as another record.
  void readTop(pugi::xml_node node, const TType& type, void* record) {
    const TPath root{nullptr, type.name};
    TResolved r(*this, node, root, 0);
    const std::string_view typeName = localName(r.attributes.type);
    if (!typeName.empty() && typeName != type.name)
      throw ESoapError("The answer holds a " + ClipText(typeName) + ", not a " + type.name + ".");
    if (!isNil(r.attributes)) readRecord(r.node, type, record, root, 0);
  }

  // Reads the value of `node` (or of the multiRef value it points to) into the member.
  void readValue(pugi::xml_node node, const TValueOps& ops, void* member, const TPath& path,
                 int depth) {
    TResolved r(*this, node, path, depth);
    readResolved(r.node, isNil(r.attributes), ops, member, path, depth);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // A multiRef value by its id, and whether a reference to it is being followed (the cycle
  // check). The id's text is the document's, which lives as long as the reader.
  struct TTarget {
    std::string_view id;
    pugi::xml_node node;
    // Its place among the targets in the document, which orders equal ids.
    std::uint32_t order = 0;
    bool open = false;
  };

  // The attributes the reader takes from an element; data() is null for one it lacks.
  struct TAttributes {
    std::string_view href, nil, type;
  };

  // Charges work to the budget; looks at the job's stop request now and then.
  void spend(std::size_t cost, const TPath& path) {
    FSpent += cost;
    if (FSpent > FBudget)
      throw ESoapError(path.str() +
                       ": reading the answer costs more than its size allows (shared values, "
                       "reference chains or unknown elements).");
    if (FSpent >= FNextLook ||
        (++FCharges % kChargesPerClockRead == 0 && Clock::now() - FLastLook >= kLookEvery))
      look();
  }

  // Counts memory that the values read or the index take.
  void remember(std::size_t bytes, const TPath& path) {
    FMemory += bytes;
    if (FMemory > kMaxReadMemory)
      throw ESoapError(path.str() + ": reading the answer takes more than " +
                       megabytes(kMaxReadMemory) + " (shared values copied again).");
  }

  // A reader that works on is alive; one whose job was asked to stop ends here.
  void look() {
    FNextLook = FSpent + kLookEveryWork;
    FLastLook = Clock::now();
    if (FMonitor == nullptr) return;
    if (FMonitor->cancelRequested())
      throw ESoapTransportError("Reading the answer stopped: the job was asked to stop.");
    FMonitor->NotifyAlive();
  }

  // One pass over the element's attributes; the first of each name holds.
  TAttributes attributesOf(pugi::xml_node node, const TPath& path) {
    TAttributes found;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      const std::string_view name = a.name();
      spend(kStepCost + name.size(), path);
      const std::string_view local = localName(name);
      std::string_view* slot = name == "href"    ? &found.href
                               : local == "nil"  ? &found.nil
                               : local == "type" ? &found.type
                                                 : nullptr;
      if (slot == nullptr || slot->data() != nullptr) continue;
      *slot = a.value();
      spend(slot->size(), path);
    }
    return found;
  }

  static bool isNil(const TAttributes& a) { return a.nil == "true" || a.nil == "1"; }

  // Compares two ids; each comparison is charged, far less than an element visited.
  int compareIds(std::string_view a, std::string_view b, const TPath& path) {
    spend(kCompareCost + std::min(a.size(), b.size()) / 8, path);
    return a.compare(b);
  }

  // Every element with an id, sorted by it (the first in the document first); built at the first
  // reference.
  void index(const TPath& path) {
    FIndexed = true;
    for (pugi::xml_node n = FRoot; n; n = nextInDocument(n, FRoot)) {
      spend(kStepCost, path);
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        const std::string_view name = a.name();
        spend(kStepCost + name.size(), path);
        if (name != "id") continue;
        const std::string_view id = a.value();
        spend(id.size(), path);
        // The vector's room doubles as it grows.
        remember(2 * sizeof(TTarget), path);
        FIds.push_back(TTarget{id, n, static_cast<std::uint32_t>(FIds.size())});
        break;
      }
    }
    std::sort(FIds.begin(), FIds.end(), [&](const TTarget& a, const TTarget& b) {
      const int c = compareIds(a.id, b.id, path);
      return c != 0 ? c < 0 : a.order < b.order;
    });
  }

  TTarget* target(std::string_view id, const TPath& path) {
    if (!FIndexed) index(path);
    spend(kStepCost + id.size(), path);
    auto it = std::lower_bound(
        FIds.begin(), FIds.end(), id,
        [&](const TTarget& t, std::string_view key) { return compareIds(t.id, key, path) < 0; });
    return it != FIds.end() && it->id == id ? &*it : nullptr;
  }

  // A value's element after following its href, with its attributes; the references stay open
  // (for the cycle check) while the value is read.
  struct TResolved {
    TResolved(TReader& reader, pugi::xml_node n, const TPath& path, int depth)
        : r(reader), node(n) {
      if (depth > kMaxDepth) throw ESoapError(path.str() + ": values nested too deep.");
      r.spend(kStepCost, path);
      // A reference may lead to another reference.
      for (attributes = r.attributesOf(node, path); attributes.href.data() != nullptr;
           attributes = r.attributesOf(node, path)) {
        const std::string_view ref = attributes.href;
        if (ref.empty() || ref[0] != '#')
          throw ESoapError(path.str() + ": reference " + quoted(ref) + " is not local.");
        TTarget* t = r.target(ref.substr(1), path);
        if (t == nullptr)
          throw ESoapError(path.str() + ": reference " + quoted(ref) + " names no value.");
        if (t->open) throw ESoapError(path.str() + ": the references form a cycle.");
        t->open = true;
        opened.push_back(t);
        node = t->node;
        r.spend(kStepCost, path);
      }
    }
    ~TResolved() {
      for (TTarget* t : opened) t->open = false;
    }
    TResolved(const TResolved&) = delete;
    TResolved& operator=(const TResolved&) = delete;

    TReader& r;
    pugi::xml_node node;
    TAttributes attributes;
    // At most one entry per target at a time: within the index's count.
    std::vector<TTarget*> opened;
  };

  void readRecord(pugi::xml_node node, const TType& type, void* record, const TPath& path,
                  int depth) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      const std::string_view name = c.name();
      spend(kStepCost + name.size(), path);
      if (c.type() == pugi::node_element)
        readField(c, localName(name), type, record, path, depth + 1);
    }
  }

  // Finds the field by its local name, in the record's own fields, then in its base's; each
  // field compared is charged.
  void readField(pugi::xml_node c, std::string_view name, const TType& type, void* record,
                 const TPath& path, int depth) {
    spend(type.fields.size(), path);
    for (const TField& f : type.fields)
      if (name == f.name)
        return readValue(c, *f.ops, f.access(record), TPath{&path, f.name}, depth);
    if (type.base) readField(c, name, *type.base, type.toBase(record), path, depth);
  }

  // The value's text and CDATA. A text kept in the record counts against the memory bound; any
  // other is a number, a Boolean or a named value, refused past kMaxScalarText before it is copied.
  // The pieces are counted first and the text made once at its size: grown piece by piece, it
  // would take up to twice its size, and more again to be cut back to it.
  std::string textOf(pugi::xml_node node, const TPath& path, bool kept) {
    const auto isText = [](pugi::xml_node c) {
      return c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata;
    };
    std::size_t size = 0;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      spend(kStepCost, path);
      if (!isText(c)) continue;
      const std::size_t piece = std::strlen(c.value());
      spend(piece, path);
      if (kept)
        remember(piece, path);
      else if (piece > kMaxScalarText - size)
        throw ESoapError(path.str() + ": a text of more than " + std::to_string(kMaxScalarText) +
                         " bytes where a number, a Boolean or a named value belongs.");
      size += piece;
    }
    std::string s;
    s.reserve(size);
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
      if (isText(c)) s += c.value();
    return s;
  }

  void readResolved(pugi::xml_node node, bool nil, const TValueOps& ops, void* member,
                    const TPath& path, int depth) {
    switch (ops.kind) {
      case TKind::Text:
        *static_cast<std::string*>(member) = nil ? std::string() : textOf(node, path, true);
        break;
      case TKind::Double:
        *static_cast<double*>(member) = nil ? 0.0 : parseDouble(textOf(node, path, false), path);
        break;
      case TKind::Int:
        *static_cast<std::int64_t*>(member) = nil ? 0 : parseInt(textOf(node, path, false), path);
        break;
      case TKind::Bool:
        *static_cast<bool*>(member) = !nil && parseBool(textOf(node, path, false), path);
        break;
      case TKind::Enum: {
        if (nil) {
          ops.setOrdinal(member, 0);
          break;
        }
        const TEnumType& e = ops.enumeration();
        const std::string text(trimmed(textOf(node, path, false)));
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
        if (nil) break;
        // Made anew each time the value comes.
        spend(ops.bytes, path);
        readRecord(node, ops.record(), ops.emplace(member), path, depth);
        break;
      case TKind::Array: {
        if (nil) break;
        size_t i = 0;
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
          spend(kStepCost, path);
          if (c.type() != pugi::node_element) continue;
          spend(ops.item->bytes, path);
          // The array's room doubles as it grows.
          remember(2 * ops.item->bytes, path);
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

  const pugi::xml_node FRoot;
  std::vector<TTarget> FIds;
  bool FIndexed = false;
  const std::size_t FBudget;
  std::size_t FSpent = 0;
  std::size_t FMemory;
  std::size_t FNextLook = kLookEveryWork;
  unsigned FCharges = 0;
  Clock::time_point FLastLook = Clock::now();
  ITransferMonitor* FMonitor;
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

void ParseServiceText(std::string_view text, const std::string& where, pugi::xml_document& doc) {
  if (parseBytes(text) > kMaxReadMemory)
    throw ESoapTransportError(where +
                              " holds too many elements and attributes: reading it would "
                              "take more than " +
                              megabytes(kMaxReadMemory) + ".");
  if (!doc.load_buffer(text.data(), text.size())) throw ESoapTransportError(where + " is not XML.");
}

bool ReadResponse(long httpStatus, std::string_view body, std::string_view answerElement,
                  const TType& type, void* record, ITransferMonitor* monitor) {
  const std::string status = "HTTP status " + std::to_string(httpStatus);
  const std::size_t parsing = parseBytes(body);
  if (parsing > kMaxReadMemory) {
    if (httpStatus != 200)
      throw ESoapNotSoap(httpStatus, "The service answered with " + status + ".");
    throw ESoapError("The answer of " + std::to_string(body.size()) +
                     " bytes holds too many elements and attributes: reading it would take more "
                     "than " +
                     megabytes(kMaxReadMemory) + ".");
  }
  // A whole answer that is not SOAP (a page of the web server, a proxy or a firewall) came from
  // a service that was reached: it fails this call, not the calls after it.
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                      pugi::encoding_auto);
  if (!parsed) {
    if (httpStatus != 200)
      throw ESoapNotSoap(httpStatus, "The service answered with " + status + ".");
    throw ESoapNotSoap(httpStatus, std::string("The answer is not XML (") + parsed.description() +
                                       " at offset " + std::to_string(parsed.offset) +
                                       "): " + snippet(body));
  }
  pugi::xml_node env = doc.document_element();
  pugi::xml_node soapBody =
      localName(env.name()) == "Envelope" ? childByLocalName(env, "Body") : pugi::xml_node();
  if (!soapBody) {
    if (httpStatus != 200)
      throw ESoapNotSoap(httpStatus, "The service answered with " + status + ".");
    throw ESoapNotSoap(httpStatus, "The answer is not a SOAP envelope: " + snippet(body));
  }
  if (pugi::xml_node fault = childByLocalName(soapBody, "Fault")) {
    const std::string_view text = childByLocalName(fault, "faultstring").child_value();
    throw ESoapFault(text.empty() ? "The service answered with a fault without message."
                                  : ClipText(text));
  }
  if (httpStatus != 200)
    throw ESoapNotSoap(httpStatus, "The service answered with " + status + ".");
  // The answer element comes first; multiRef values beside it carry an id.
  pugi::xml_node answer;
  for (pugi::xml_node c = soapBody.first_child(); c && !answer; c = c.next_sibling())
    if (c.type() == pugi::node_element && !c.attribute("id")) answer = c;
  if (!answer) return false;
  // An answer of another operation would pass for this one's: its fields missing, others skipped.
  if (localName(answer.name()) != answerElement)
    throw ESoapError("The answer is " + ClipText(localName(answer.name())) + ", not " +
                     std::string(answerElement) + ".");
  pugi::xml_node result;
  for (pugi::xml_node c = answer.first_child(); c && !result; c = c.next_sibling())
    if (c.type() == pugi::node_element) result = c;
  if (!result) return false;
  TReader(env, body.size(), parsing, monitor).readTop(result, type, record);
  return true;
}

}  // namespace kestrune::soap
