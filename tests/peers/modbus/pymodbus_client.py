#!/usr/bin/python3
"""A Modbus serial master (ASCII or RTU framing) run by pymodbus on a tty.

Usage: pymodbus_client.py PORT [--framer ascii|rtu] [--slave N] [--baud B] COMMAND...
Commands (zero-based addresses): rc:A:N rd:A:N rh:A:N ri:A:N (read coils, discrete inputs,
holding registers, input registers), wc:A:0|1, wr:A:V, wcs:A:v,v,..., wrs:A:v,v,...
Prints one line per command: the values read (space-separated, bits as 0/1), "ok" for a
write, "exception N" for an exception reply, "error TEXT" when no valid answer came.
"""
import argparse
import logging
import sys

try:
    from pymodbus.client import ModbusSerialClient
    from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer
    from pymodbus.pdu import ExceptionResponse
except ImportError as e:
    sys.exit(f"{sys.argv[0]}: cannot import pymodbus ({e}): install python3-pymodbus and "
             "python3-serial (scripts/deps names them)")


def run(client, slave, cmd):
    op, addr, arg = (cmd.split(":") + ["", ""])[:3]
    a = int(addr, 0)
    if op in ("rc", "rd", "rh", "ri"):
        fn = {"rc": client.read_coils, "rd": client.read_discrete_inputs,
              "rh": client.read_holding_registers, "ri": client.read_input_registers}[op]
        r = fn(a, int(arg, 0), slave=slave)
    elif op == "wc":
        r = client.write_coil(a, arg == "1", slave=slave)
    elif op == "wr":
        r = client.write_register(a, int(arg, 0), slave=slave)
    elif op == "wcs":
        r = client.write_coils(a, [v == "1" for v in arg.split(",")], slave=slave)
    elif op == "wrs":
        r = client.write_registers(a, [int(v, 0) for v in arg.split(",")], slave=slave)
    else:
        return "error unknown command " + cmd
    if isinstance(r, ExceptionResponse):
        return f"exception {r.exception_code}"
    if r is None or r.isError():
        return "error " + str(r).replace("\n", " ")
    if op in ("rc", "rd"):
        return " ".join("1" if b else "0" for b in r.bits[: int(arg, 0)])
    if op in ("rh", "ri"):
        return " ".join(str(v) for v in r.registers)
    return "ok"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port")
    ap.add_argument("--framer", default="rtu")
    ap.add_argument("--slave", type=int, default=1)
    ap.add_argument("--baud", type=int, default=19200)
    ap.add_argument("commands", nargs="*")
    a = ap.parse_args()
    logging.basicConfig(level=logging.CRITICAL)
    framer = ModbusAsciiFramer if a.framer == "ascii" else ModbusRtuFramer
    client = ModbusSerialClient(a.port, framer=framer, baudrate=a.baud, timeout=2, retries=0)
    if not client.connect():
        print("error cannot open " + a.port, flush=True)
        return 1
    for c in a.commands:
        try:
            print(run(client, a.slave, c), flush=True)
        except Exception as e:  # a failed exchange is a result line, not the end
            print("error " + str(e).replace("\n", " "), flush=True)
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
