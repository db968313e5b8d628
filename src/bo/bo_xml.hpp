// The XML form of business objects, their fields and collections, and the "BOStream" document
// that carries one object with the masters it holds.
//
// Object node (inside the node the caller gives): "TableName", "BOKey", "Fields" with one
// "Field" per initialized field in field order and, when aggregates are included, "Aggregates"
// with one "BO" (attributes ClassName, TableName, BOKey) per master held in memory, holding that
// master's own object node.
// Field node ("Field", attributes FieldName and DataType): children "FieldName", "DataType" (the
// kind's number), "IsNull" and "IsReadOnly" ("Y"/"N") and "Value": the field's text form (blobs
// in hexadecimal), date-times as their day number; written whatever the null flag.
// Stream document: <?xml version="1.0" encoding="ISO-8859-1"?>, root "BOStream" with "Version"
// ("1.1") and one "BO" (attributes as above) holding the object node with aggregates.
#pragma once

#include <pugixml.hpp>
#include <string>

namespace kestrune {

class TBOField;
class TBOMap;
class TBusinessObject;

/// The version of the stream document this code writes and reads.
inline constexpr const char* kBOStreamVersion = "1.1";

/// Writes the object's node into aXMLNode under the read side of gBofSync. An object is written
/// once per call tree: a nested call for an object being written writes nothing, so objects
/// that hold each other end.
void SerializeXML(TBusinessObject& bo, pugi::xml_node aXMLNode, bool IncludeAggregates);
/// Reads the fields of an object node into the object's fields of the same names; nodes of
/// columns the object lacks are skipped and masters are not read back. Nothing for an empty
/// node or an object being written.
void DeserializeXML(TBusinessObject& bo, pugi::xml_node aXMLNode);

/// Writes a field's attributes and children into aXMLNode.
void SerializeXML(TBOField& field, pugi::xml_node aXMLNode);
/// Reads a field node into the field, whose read-only flag is then the node's (also when the
/// read fails). Raises EBOException when the node is of another column or kind.
void DeserializeXML(TBOField& field, pugi::xml_node aXMLNode);

/// One "BO" child per object of the map, in collection order, each with its aggregates.
void SerializeXML(TBOMap& map, pugi::xml_node aXMLNode);

/// The stream document of the object, ISO-8859-1 encoded; characters beyond that set are
/// written as character references so that no text is lost.
std::string SaveToStream(TBusinessObject& bo);
/// Reads a stream document into the object and marks its database status unknown; nothing for
/// an empty text. Raises EBOException for a document of another version or one that is not
/// well-formed.
void LoadFromStream(TBusinessObject& bo, const std::string& aXmlStream);

}  // namespace kestrune
