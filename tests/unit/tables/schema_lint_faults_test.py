#!/usr/bin/env python3
"""Each broken copy of the schema must be refused by the generator with the expected complaint."""
import copy
import json
import os
import subprocess
import sys
import tempfile

GENERATOR, SCHEMA = sys.argv[1], sys.argv[2]
with open(SCHEMA, encoding="utf-8") as f:
    REAL = json.load(f)


def decl(schema, table, view=None):
    for d in schema["declarations"]:
        if d["table"] == table and (view is None or d["view"] == view):
            return d
    raise KeyError(table)


def drop_table(s):
    s["declarations"] = [d for d in s["declarations"] if d["table"] != "PWAGENTSTATUS"]


def shared_differs(s):
    decl(s, "PRCARRIER", "catalogue")["columns"][1][1] = "VARCHAR(256)"


def unknown_master(s):
    decl(s, "PWMSGTO")["masters"][0][1] = "PWMSGX"


def master_kind(s):
    # PARENTMSGID must line up with PWMSG's text key
    cols = decl(s, "PWMSG")["columns"]
    for c in cols:
        if c[0] == "PARENTMSGID":
            c[1] = "INTEGER"


def master_name(s):
    decl(s, "PWMSGTO")["masters"][0][0] = "MSG_PWMSG"


def detail_column(s):
    decl(s, "PWMSG")["details"][1][2] = ["NOPE"]


def twin_maps_unprefixed(s):
    for d in decl(s, "PRWARR")["details"]:
        if d[0] == "FROMWARRID_PRWARRTRANSFERMATRIX_Map":
            d[0] = "PRWARRTRANSFERMATRIX_Map"


def bad_type(s):
    decl(s, "PWAGENTSTATUS")["columns"][1][1] = "VARCHAR2(4)"


def column_name(s):
    decl(s, "PWAGENTSTATUS")["columns"][1][0] = "STATUS CODE"


def key_not_column(s):
    decl(s, "PWAGENTSTATUS")["key"][0][0] = "AGENTSTATUS"


def optype_flag(s):
    decl(s, "PWAGENTSTATUS")["optype"] = True


def rules_unknown_table(s):
    s["rules"]["PWMSGX"] = "tables/store/messages.hpp"


def rules_other_domain(s):
    s["rules"]["PWMSG"] = "tables/sales/messages.hpp"


def catalogue_kind_override(s):
    for d in s["declarations"]:
        if d["table"] == "PRPCARACTVALUE":
            d["columns"][6].append({"kind": "unknown"})


CASES = [
    (drop_table, "tables per alias"),
    (shared_differs, "PRCARRIER: the sales and catalogue descriptions differ in columns"),
    (unknown_master, "master table PWMSGX is not declared"),
    (master_kind, "PARENTMSGID is integer, PWMSG.MSGID is string"),
    (master_name, "accessor name does not follow its columns and master"),
    (detail_column, "NOPE is not a column of PWMSGCHANNELS"),
    (twin_maps_unprefixed, "two maps over PRWARRTRANSFERMATRIX need the columns in front"),
    (bad_type, "unknown type text 'VARCHAR2(4)'"),
    (column_name, "'STATUS CODE' is not a name of capitals"),
    (key_not_column, "key column AGENTSTATUS is not a column"),
    (optype_flag, "change marker flag does not match the OPTYPE column"),
    (rules_unknown_table, "rules: PWMSGX is not a declared table"),
    (rules_other_domain, "rules: the header tables/sales/messages.hpp of PWMSG is not in tables/store/"),
    (catalogue_kind_override, "PRPCARACTVALUE: catalogue column VALUEMEMO overrides its kind"),
]

failures = 0
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "tables.json")
    for mutate, expected in CASES:
        broken = copy.deepcopy(REAL)
        mutate(broken)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(broken, f)
        run = subprocess.run([sys.executable, GENERATOR, path, "--check"], capture_output=True, text=True)
        ok = run.returncode != 0 and expected in run.stderr
        print(("ok   " if ok else "FAIL ") + mutate.__name__)
        if not ok:
            failures += 1
            print(run.stderr)
print(f"{len(CASES) - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
