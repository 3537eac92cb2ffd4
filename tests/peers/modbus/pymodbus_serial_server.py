#!/usr/bin/python3
"""A Modbus serial slave (ASCII or RTU framing) served by pymodbus on a tty.

Usage: pymodbus_serial_server.py PORT [--framer ascii|rtu] [--slave N] [--baud B]
       [--co A:v,v..] [--di A:v,..] [--ir A:v,..] [--hr A:v,..]
Prints "ready" on stdout once the line is open. Addresses are zero-based.
"""
import argparse
import asyncio
import importlib
import logging
import sys


def require(module, package):
    """Ends with a message naming the Debian package when a module cannot be imported."""
    try:
        importlib.import_module(module)
    except ImportError as e:
        sys.exit(f"{sys.argv[0]}: cannot import {module} ({e}): install the Debian package "
                 f"{package} (scripts/deps names it)")


# pymodbus imports its serial transport only when the server starts; check all three here.
require("pymodbus", "python3-pymodbus")
require("serial", "python3-serial")
require("serial_asyncio", "python3-serial-asyncio")

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusSerialServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer


def block(desc):
    values = [0] * 512
    if desc:
        start, _, vals = desc.partition(":")
        for i, v in enumerate(vals.split(",")):
            values[int(start) + i] = int(v, 0)
    return ModbusSequentialDataBlock(0, values)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port")
    ap.add_argument("--framer", default="ascii")
    ap.add_argument("--slave", type=int, default=1)
    ap.add_argument("--baud", type=int, default=19200)
    for t in ("co", "di", "ir", "hr"):
        ap.add_argument("--" + t, default="")
    a = ap.parse_args()
    logging.basicConfig(level=logging.CRITICAL)
    slave = ModbusSlaveContext(di=block(a.di), co=block(a.co), ir=block(a.ir), hr=block(a.hr), zero_mode=True)
    context = ModbusServerContext(slaves={a.slave: slave}, single=False)
    framer = ModbusAsciiFramer if a.framer == "ascii" else ModbusRtuFramer
    server = ModbusSerialServer(context, framer, port=a.port, baudrate=a.baud, timeout=0.05)
    await server.start()
    print("ready", flush=True)
    while True:
        await asyncio.sleep(3600)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
