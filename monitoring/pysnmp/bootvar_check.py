#!/usr/bin/python3
"""A check of the bootvar agent on a second SNMP stack (pysnmp, Debian's
python3-pysnmp4): walks or bulk-walks both tables of OVRIN-ENT-EXT-MIB, or
sets one image list, in SNMPv2c or SNMPv3 (authPriv, SHA and AES), and
prints the result as one JSON object.

  bootvar_check.py [--port N] [--host H] (--community C | --user U --auth A --priv P)
                   walk | bulkwalk | set INDEX system|kickstart VALUE

walk and bulkwalk print {"processors": {INDEX: {column: value}}, "config":
{INDEX: {column: value}}}; texts are given as strings of their bytes
(latin-1), Counter64 and the other numbers as whole integers. set prints
{"set": true} when the agent accepted it. Exit status: 0 success, 1 an
SNMP error or a timeout (the error is printed on standard error), 2 bad usage.
"""

import argparse
import json
import sys

from pysnmp.hlapi import (CommunityData, ContextData, ObjectIdentity, ObjectType, OctetString,
                          SnmpEngine, UdpTransportTarget, UsmUserData, bulkCmd, nextCmd, setCmd,
                          usmAesCfb128Protocol, usmHMACSHAAuthProtocol)

ROOT = (1, 3, 6, 1, 4, 1, 32473, 9, 195)
PROC = ROOT + (1, 1, 1)
CONF = ROOT + (1, 2, 1)
PROC_COLUMNS = {1: "memorySizeLow", 2: "storeFsSize", 3: "storeFsUsed", 4: "memorySizeHigh",
                5: "memorySize"}
CONF_COLUMNS = {1: "name", 2: "next", 3: "system", 4: "kickstart"}
LIST_COLUMN = {"system": 3, "kickstart": 4}


def value_of(v):
    if isinstance(v, OctetString):
        return bytes(v.asOctets()).decode("latin-1")
    return int(v)


def walk(engine, auth, target, bulk):
    out = {"processors": {}, "config": {}}
    for table, entry, columns in (("processors", PROC, PROC_COLUMNS),
                                  ("config", CONF, CONF_COLUMNS)):
        start = ObjectType(ObjectIdentity(entry))
        if bulk:
            it = bulkCmd(engine, auth, target, ContextData(), 0, 16, start,
                         lexicographicMode=False)
        else:
            it = nextCmd(engine, auth, target, ContextData(), start, lexicographicMode=False)
        for err_ind, err_status, err_index, varbinds in it:
            if err_ind or err_status:
                raise RuntimeError(str(err_ind or err_status.prettyPrint()))
            for name, val in varbinds:
                oid = tuple(name)
                if oid[:len(entry)] != entry or len(oid) != len(entry) + 2:
                    continue
                col, idx = oid[len(entry)], oid[len(entry) + 1]
                if col in columns:
                    out[table].setdefault(str(idx), {})[columns[col]] = value_of(val)
    return out


def set_list(engine, auth, target, index, which, value):
    oid = CONF + (LIST_COLUMN[which], index)
    err_ind, err_status, err_index, _ = next(
        setCmd(engine, auth, target, ContextData(),
               ObjectType(ObjectIdentity(oid), OctetString(value.encode()))))
    if err_ind or err_status:
        raise RuntimeError(str(err_ind or err_status.prettyPrint()))
    return {"set": True}


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=10161)
    p.add_argument("--timeout", type=float, default=3)
    p.add_argument("--community")
    p.add_argument("--user")
    p.add_argument("--auth")
    p.add_argument("--priv")
    p.add_argument("command", choices=["walk", "bulkwalk", "set"])
    p.add_argument("args", nargs="*")
    a = p.parse_args(argv)
    if a.community:
        auth = CommunityData(a.community, mpModel=1)
    elif a.user and a.auth and a.priv:
        auth = UsmUserData(a.user, a.auth, a.priv, authProtocol=usmHMACSHAAuthProtocol,
                           privProtocol=usmAesCfb128Protocol)
    else:
        p.error("give --community, or --user, --auth and --priv")
    if a.command == "set":
        if len(a.args) != 3 or a.args[1] not in LIST_COLUMN or not a.args[0].isdigit():
            p.error("set needs INDEX system|kickstart VALUE")
    elif a.args:
        p.error(a.command + " takes no arguments")
    engine = SnmpEngine()
    target = UdpTransportTarget((a.host, a.port), timeout=a.timeout, retries=1)
    try:
        if a.command == "set":
            result = set_list(engine, auth, target, int(a.args[0]), a.args[1], a.args[2])
        else:
            result = walk(engine, auth, target, a.command == "bulkwalk")
    except RuntimeError as e:
        print(f"bootvar_check: {e}", file=sys.stderr)
        return 1
    print(json.dumps(result, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
