"""The wire facts of the Python tests and the bench, each from one source:

- the records' sizes and offsets, the frame's constants, the opcodes and
  request types from wire.json in the build directory, which the build
  writes from the records and the protocol headers (tests/support/
  wire_facts.cpp);
- the tables' identifiers and columns from the MIB
  (mibs/OVRIN-ENT-EXT-MIB.txt), the interface a manager reads.

So a column added to the MIB, or a field to a record, reaches every script
without a number to change in it."""

import json
import os
import re
import struct
import time
from collections import namedtuple

from bvdaemons import BUILD, SOURCE

WIRE_JSON = os.path.join(BUILD, "wire.json")
MIB_FILE = os.path.join(SOURCE, "mibs", "OVRIN-ENT-EXT-MIB.txt")


def _load_wire(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as e:
        raise RuntimeError(f"{path}: {e.strerror}; the build writes it (target wire_json)") from e
    except ValueError as e:
        raise RuntimeError(f"{path}: not the JSON the build writes: {e}") from e


# The groups of wire.json, read when first used: a script that needs only
# the MIB (the bench's pass_persist peer) runs without a build.
_GROUPS = {
    "ROW": "row",              # the configuration row: size and field offsets
    "UPDATE": "update",        # the update of one list
    "PROCESSOR": "processor",
    "FRAME": "frame",
    "OPCODE": "opcode",
    "TYPE": "type",
    "IMPORT": "import",        # a row of an import and the import's bounds
}
_wire = None


def _group(key):
    global _wire
    if _wire is None:
        _wire = _load_wire(WIRE_JSON)
    if key not in _wire:
        raise RuntimeError(f"{WIRE_JSON}: no {key!r} group; rebuild (target wire_json)")
    return _wire[key]


def __getattr__(name):
    if name in _GROUPS:
        return _group(_GROUPS[name])
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

# ---- the MIB ----

# Where the MIB's tree hangs: enterprises is SMIv2's, not the module's.
_KNOWN = {"enterprises": (1, 3, 6, 1, 4, 1)}
# name, macro, its clauses, then its ::= { parent number ... }
_DEFINITION = re.compile(
    r"^([a-z][A-Za-z0-9-]*)\s+(OBJECT-TYPE|OBJECT IDENTIFIER|MODULE-IDENTITY|OBJECT-GROUP|"
    r"MODULE-COMPLIANCE|NOTIFICATION-TYPE)\b(.*?)::=\s*\{([^}]*)\}", re.M | re.S)
_ACCESS = re.compile(r"\bMAX-ACCESS\s+([a-z-]+)")

Column = namedtuple("Column", "number name access")


def _read_mib(path):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise RuntimeError(f"{path}: {e.strerror}") from e
    # Comments run from "--" to the end of the line; descriptions are quoted.
    text = re.sub(r'"[^"]*"', '""', text)
    text = re.sub(r"--[^\n]*", "", text)
    parent, access = {}, {}
    for m in _DEFINITION.finditer(text):
        name, _, clauses, where = m.groups()
        words = where.split()
        parent[name] = (words[0], tuple(int(w) for w in words[1:]))
        a = _ACCESS.search(clauses)
        if a:
            access[name] = a.group(1)
    if not parent:
        raise RuntimeError(f"{path}: no object definitions found")
    return parent, access


_PARENT, _ACCESS_OF = _read_mib(MIB_FILE)


def _oid(name, seen=()):
    if name in _KNOWN:
        return _KNOWN[name]
    if name not in _PARENT or name in seen:
        raise KeyError(f"{MIB_FILE}: {name} is not defined (or its parents loop)")
    up, arcs = _PARENT[name]
    return _oid(up, seen + (name,)) + arcs


def oid(name):
    """The numeric identifier of an object of the MIB, without a leading dot."""
    return ".".join(str(a) for a in _oid(name))


def columns(entry):
    """The accessible columns of a table's entry, in order of their numbers."""
    cols = [Column(arcs[0], name, _ACCESS_OF[name])
            for name, (up, arcs) in _PARENT.items()
            if up == entry and len(arcs) == 1 and _ACCESS_OF.get(name, "not-accessible")
            != "not-accessible"]
    if not cols:
        raise KeyError(f"{MIB_FILE}: {entry} has no accessible columns")
    return sorted(cols)


def column_number(entry, name):
    for c in columns(entry):
        if c.name == name:
            return c.number
    raise KeyError(f"{MIB_FILE}: {name} is not a column of {entry}")


ROOT = oid("ovrinEntExtMIB")
PROC_ENTRY = "oeExtPhysicalProcessorEntry"
CONF_ENTRY = "oeExtConfigRegEntry"
PROC = oid(PROC_ENTRY)              # the processor table's entry
CONF = oid(CONF_ENTRY)              # the configuration table's entry
PROC_COLUMNS = columns(PROC_ENTRY)
CONF_COLUMNS = columns(CONF_ENTRY)
SYSTEM = column_number(CONF_ENTRY, "oeExtSysBootImageList")
KICKSTART = column_number(CONF_ENTRY, "oeExtKickstartImageList")
LISTS = {SYSTEM: "system", KICKSTART: "kickstart"}   # the list each list column shows
# The change-log table's entry (the agent serves it) and the column of each
# field of an entry of `bootvarctl --json history`, with the type the tools print.
CHANGE_LOG_ENTRY = "oeExtChangeLogEntry"
CHANGE_LOG = oid(CHANGE_LOG_ENTRY)
_CHANGE_LOG_FIELDS = (("oeExtChangeLogTime", "time", "Hex-STRING"),
                      ("oeExtChangeLogRegIndex", "index", "Gauge32"),
                      ("oeExtChangeLogList", "list", "STRING"),
                      ("oeExtChangeLogAction", "action", "STRING"),
                      ("oeExtChangeLogUser", "user", "STRING"),
                      ("oeExtChangeLogPeerUid", "uid", "Gauge32"),
                      ("oeExtChangeLogOldValue", "old", "STRING"),
                      ("oeExtChangeLogNewValue", "new", "STRING"))
# The columns the module serves as empty texts, whatever the row holds.
EMPTY = tuple(column_number(CONF_ENTRY, n) for n in ("oeExtConfigRegName", "oeExtConfigRegNext"))
# The columns whose values the service keeps for a row (they move when the
# row changes): every other column of the configuration table.
SERVICE_KEPT = tuple(c.number for c in CONF_COLUMNS if c.number not in LISTS and c.number not in EMPTY)



def date_and_time_hex(iso):
    """The DateAndTime (eight bytes, UTC) of a time as bootvarctl prints it,
    as Net-SNMP's tools print a Hex-STRING."""
    t = time.strptime(iso, "%Y-%m-%dT%H:%M:%SZ")
    b = [t.tm_year >> 8, t.tm_year & 255, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0]
    return " ".join(f"{x:02X}" for x in b)


def change_log_objects(history):
    """The change-log table as history (`bootvarctl --json history`) says it
    must be: {oid: (type, value)} as a numeric walk parses."""
    exp = {}
    for e in history:
        for name, field, typ in _CHANGE_LOG_FIELDS:
            value = date_and_time_hex(e[field]) if field == "time" else str(e[field])
            exp[f"{CHANGE_LOG}.{column_number(CHANGE_LOG_ENTRY, name)}.{e['id']}"] = (typ, value)
    return exp

# ---- payloads, as the module and the CLI make them ----


def u32(v):
    return struct.pack(">I", v)


def get_request(index):
    """A read of configuration row `index`: the row with only its index set."""
    row = _group("row")
    req = bytearray(row["size"])
    struct.pack_into(">I", req, row["index"], index)
    return bytes(req)


def set_request(index, value, list_name):
    """The update of one list of a row: the row with the value in that
    list, the flag word 1 and the list's name."""
    row, update = _group("row"), _group("update")
    req = bytearray(update["size"])
    struct.pack_into(">I", req, update["entry"] + row["index"], index)
    data = value.encode() if isinstance(value, str) else value
    at = update["entry"] + row["bootimage" if list_name == "system" else "kickstart"]
    req[at:at + len(data)] = data
    struct.pack_into(">I", req, update["updateFlag"], 1)
    name = list_name.encode()
    req[update["bootvarType"]:update["bootvarType"] + len(name)] = name
    return bytes(req)


def request_frame(seq, opcode, req_type, payload, user, session=7, priority=50,
                  reply_wanted=True):
    """A request frame as msg_transact sends it: magic, version and header
    length, then sequence, opcode, request type, session, priority, reply
    queue 0, flags and payload length, each in network order; the user field;
    the payload."""
    frame = _group("frame")
    head = struct.pack(">IHHIIIIIIII", frame["request_magic"], frame["version"],
                       frame["request_header_len"], seq, opcode, req_type, session, priority, 0,
                       frame["reply_wanted"] if reply_wanted else 0, len(payload))
    user_field = user.encode().ljust(frame["user_len"], b"\0")
    if len(head) + len(user_field) != frame["request_header_len"]:
        raise RuntimeError(f"{WIRE_JSON}: the request header is not the layout packed here")
    return head + user_field + payload


# A reply's header: magic, version, header length, sequence, result, payload
# length; its length is FRAME["reply_header_len"] (tests/support/test_bvwire.py).
REPLY_HEADER = ">IHHIiI"
