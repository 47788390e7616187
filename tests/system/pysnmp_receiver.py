#!/usr/bin/python3
"""pysnmp (python3-pysnmp4) as a second SNMP stack for the notification tests.

  pysnmp_receiver.py listen PORT COMMUNITY MIBPATH LOG
      receives v2c notifications on 127.0.0.1:PORT and appends each to LOG
      as one JSON line {"trap": NAME, "vars": {NAME.INSTANCE: VALUE}}, names
      resolved by OVRIN-ENT-EXT-MIB (compiled by pysmi from MIBPATH into a
      temporary folder); LOG is created empty once it listens.
  pysnmp_receiver.py walk PORT COMMUNITY MIBPATH
      walks oeExtChangeLogTable and prints {numeric oid: value} as JSON
      (DateAndTime as uppercase hex bytes, numbers as decimal text).
"""

import json
import sys
import tempfile

from pysnmp.smi import builder, compiler, view
from pysnmp.smi.rfc1902 import ObjectIdentity, ObjectType

ROOT = (1, 3, 6, 1, 4, 1, 32473, 9, 195)
ENTRY = ROOT + (1, 3, 1)


def mib_view(mib_path, where):
    b = builder.MibBuilder()
    compiler.addMibCompiler(b, sources=["file://" + d for d in mib_path.split(":") if d],
                            destination=where)
    b.addMibSources(builder.DirMibSource(where))
    b.loadModules("SNMPv2-MIB", "OVRIN-ENT-EXT-MIB")
    return view.MibViewController(b)


def text(v):
    if hasattr(v, "asOctets"):
        return bytes(v.asOctets()).decode("latin-1")
    return str(int(v)) if hasattr(v, "__int__") else v.prettyPrint()


def listen(port, community, mib_path, log):
    from pysnmp.carrier.asyncore.dgram import udp
    from pysnmp.entity import config, engine
    from pysnmp.entity.rfc3413 import ntfrcv

    where = tempfile.mkdtemp(prefix="pysnmp-mibs-")
    mv = mib_view(mib_path, where)
    eng = engine.SnmpEngine()
    config.addTransport(eng, udp.domainName,
                        udp.UdpTransport().openServerMode(("127.0.0.1", int(port))))
    config.addV1System(eng, "area", community)

    def received(_eng, _ref, _ctx_engine, _ctx_name, var_binds, _cb):
        out = {"trap": None, "vars": {}}
        for name, val in var_binds:
            ot = ObjectType(ObjectIdentity(name), val).resolveWithMib(mv)
            _mod, sym, idx = ot[0].getMibSymbol()
            key = sym + "".join("." + i.prettyPrint() for i in idx)
            if sym == "snmpTrapOID":
                trap = ObjectIdentity(val).resolveWithMib(mv)
                out["trap"] = trap.getMibSymbol()[1]
            else:
                out["vars"][key] = text(ot[1])
        with open(log, "a") as f:
            f.write(json.dumps(out) + "\n")

    ntfrcv.NotificationReceiver(eng, received)
    open(log, "a").close()
    eng.transportDispatcher.jobStarted(1)
    eng.transportDispatcher.runDispatcher()


def walk(port, community, mib_path):
    from pysnmp.hlapi import (CommunityData, ContextData, SnmpEngine, UdpTransportTarget,
                              nextCmd)
    out = {}
    it = nextCmd(SnmpEngine(), CommunityData(community), UdpTransportTarget(("127.0.0.1", int(port))),
                 ContextData(), ObjectType(ObjectIdentity(ENTRY)), lexicographicMode=False)
    for err_ind, err_status, _idx, var_binds in it:
        if err_ind or err_status:
            sys.exit(str(err_ind or err_status.prettyPrint()))
        for name, val in var_binds:
            oid = tuple(name)
            if oid[len(ENTRY)] == 2:
                value = " ".join(f"{b:02X}" for b in bytes(val.asOctets()))
            else:
                value = text(val)
            out[".".join(str(x) for x in oid)] = value
    print(json.dumps(out))


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "listen":
        listen(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == "walk":
        walk(*sys.argv[2:])
    else:
        sys.exit(__doc__)
