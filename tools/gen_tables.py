#!/usr/bin/env python3
"""Table generator: checks tools/schema/tables.json and writes what the build derives from it.

    gen_tables.py SCHEMA --check               check the schema only
    gen_tables.py SCHEMA --sql DIR             write pr.sql and pw.sql
    gen_tables.py SCHEMA --cpp DIR --units N   write the generated C++ sources (N per domain)
    gen_tables.py SCHEMA --hpp DIR             write the generated headers (one per domain)

The schema is the single place a column is declared; this script is the single place the
pattern of a table class is written. It reads only the schema file. A table listed under
"rules" (table -> header below tables/<its domain>/) gets its class TBo<TABLE> from that
hand-written header instead of the plain generated one.
"""
import argparse
import json
import os
import re
import sys

EXPECTED_COUNTS = {"BO_PR": 180, "BO_PW": 76, "BO_TORVELINE": 8, "BO_RQ7745": 1}
EXPECTED_OPTYPE = {"BO_PR": 1, "BO_PW": 50}
SQL_FILES = {"BO_PR": "pr.sql", "BO_PW": "pw.sql"}
DOMAINS = ("framework", "store", "sales", "catalogue")

TYPE_RE = re.compile(
    r"(?P<base>VARCHAR\((?P<vn>\d+)\)|CHAR\((?P<cn>\d+)\)|INTEGER|SMALLINT"
    r"|NUMERIC\(\d+, (?P<scale>\d+)\)|FLOAT|DOUBLE PRECISION|DATE|TIMESTAMP"
    r"|BLOB SUB_TYPE TEXT SEGMENT SIZE 80|BLOB SUB_TYPE 0 SEGMENT SIZE 80)"
    r"(?P<default> DEFAULT '[^']*')?(?P<notnull> NOT NULL)?")
NAME_RE = re.compile(r"[A-Z][A-Z0-9_]*")
KINDS = ("unknown", "string", "integer", "float", "datetime", "blob")


class SchemaError(Exception):
    pass


def type_info(type_text):
    """(kind, size, is_text_blob) of a declared type text."""
    m = TYPE_RE.fullmatch(type_text)
    if not m:
        raise SchemaError(f"unknown type text {type_text!r}")
    base = m.group("base")
    if m.group("vn") or m.group("cn"):
        return "string", int(m.group("vn") or m.group("cn")), False
    if base == "BLOB SUB_TYPE TEXT SEGMENT SIZE 80":
        return "string", 8, True
    if base.startswith("BLOB"):
        return "blob", 8, False
    if base in ("INTEGER", "SMALLINT"):
        return "integer", 0, False
    if base.startswith("NUMERIC"):
        return "float", int(m.group("scale")), False
    if base in ("FLOAT", "DOUBLE PRECISION"):
        return "float", 0, False
    return "datetime", 0, False


def sort_key(name):
    # Field infos sort case-insensitively with "_" before digits and letters.
    return name.upper().replace("_", "\x01")


class Column:
    def __init__(self, entry, position):
        self.name = entry[0]
        self.type = entry[1]
        extra = entry[2] if len(entry) > 2 else {}
        self.kind, self.size, self.text_blob = type_info(self.type)
        self.kind_overridden = "kind" in extra
        self.kind = extra.get("kind", self.kind)
        if self.kind not in KINDS:
            raise SchemaError(f"unknown kind {self.kind!r} of column {self.name}")
        self.required = " NOT NULL" in self.type
        m = TYPE_RE.fullmatch(self.type)
        self.default = m.group("default")[len(" DEFAULT "):] if m.group("default") else ""
        self.position = position
        self.sorted_index = -1


