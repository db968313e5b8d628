/*
 * Converts business objects, their fields and maps to and from XML nodes with pugixml, and wraps
 * one object in a versioned stream document. Writing an object lists its initialized fields and,
 * when asked, the masters already in the repository, recursing into each. A thread-local set of
 * objects being written stops that recursion when objects refer to each other. Reading back
 * restores only fields, matched by name and checked for name and kind. LoadFromStream first checks
 * the document's version and afterwards marks the object's database status unknown.
 */
#include "bo/bo_xml.hpp"

#include <set>
#include <sstream>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "bo/class_registry.hpp"
#include "common/sync_objects.hpp"
#include "common/utils.hpp"
#include "db/bof_sync.hpp"

namespace kestrune {

namespace {

/// The objects being written on this thread, outermost first.
thread_local std::set<const TBusinessObject*> tInSerialization;

// Adds the object to the thread's set for the guard's lifetime. The destructor removes it even
// when writing throws, and copying is deleted so each entry is erased exactly once.
class TSerializationGuard {
 public:
  explicit TSerializationGuard(const TBusinessObject& bo) : FBO(bo) {
    tInSerialization.insert(&bo);
  }
  ~TSerializationGuard() { tInSerialization.erase(&FBO); }
  TSerializationGuard(const TSerializationGuard&) = delete;
  TSerializationGuard& operator=(const TSerializationGuard&) = delete;

