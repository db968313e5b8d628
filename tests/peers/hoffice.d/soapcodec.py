"""Checks and reads a request envelope by the fake's own contract, and writes answers.

A request is read with Python's XML parser: envelope and encoding namespaces, operation and
parameter names, every xsi:type resolved through the prefixes in scope, fields in contract order,
arrayType counts and the lexical form of every value. The first departure raises Violation."""

import re
from xml.dom import minidom, Node
from xml.parsers.expat import ExpatError

import contract

ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
ENC_NS = "http://schemas.xmlsoap.org/soap/encoding/"
XSD_NS = "http://www.w3.org/2001/XMLSchema"
XSI_NS = "http://www.w3.org/2001/XMLSchema-instance"

SCALARS = {"text": "string", "double": "double", "int": "int", "bool": "boolean"}
INT_RE = re.compile(r"-?[0-9]+\Z")
DOUBLE_RE = re.compile(r"-?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][-+]?[0-9]+)?\Z")


class Violation(Exception):
    pass


class Field:
    def __init__(self, name, kind, ref=None):
        self.name, self.kind, self.ref = name, kind, ref  # kind: scalar name, record, array, enum


class Service:
    """One service's types (fields flattened, inherited ones first) and operations."""

    def __init__(self, name, op_ns, types_ns, types, bases, enums, operations):
        self.name, self.op_ns, self.types_ns = name, op_ns, types_ns
        self.enums = enums
        self.own = {}
        for tname, text in types.items():
            self.own[tname] = [self._field(part.strip()) for part in text.split(";") if part.strip()]
        self.types = {t: self._flatten(t, bases) for t in self.own}
        self.operations = operations  # op -> (parameter, request, response)

    def _field(self, part):
        name, kind = part.split(" ", 1)
        if kind in SCALARS:
            return Field(name, kind)
        if kind == "nint":
            return Field(name, "record", "TNullableInteger")
        if kind.startswith("ArrayOf"):
            return Field(name, "array", kind[len("ArrayOf"):])
        if kind.startswith("array of "):
            item = kind[len("array of "):]
            return Field(name, "array", item)
        if kind in self.enums:
            return Field(name, "enum", kind)
        return Field(name, "record", kind)

    def _flatten(self, tname, bases):
        base = bases.get(tname)
        return (self._flatten(base, bases) if base else []) + self.own[tname]


def _interim():
    ops = {op: (contract.INTERIM_PARAMETER, req, resp)
           for op, (req, resp) in contract.INTERIM_OPERATIONS.items()}
    return Service("interim", contract.INTERIM_NS, contract.INTERIM_NS, contract.INTERIM_TYPES,
                   {}, {}, ops)


def _hoapi():
    types = {t: own for t, (base, own) in contract.HOAPI_TYPES.items()}
    bases = {t: base for t, (base, own) in contract.HOAPI_TYPES.items() if base}
    return Service("hoapi", contract.HOAPI_INTERFACE_NS, contract.HOAPI_TYPES_NS, types, bases,
                   contract.HOAPI_ENUMS, contract.HOAPI_OPERATIONS)


INTERIM = _interim()
HOAPI = _hoapi()


# --- reading requests ---

def _elements(node):
    return [c for c in node.childNodes if c.nodeType == Node.ELEMENT_NODE]


def _text(node):
    return "".join(c.data for c in node.childNodes
                   if c.nodeType in (Node.TEXT_NODE, Node.CDATA_SECTION_NODE))


def _resolve_prefix(node, prefix, path):
    n = node
    while n is not None and n.nodeType == Node.ELEMENT_NODE:
        attr = "xmlns:" + prefix if prefix else "xmlns"
        if n.hasAttribute(attr):
            return n.getAttribute(attr)
        n = n.parentNode
    raise Violation("%s: prefix %r is not declared" % (path, prefix))


def _qname(node, value, path):
    if ":" not in value:
        raise Violation("%s: %r has no prefix" % (path, value))
    prefix, local = value.split(":", 1)
    return _resolve_prefix(node, prefix, path), local


def _xsi_type(node, path):
    if not node.hasAttributeNS(XSI_NS, "type"):
        raise Violation("%s: no xsi:type" % path)
    return _qname(node, node.getAttributeNS(XSI_NS, "type"), path)


def _nil(node):
    return node.getAttributeNS(XSI_NS, "nil") in ("true", "1")


def _expect_type(node, ns, name, path):
    got = _xsi_type(node, path)
    if got != (ns, name):
        raise Violation("%s: xsi:type is {%s}%s, expected {%s}%s" % (path, got[0], got[1], ns, name))