class Table:
    def __init__(self, decl):
        self.decl = decl
        self.name = decl["table"]
        self.domain = decl["domain"]
        self.alias = decl["alias"]
        self.base_class = decl["base_class"]
        self.cls = decl["class"]
        self.columns = [Column(c, i) for i, c in enumerate(decl["columns"])]
        self.by_name = {c.name: c for c in self.columns}
        for i, c in enumerate(sorted(self.columns, key=lambda c: sort_key(c.name))):
            c.sorted_index = i
        self.key = decl["key"]
        self.masters = decl["masters"]
        self.details = decl["details"]
        self.has_optype = "OPTYPE" in self.by_name
        # The hand-written header of the table's rules class, if it has one.
        self.rules = None

    def sorted_columns(self):
        return sorted(self.columns, key=lambda c: c.sorted_index)


def canonical(decl):
    return {k: v for k, v in decl.items() if k not in ("view", "domain")}


def load(path):
    with open(path, encoding="utf-8") as f:
        schema = json.load(f)
    decls = schema["declarations"]
    errors = []
    by_table = {}
    for d in decls:
        by_table.setdefault(d["table"], []).append(d)
    tables = {}
    for name, ds in by_table.items():
        first = canonical(ds[0])
        for other in ds[1:]:
            if canonical(other) != first:
                diff = [k for k in first if first[k] != canonical(other).get(k)]
                errors.append(f"{name}: the {ds[0]['view']} and {other['view']} descriptions differ in "
                              + ", ".join(diff))
        try:
            tables[name] = Table(ds[0])
        except SchemaError as e:
            errors.append(f"{name}: {e}")
    return tables, schema.get("rules", {}), errors


RULES_HEADER_RE = re.compile(r"tables/(?P<domain>[a-z]+)/[a-z0-9_]+\.hpp")


def check_rules(tables, rules):
    """Each rules class belongs to a declared table and lives in a header of its table's domain."""
    errors = []
    for table, header in rules.items():
        t = tables.get(table)
        if t is None:
            errors.append(f"rules: {table} is not a declared table")
            continue
        m = RULES_HEADER_RE.fullmatch(header)
        if not m or m.group("domain") != t.domain:
            errors.append(f"rules: the header {header} of {table} is not in tables/{t.domain}/")
    return errors