 private:
  const TBusinessObject& FBO;
};

bool InSerialization(const TBusinessObject& bo) { return tInSerialization.count(&bo) != 0; }

void AddTextChild(pugi::xml_node parent, const char* name, const std::string& text) {
  parent.append_child(name).text().set(text.c_str());
}

std::string ChildText(pugi::xml_node parent, const char* name, const std::string& def = "") {
  const pugi::xml_node child = parent.child(name);
  // A missing child gives def; a child that exists but has no text gives an empty string.
  return child ? child.text().get() : def;
}

/// A "BO" child naming the object by its attributes, for the object's node to go in.
pugi::xml_node AddBONode(pugi::xml_node parent, TBusinessObject& bo) {
  pugi::xml_node node = parent.append_child("BO");
  node.append_attribute("ClassName").set_value(bo.ClassInfo().ClassName().c_str());
  node.append_attribute("TableName").set_value(bo.tableName().c_str());
  node.append_attribute("BOKey").set_value(bo.BOKeyText().c_str());
  return node;
}

/// The master of a relation that is in memory: found in the repository by the key its detail
/// fields give, without reading anything. None when a detail field is uninitialized or null.
TBusinessObject* MasterInMemory(TBusinessObject& bo, const TAggregatedBOInfo& relation) {
  // The master class is looked up by the name "TBO" followed by the referenced table name; no such
  // class means no master.
  const TBOClassInfo* masterClass = FindBOClassByName("TBO" + relation.ReferencedTableName());
  if (masterClass == nullptr) return nullptr;
  TPrimaryKey key = masterClass->PKStructure;
  const std::vector<std::string> columns = SplitByDelimiters(relation.DetailFieldsCSV(), ",");
  // Detail columns pair with key parts by position, so fewer columns than key parts cannot form a
  // key.
  if (columns.size() < PKCount(key)) return nullptr;
  for (std::size_t i = 0; i < PKCount(key); ++i) {
    // FieldByName raises EBONotFound when the object lacks a listed detail column.
    TBOField& field = bo.FieldByName(Trim(columns[i]));
    if (!field.isInitialized() || field.isNull()) return nullptr;
    key.values[i] = PKValueText(key.fieldtypes[i], field.GetAsVariant());
  }
  // The BOKey is built with the detail object's alias, and the repository is only searched.
  return gBORepository.FindBO(masterClass->tableName(),
                              getBOKeyFromPK(masterClass->tableName(), key, bo.BOAlias()));
}

std::string ValueText(TBOField& field) {
  if (auto* dateTime = dynamic_cast<TBODateTimeField*>(&field)) {
    // Date-times are written as the number FloatToStr gives for the TDateTime value; SetValueText
    // reads that number back with FlexStrToFloat.
    return FloatToStr(dateTime->AsDateTime().Value);
  }
  return field.AsString();
}

void SetValueText(TBOField& field, const std::string& text) {
  if (auto* dateTime = dynamic_cast<TBODateTimeField*>(&field)) {
    dateTime->SetAsDateTime(TDateTime(FlexStrToFloat(text)));
  } else {
    field.SetAsString(text);
  }
}

/// The UTF-8 text in ISO-8859-1, characters beyond it as character references.
std::string ToLatin1(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (const char32_t ch : Utf8Decode(utf8)) {
    if (ch <= 0xFF) {
      out += static_cast<char>(ch);
    } else {
      // A character above 0xFF, such as U+20AC, is written as "&#8364;". Characters up to 0xFF,
      // such as U+00E9, become one byte.
      out += "&#" + std::to_string(static_cast<std::uint32_t>(ch)) + ";";
    }
  }
  return out;
}

}  // namespace

void SerializeXML(TBusinessObject& bo, pugi::xml_node aXMLNode, bool IncludeAggregates) {
  TSyncReadGuard guard(bo.BofSync(), bo.UseBofSync());
  // The check runs after taking the guard. A nested call for an object already being written
  // returns without writing, which ends cycles between masters and details.
  if (InSerialization(bo)) return;
  // The guard lives until the function returns, covering the recursion into masters below.
  TSerializationGuard serializing(bo);
  AddTextChild(aXMLNode, "TableName", bo.tableName());
  AddTextChild(aXMLNode, "BOKey", bo.BOKeyText());
  pugi::xml_node fields = aXMLNode.append_child("Fields");
  for (const auto& field : bo.Fields()) {
    // Uninitialized fields are not written, so reading the node back leaves them as they are.
    if (field->isInitialized()) SerializeXML(*field, fields.append_child("Field"));
  }
  if (!IncludeAggregates) return;
  pugi::xml_node aggregates = aXMLNode.append_child("Aggregates");
  for (const auto& relation : bo.ClassInfo().AggregatedBoInfos) {
    // Only masters already in memory are written; nothing is read from the database to find them.
    if (TBusinessObject* master = MasterInMemory(bo, *relation)) {
      SerializeXML(*master, AddBONode(aggregates, *master), true);
    }
  }
}

void DeserializeXML(TBusinessObject& bo, pugi::xml_node aXMLNode) {
  // Reading into an object being written on this thread is skipped, so its fields do not change
  // while they are being written.
  if (!aXMLNode || InSerialization(bo)) return;
  for (pugi::xml_node node : aXMLNode.child("Fields").children()) {
    // Field nodes whose name the object does not know are skipped.
    if (TBOField* field = bo.FindField(ChildText(node, "FieldName"))) DeserializeXML(*field, node);
  }
}

void SerializeXML(TBOField& field, pugi::xml_node aXMLNode) {
  const std::string name = field.FieldName();
  // The kind is written as its integer, which the reader compares as text.
  const std::string kind = std::to_string(static_cast<int>(field.DataType()));
  aXMLNode.append_attribute("FieldName").set_value(name.c_str());
  aXMLNode.append_attribute("DataType").set_value(kind.c_str());
  AddTextChild(aXMLNode, "FieldName", name);
  AddTextChild(aXMLNode, "DataType", kind);
  AddTextChild(aXMLNode, "IsNull", BoolToYN(field.isNull()));
  AddTextChild(aXMLNode, "IsReadOnly", BoolToYN(field.isReadOnly()));
  // The value is written even for a null field; the reader ignores it when IsNull is "Y".
  AddTextChild(aXMLNode, "Value", ValueText(field));
}

void DeserializeXML(TBOField& field, pugi::xml_node aXMLNode) {
  // The node's read-only flag is saved first, and the field is made writable so that Clear or a
  // value assignment can go through.
  const bool readOnly = YNToBool(ChildText(aXMLNode, "IsReadOnly"));
  field.SetIsReadOnly(false);
  try {
    const std::string nodeName = ChildText(aXMLNode, "FieldName");
    if (nodeName != field.FieldName()) {
      throw EBOException("Field deserialization error: Cannot deserialize field : " + nodeName +
                             " into " + field.FieldName() + ".",
                         field.BO() ? field.BO()->AsBusinessObject() : nullptr, &field);
    }
    if (ChildText(aXMLNode, "DataType") != std::to_string(static_cast<int>(field.DataType()))) {
      throw EBOException(
          "Field deserialization error: DataType mismatch. (Field:" + field.FieldName() + ").",
          field.BO() ? field.BO()->AsBusinessObject() : nullptr, &field);
    }
    // The null flag takes precedence over any Value text.
    if (YNToBool(ChildText(aXMLNode, "IsNull"))) {
      field.Clear();
    } else {
      SetValueText(field, ChildText(aXMLNode, "Value"));
    }
  } catch (...) {
    // The node's flag is restored before the exception propagates, so the field ends with it on
    // both paths.
    field.SetIsReadOnly(readOnly);
    throw;
  }
  field.SetIsReadOnly(readOnly);
}

void SerializeXML(TBOMap& map, pugi::xml_node aXMLNode) {
  // The map takes gBofSync directly, and each object then also takes its own guard inside
  // SerializeXML.
  TSyncReadGuard guard(gBofSync, map.UseBofSync());
  for (std::size_t i = 0; i < map.count(); ++i) {
    TBusinessObject& bo = *map.getItem(i);
    SerializeXML(bo, AddBONode(aXMLNode, bo), true);
  }
}

std::string SaveToStream(TBusinessObject& bo) {
  pugi::xml_document doc;
  pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version").set_value("1.0");
  declaration.append_attribute("encoding").set_value("ISO-8859-1");
  pugi::xml_node root = doc.append_child("BOStream");
  AddTextChild(root, "Version", kBOStreamVersion);
  SerializeXML(bo, AddBONode(root, bo), true);
  std::ostringstream out;
  // pugixml writes UTF-8; ToLatin1 then converts the text so its bytes match the ISO-8859-1
  // declaration.
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return ToLatin1(out.str());
}

void LoadFromStream(TBusinessObject& bo, const std::string& aXmlStream) {
  // An empty text leaves the object untouched, database status included.
  if (aXmlStream.empty()) return;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(aXmlStream.data(), aXmlStream.size(), pugi::parse_default);
  if (!parsed) {
    throw EBOException(std::string("The stream document cannot be read: ") + parsed.description(),
                       &bo);
  }
  const pugi::xml_node root = doc.child("BOStream");
  const std::string version = ChildText(root, "Version");
  // A missing root or Version child gives an empty version, which also raises here.
  if (version != kBOStreamVersion) {
    throw EBOException(
        "This record was created using an incompatible version (" + version +
            ") of the stream format.  Unfortunately it cannot be reloaded into the " +
            kBOStreamVersion + " stream decoder.",
        &bo);
  }
  // Only the first BO child is read, and masters nested in its Aggregates are not restored.
  DeserializeXML(bo, root.child("BO"));
  // The fields now come from text, not from the database, so the row's presence there is unknown.
  bo.SetDBStatus(dsUnknown);
}

}  // namespace kestrune