def read_value(service, node, field_kind, ref, path):
    if field_kind in SCALARS:
        _expect_type(node, XSD_NS, SCALARS[field_kind], path)
        if _nil(node):
            raise Violation("%s: a %s cannot be nil" % (path, field_kind))
        if _elements(node):
            raise Violation("%s: a %s holds elements" % (path, field_kind))
        text = _text(node)
        if field_kind == "text":
            return text
        if field_kind == "int":
            if not INT_RE.match(text) or not -2**31 <= int(text) < 2**31:
                raise Violation("%s: %r is not an xsd:int" % (path, text))
            return int(text)
        if field_kind == "bool":
            if text not in ("true", "false", "1", "0"):
                raise Violation("%s: %r is not an xsd:boolean" % (path, text))
            return text in ("true", "1")
        if text in ("INF", "-INF", "NaN"):
            return text
        if not DOUBLE_RE.match(text):
            raise Violation("%s: %r is not an xsd:double" % (path, text))
        return float(text)
    if field_kind == "enum":
        _expect_type(node, service.types_ns, ref, path)
        text = _text(node)
        if text not in service.enums[ref]:
            raise Violation("%s: %r is no value of %s" % (path, text, ref))
        return text
    if field_kind == "record":
        _expect_type(node, service.types_ns, ref, path)
        if _nil(node):
            if _elements(node):
                raise Violation("%s: a nil record holds elements" % path)
            return None
        return read_record(service, node, ref, path)
    # array
    _expect_type(node, ENC_NS, "Array", path)
    if not node.hasAttributeNS(ENC_NS, "arrayType"):
        raise Violation("%s: an array without SOAP-ENC:arrayType" % path)
    at = node.getAttributeNS(ENC_NS, "arrayType")
    m = re.match(r"(.+)\[(\d+)\]\Z", at)
    if not m:
        raise Violation("%s: arrayType %r is malformed" % (path, at))
    item_ns, item_name = _qname(node, m.group(1), path)
    items = _elements(node)
    if int(m.group(2)) != len(items):
        raise Violation("%s: arrayType says %s items, the array holds %d" %
                        (path, m.group(2), len(items)))
    if ref == "text":
        if (item_ns, item_name) != (XSD_NS, "string"):
            raise Violation("%s: arrayType item is {%s}%s, expected xsd:string" %
                            (path, item_ns, item_name))
        return [read_value(service, c, "text", None, "%s[%d]" % (path, i))
                for i, c in enumerate(items)]
    if (item_ns, item_name) != (service.types_ns, ref):
        raise Violation("%s: arrayType item is {%s}%s, expected %s" %
                        (path, item_ns, item_name, ref))
    out = []
    for i, c in enumerate(items):
        p = "%s[%d]" % (path, i)
        _expect_type(c, service.types_ns, ref, p)
        if _nil(c):
            raise Violation("%s: a nil array item" % p)
        out.append(read_record(service, c, ref, p))
    return out


def read_record(service, node, tname, path):
    fields = service.types[tname]
    children = _elements(node)
    names = [c.localName for c in children]
    expected = [f.name for f in fields]
    if names != expected:
        raise Violation("%s: fields %s, expected %s" % (path, names, expected))
    out = {}
    for f, c in zip(fields, children):
        if c.namespaceURI:
            raise Violation("%s.%s: a field element in namespace %s" % (path, f.name, c.namespaceURI))
        out[f.name] = read_value(service, c, f.kind, f.ref, path + "." + f.name)
    return out


def read_request(service, body, password):
    """(operation, parsed parameter); raises Violation."""
    try:
        doc = minidom.parseString(body)
    except ExpatError as e:
        raise Violation("the request is not XML: %s" % e)
    env = doc.documentElement
    if (env.namespaceURI, env.localName) != (ENV_NS, "Envelope"):
        raise Violation("root is {%s}%s, not a SOAP 1.1 envelope" % (env.namespaceURI, env.localName))
    kids = _elements(env)
    if [(k.namespaceURI, k.localName) for k in kids][-1:] != [(ENV_NS, "Body")]:
        raise Violation("the envelope has no Body last")
    body_el = kids[-1]
    ops = _elements(body_el)
    if len(ops) != 1:
        raise Violation("the Body holds %d elements, expected one operation" % len(ops))
    op_el = ops[0]
    style = op_el.getAttributeNS(ENV_NS, "encodingStyle") or body_el.getAttributeNS(ENV_NS, "encodingStyle")
    if style != ENC_NS:
        raise Violation("encodingStyle is %r, expected %s" % (style, ENC_NS))
    if op_el.namespaceURI != service.op_ns:
        raise Violation("operation namespace %r, expected %r" % (op_el.namespaceURI, service.op_ns))
    op = op_el.localName
    if op not in service.operations:
        raise Violation("unknown operation %r" % op)
    param, req_type, _ = service.operations[op]
    params = _elements(op_el)
    if [p.localName for p in params] != [param] or params[0].namespaceURI:
        raise Violation("%s: parameters %s, expected [%r]" % (op, [p.localName for p in params], param))
    value = read_value(service, params[0], "record", req_type, param)
    if value is None:
        raise Violation("%s: the parameter is nil" % param)
    auth_name = service.types[req_type][0].name
    auth = value.get(auth_name)
    if auth_name.lower() != "authinfo" or auth is None:
        raise Violation("%s: no authentication block first" % param)
    if auth.get("password") != password:
        raise Violation("%s.%s: wrong password" % (param, auth_name))
    return op, value