def check(tables):
    errors = []
    counts = {}
    optypes = {}
    for t in tables.values():
        counts[t.alias] = counts.get(t.alias, 0) + 1
        if t.has_optype:
            optypes[t.alias] = optypes.get(t.alias, 0) + 1
        if t.decl["optype"] != t.has_optype:
            errors.append(f"{t.name}: change marker flag does not match the OPTYPE column")
        if t.domain not in DOMAINS:
            errors.append(f"{t.name}: unknown domain {t.domain}")
        if t.base_class != "TBase" + t.name:
            errors.append(f"{t.name}: generated class {t.base_class}")
        if t.cls.upper() != "TBO" + t.name:
            errors.append(f"{t.name}: class {t.cls}")
        # Table and column names become C++ class and member names.
        for name in [t.name] + [c.name for c in t.columns]:
            if not NAME_RE.fullmatch(name):
                errors.append(f"{t.name}: {name!r} is not a name of capitals, digits and \"_\"")
        if len(t.by_name) != len(t.columns):
            errors.append(f"{t.name}: a column is declared twice")
        # Every catalogue column takes the kind its type text gives.
        if t.domain == "catalogue":
            for c in t.columns:
                if c.kind_overridden:
                    errors.append(f"{t.name}: catalogue column {c.name} overrides its kind")
        if not t.key:
            errors.append(f"{t.name}: no key")
        for kname, kkind in t.key:
            col = t.by_name.get(kname)
            if col is None:
                errors.append(f"{t.name}: key column {kname} is not a column")
            elif col.kind != kkind:
                errors.append(f"{t.name}: key column {kname} is {kkind} but declared {col.kind}")
        accessors = [m[0] for m in t.masters] + [d[0] for d in t.details]
        if len(set(accessors)) != len(accessors):
            errors.append(f"{t.name}: an accessor is declared twice")
        for acc, master, cols in t.masters:
            mt = tables.get(master)
            if mt is None:
                errors.append(f"{t.name}.{acc}: master table {master} is not declared")
                continue
            if acc != "_".join(cols) + "_" + master:
                errors.append(f"{t.name}.{acc}: accessor name does not follow its columns and master")
            if len(cols) != len(mt.key):
                errors.append(f"{t.name}.{acc}: {len(cols)} columns for a key of {len(mt.key)}")
                continue
            for c, (kname, kkind) in zip(cols, mt.key):
                col = t.by_name.get(c)
                if col is None:
                    errors.append(f"{t.name}.{acc}: column {c} is not a column")
                elif col.kind != kkind:
                    errors.append(f"{t.name}.{acc}: {c} is {col.kind}, {master}.{kname} is {kkind}")
        children = [d[1] for d in t.details]
        for acc, child, cols in t.details:
            ct = tables.get(child)
            if ct is None:
                errors.append(f"{t.name}.{acc}: detail table {child} is not declared")
                continue
            plain = child + "_Map"
            prefixed = "_".join(cols) + "_" + child + "_Map"
            if children.count(child) > 1 and acc != prefixed:
                errors.append(f"{t.name}.{acc}: two maps over {child} need the columns in front")
            if acc not in (plain, prefixed):
                errors.append(f"{t.name}.{acc}: accessor name does not follow its child table")
            if len(cols) != len(t.key):
                errors.append(f"{t.name}.{acc}: {len(cols)} columns for a key of {len(t.key)}")
                continue
            for c, (kname, kkind) in zip(cols, t.key):
                col = ct.by_name.get(c)
                if col is None:
                    errors.append(f"{t.name}.{acc}: {c} is not a column of {child}")
                elif col.kind != kkind:
                    errors.append(f"{t.name}.{acc}: {child}.{c} is {col.kind}, {kname} is {kkind}")
    if counts != EXPECTED_COUNTS:
        errors.append(f"tables per alias {counts}, expected {EXPECTED_COUNTS}")
    if optypes != EXPECTED_OPTYPE:
        errors.append(f"OPTYPE tables per alias {optypes}, expected {EXPECTED_OPTYPE}")
    return errors


def create_table_sql(t):
    """The statement the column check runs for a table the database lacks."""
    text = "CREATE TABLE " + t.name + " ("
    for c in t.columns:
        text += " " + c.name + " " + c.type + ", "
    text += "CONSTRAINT PK" + t.name + " PRIMARY KEY (" + ", ".join(k for k, _ in t.key) + "))"
    return text


def write_if_changed(path, text):
    old = None
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            old = f.read()
    if old != text:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def write_sql(tables, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for alias, file_name in SQL_FILES.items():
        lines = [create_table_sql(t) + ";\n" for t in sorted(tables.values(), key=lambda t: t.name)
                 if t.alias == alias]
        write_if_changed(os.path.join(out_dir, file_name), "".join(lines))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("schema")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--sql")
    ap.add_argument("--cpp")
    ap.add_argument("--units", type=int, default=3)
    ap.add_argument("--hpp")
    ap.add_argument("--list-cpp", action="store_true", help="print the C++ source names and stop")
    ap.add_argument("--list-hpp", action="store_true", help="print the C++ header names and stop")
    args = ap.parse_args()
    tables, rules, errors = load(args.schema)
    errors += check(tables)
    errors += check_rules(tables, rules)
    for table, header in rules.items():
        if table in tables:
            tables[table].rules = header
    if errors:
        for e in errors:
            print("schema: " + e, file=sys.stderr)
        return 1
    if args.list_cpp:
        print("\n".join(cpp_names(tables, args.units)))
        return 0
    if args.list_hpp:
        print("\n".join(hpp_names()))
        return 0
    if args.sql:
        write_sql(tables, args.sql)
    if args.cpp:
        write_cpp(tables, args.cpp, args.units)
    if args.hpp:
        write_hpp(tables, rules, args.hpp)
    if args.check:
        counts = {}
        for t in tables.values():
            counts[t.alias] = counts.get(t.alias, 0) + 1
        print(f"schema: {len(tables)} tables {counts}")
    return 0


KIND_CPP = {"unknown": "bftUnknown", "string": "bftString", "integer": "bftInteger",
            "float": "bftFloat", "datetime": "bftDateTime", "blob": "bftBlob"}
# Text blobs declared with the unknown kind are plain string fields.
FIELD_CLASS = {"unknown": "TBOStringField", "string": "TBOStringField",
               "integer": "TBOIntegerField", "float": "TBOFloatField",
               "datetime": "TBODateTimeField", "blob": "TBOBlobField"}
KEY_PARAM = {"string": "const std::string&", "integer": "std::int32_t", "float": "double",
             "datetime": "TDateTime"}
HEADER = "// Generated by tools/gen_tables.py from tools/schema/tables.json: do not edit.\n"
HPP_DIR = "tables/generated"
TABLES_PER_UNIT = 30


def cpp_str(text):
    return json.dumps(text)


def chunks(tables, units):
    """Tables grouped by domain, each domain cut into at most `units` translation units of at
    least TABLES_PER_UNIT tables: every unit parses the same headers first, so small units cost
    more than they save."""
    out = []
    for domain in DOMAINS:
        group = domain_tables(tables, domain)
        if not group:
            continue
        n = max(1, min(units, len(group) // TABLES_PER_UNIT))
        size = -(-len(group) // n)
        for i in range(0, len(group), size):
            out.append((f"{domain}_{i // size}", group[i:i + size]))
    return out


def domain_tables(tables, domain):
    return sorted((t for t in tables.values() if t.domain == domain), key=lambda t: t.name)


def hpp_names():
    return [f"{HPP_DIR}/{d}_tables.hpp" for d in DOMAINS] + [f"{HPP_DIR}/all_tables.hpp"]


def cpp_names(tables, units):
    return [f"table_classes_{unit}.cpp" for unit, _ in chunks(tables, units)] + ["table_decls_all.cpp"]


def decl_cpp(t):
    lines = [f"const TColumnDecl k{t.name}Columns[] = {{"]
    for c in t.columns:
        lines.append(f"    {{{cpp_str(c.name)}, {KIND_CPP[c.kind]}, {cpp_str(c.type)}, {c.size}, "
                     f"{'true' if c.required else 'false'}, "
                     f"{'true' if c.text_blob and c.kind == 'string' else 'false'}, "
                     f"{cpp_str(c.default)}, {c.sorted_index}}},")
    lines.append("};")
    lines.append(f"const std::int32_t k{t.name}Key[] = {{"
                 + ", ".join(str(t.by_name[k].position) for k, _ in t.key) + "};")
    spans = {}
    for what, rels in (("Masters", t.masters), ("Details", t.details)):
        if rels:
            lines.append(f"const TRelationDecl k{t.name}{what}[] = {{")
            for acc, table, cols in rels:
                lines.append(f"    {{{cpp_str(acc)}, {cpp_str(table)}, {cpp_str(','.join(cols))}}},")
            lines.append("};")
            spans[what] = f"k{t.name}{what}"
        else:
            spans[what] = "{}"
    lines.append(f"}}  // namespace\n\nextern const TTableDecl k{t.name}Decl{{{cpp_str(t.name)}, "
                 f"{cpp_str(t.cls)}, {cpp_str(t.alias)}, k{t.name}Columns, k{t.name}Key, "
                 f"{spans['Masters']}, {spans['Details']}, &NewTableObject<{t.cls}>}};\n\n"
                 "namespace {")
    return "\n".join(lines)


MASTER_ARGS = "TActionIfNotFound actionIfNotFound, TActionIfFound actionIfFound"
MAP_ARGS = "const std::string& serverFilter, bool refreshFromDB, bool noLoad, bool noInstanciate"
MAP_ARGS_DEFAULT = ('const std::string& serverFilter = "", bool refreshFromDB = false,\n'
                    "                bool noLoad = false, bool noInstanciate = false")
ACTION_ARGS = "TActionIfNotFound actionIfNotFound, TActionIfFound actionIfFound,\n" \
              "                  const std::string& aBOAlias"


def key_args(t):
    return ", ".join(f"{KEY_PARAM[kind]} {name}" for name, kind in t.key)


def class_hpp(t, tables):
    """The declaration of TBase<TABLE> and, without rules, of the plain TBo<TABLE>."""
    b, cls = t.base_class, t.cls
    out = [f"/// Table {t.name} of {t.alias}: its columns, key and relations.",
           f"class {b} : public TBusinessObject {{", " public:",
           "  /// The class description shared by every object of the table.",
           "  static const TBOClassInfo& StaticClassInfo();",
           "  /// The object of these key values (in key order) through the repository; an empty",
           "  /// alias means the table's own.",
           f"  static {cls}* getInstance({key_args(t)},",
           f"                  {ACTION_ARGS} = \"\");",
           f"  static {cls}* getInstance(const TPrimaryKey& aPK, {ACTION_ARGS} = \"\");",
           "  /// The table's documentation lines: the tables carry none, so nothing is added.",
           "  static void GetDoc(std::vector<std::string>& /*aStringListToFill*/) {}", ""]
    for c in t.columns:
        fc = FIELD_CLASS[c.kind]
        out.append(f"  {fc}& {c.name}_Field() const {{ return static_cast<{fc}&>(Field({c.position})); }}")
    if t.has_optype:
        out.append("  TBOStringField* getOpTypeField() override { return &OPTYPE_Field(); }")
    if t.masters or t.details:
        out.append("")
    for acc, master, _ in t.masters:
        out.append(f"  {tables[master].cls}* {acc}({MASTER_ARGS});")
    for acc, child, _ in t.details:
        out.append(f"  TBOMap* {acc}({MAP_ARGS_DEFAULT});")
    out += ["", " protected:",
            f"  {b}(const TPrimaryKey& aPK, const std::string& aBOAlias)",
            "      : TBusinessObject(StaticClassInfo(), aPK, aBOAlias) {}", "};", ""]
    if t.rules is None:
        out += [f"/// The class of table {t.name} that the rest of the system uses.",
                f"class {cls} final : public {b} {{", " public:",
                f"  {cls}(const TPrimaryKey& aPK, const std::string& aBOAlias) : {b}(aPK, aBOAlias) {{}}",
                "};", ""]
    return "\n".join(out)


def class_cpp(t, tables):
    """The out-of-line members of TBase<TABLE>."""
    b, cls = t.base_class, t.cls
    out = []
    if t.rules is not None:
        out += [f"static_assert(std::is_base_of_v<{b}, {cls}>, \"{cls} ({t.rules}) derives from {b}\");", ""]
    out += [f"const TBOClassInfo& {b}::StaticClassInfo() {{",
            f"  static const TBOClassInfo& info = *TableClassInfo({cpp_str(t.name)});",
            "  return info;", "}", ""]
    for i, (acc, master, _) in enumerate(t.masters):
        mcls = tables[master].cls
        out += [f"{mcls}* {b}::{acc}({MASTER_ARGS}) {{",
                f"  return static_cast<{mcls}*>(",
                f"      GetAggregatedBO({i}, {mcls}::StaticClassInfo(), actionIfNotFound, actionIfFound));",
                "}", ""]
    for i, (acc, child, _) in enumerate(t.details):
        out += [f"TBOMap* {b}::{acc}({MAP_ARGS}) {{",
                f"  return GetReversedMap({i}, {tables[child].cls}::StaticClassInfo(), serverFilter, "
                "refreshFromDB, noLoad,",
                "                        noInstanciate);", "}", ""]
    values = ", ".join(name for name, _ in t.key)
    out += [f"{cls}* {b}::getInstance({key_args(t)},",
            f"                  {ACTION_ARGS}) {{",
            f"  return getInstance(initPkValues(StaticClassInfo().PKStructure, std::vector<TPKValue>{{{values}}}),",
            "                     actionIfNotFound, actionIfFound, aBOAlias);", "}", "",
            f"{cls}* {b}::getInstance(const TPrimaryKey& aPK, {ACTION_ARGS}) {{",
            f"  return static_cast<{cls}*>(TBusinessObject::getInstance(",
            "      aPK, StaticClassInfo(), actionIfNotFound, actionIfFound, aBOAlias));", "}", ""]
    return "\n".join(out)


def write_hpp(tables, rules, out_dir):
    os.makedirs(os.path.join(out_dir, HPP_DIR), exist_ok=True)
    for domain in DOMAINS:
        group = domain_tables(tables, domain)
        # The table classes of this header and of its masters, by name only: a rules class is
        # declared in its own header, a plain one further down this one.
        classes = sorted({tables[m].cls for t in group for _, m, _ in t.masters}
                         | {t.cls for t in group})
        body = [HEADER + f"// The {domain} table classes: per table the generated class TBase<TABLE> and the\n"
                "// class TBo<TABLE> derived from it, plain here or with rules in the table's header\n"
                "// below tables/<domain>/. <COL>_Field() is the field object of a column;\n"
                "// <COLUMNS>_<MASTER>(actions) the master row of a relation; <CHILD>_Map(filter, flags) a\n"
                "// detail map; getOpTypeField exists where the table has the change marker OPTYPE.",
                "#pragma once\n", "#include <cstdint>\n#include <string>\n",
                '#include "bo/business_object.hpp"\n#include "common/date_time.hpp"\n',
                "namespace kestrune {\n"]
        body += [f"class {c};" for c in classes]
        if classes:
            body.append("")
        body += [class_hpp(t, tables) for t in group]
        body.append("}  // namespace kestrune\n")
        write_if_changed(os.path.join(out_dir, HPP_DIR, f"{domain}_tables.hpp"), "\n".join(body))
    body = [HEADER + "// Every table class, generated and with rules.", "#pragma once\n"]
    body += [f'#include "{HPP_DIR}/{d}_tables.hpp"' for d in DOMAINS]
    body += [f'#include "{h}"' for h in sorted(set(rules.values()))]
    write_if_changed(os.path.join(out_dir, HPP_DIR, "all_tables.hpp"), "\n".join(body) + "\n")


def write_cpp(tables, out_dir, units):
    os.makedirs(out_dir, exist_ok=True)
    for unit, group in chunks(tables, units):
        body = [HEADER, "#include <type_traits>\n", f'#include "{HPP_DIR}/all_tables.hpp"',
                '#include "tables/table_decl.hpp"\n',
                "namespace kestrune {\n", "namespace {\n"]
        body += [decl_cpp(t) + "\n" for t in group]
        body.append("}  // namespace\n")
        body += [class_cpp(t, tables) for t in group]
        body.append("}  // namespace kestrune\n")
        write_if_changed(os.path.join(out_dir, f"table_classes_{unit}.cpp"), "\n".join(body))
    ordered = sorted(tables.values(), key=lambda t: t.name)
    body = [HEADER, '#include "tables/table_decl.hpp"\n', "namespace kestrune {\n"]
    body += [f"extern const TTableDecl k{t.name}Decl;" for t in ordered]
    body.append("\nstd::span<const TTableDecl* const> AllTableDecls() {")
    body.append("  static const TTableDecl* const kAll[] = {")
    body += [f"      &k{t.name}Decl," for t in ordered]
    body.append("  };\n  return kAll;\n}\n\n}  // namespace kestrune\n")
    write_if_changed(os.path.join(out_dir, "table_decls_all.cpp"), "\n".join(body))


if __name__ == "__main__":
    sys.exit(main())