# --- writing answers ---

def _esc(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace("\r", "&#13;"))


def _default(field):
    return {"text": "", "double": 0.0, "int": 0, "bool": False}.get(field.kind)


class Writer:
    """Writes an answer: inline (default) or with every record and array as a multiRef value;
    with the usual prefixes or others; with fields in contract or reversed order."""

    def __init__(self, service, multiref=False, alt_prefixes=False, reorder=False, omit=()):
        self.s = service
        self.multiref, self.reorder, self.omit = multiref, reorder, set(omit)
        p = ("e", "enc", "x", "i", "o", "t") if alt_prefixes else (
            "SOAP-ENV", "SOAP-ENC", "xsd", "xsi", "NS1", "NS2")
        self.env, self.enc, self.xsd, self.xsi, self.op, self.t = p
        self.refs = []

    def scalar(self, kind, value):
        if kind == "bool":
            return "true" if value else "false"
        if kind == "double" and isinstance(value, float):
            return repr(value)
        return _esc(str(value))

    def value(self, name, kind, ref, v):
        if kind in SCALARS:
            v = _default(Field(name, kind)) if v is None else v
            return '<%s %s:type="%s:%s">%s</%s>' % (name, self.xsi, self.xsd, SCALARS[kind],
                                                     self.scalar(kind, v), name)
        if kind == "enum":
            v = v or self.s.enums[ref][0]
            return '<%s %s:type="%s:%s">%s</%s>' % (name, self.xsi, self.t, ref, v, name)
        if kind == "record":
            if v is None:
                if ref == "TNullableInteger":
                    v = {"value": 0, "isNull": True}
                else:
                    return '<%s %s:type="%s:%s" %s:nil="true"/>' % (name, self.xsi, self.t, ref, self.xsi)
            tag, attrs, inner = name, '%s:type="%s:%s"' % (self.xsi, self.t, ref), self.record(ref, v)
        else:
            items = v or []
            item_type = "%s:string" % self.xsd if ref == "text" else "%s:%s" % (self.t, ref)
            attrs = '%s:type="%s:Array" %s:arrayType="%s[%d]"' % (self.xsi, self.enc, self.enc,
                                                                  item_type, len(items))
            inner = "".join(self.value("item", "text" if ref == "text" else "record", ref, it)
                            for it in items)
            tag = name
        if self.multiref:
            rid = str(len(self.refs) + 1)
            self.refs.append('<%s:multiRef id="%s" %s>%s</%s:multiRef>' % (self.enc, rid, attrs, inner, self.enc))
            return '<%s href="#%s"/>' % (name, rid)
        return "<%s %s>%s</%s>" % (tag, attrs, inner, tag)

    def record(self, tname, v):
        fields = self.s.types[tname]
        if self.reorder:
            fields = list(reversed(fields))
        return "".join(self.value(f.name, f.kind, f.ref, v.get(f.name)) for f in fields
                       if f.name not in self.omit)

    def envelope(self, op, rtype, value):
        ret = "" if value is None else self.value("return", "record", rtype, value)
        return ('<?xml version="1.0" encoding="UTF-8"?>'
                '<{e}:Envelope xmlns:{e}="{envns}" xmlns:{xsd}="{xsdns}" xmlns:{xsi}="{xsins}" '
                'xmlns:{enc}="{encns}" xmlns:{o}="{opns}" xmlns:{t}="{tns}">'
                '<{e}:Body {e}:encodingStyle="{encns}">'
                '<{o}:{op}Response>{ret}</{o}:{op}Response>'
                '{refs}</{e}:Body></{e}:Envelope>').format(
            e=self.env, envns=ENV_NS, xsd=self.xsd, xsdns=XSD_NS, xsi=self.xsi, xsins=XSI_NS,
            enc=self.enc, encns=ENC_NS, o=self.op, op=op, opns=self.s.op_ns, t=self.t,
            tns=self.s.types_ns, ret=ret, refs="".join(self.refs))


def fault(text):
    return ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="%s">'
            '<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>'
            '<faultstring>%s</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % (ENV_NS, _esc(text)))
