#!/usr/bin/python3
"""Answers module discovery requests on loopback, as Ethernet device servers do.

Usage: responder.py --reply-port N [--expect TEXT] REPLY...

Binds 127.0.0.1 on a free UDP port and prints "PORT <n>" on stdout. For every datagram that
equals the expected request (default "MORVAX3955E,00\\r") it prints "REQUEST <hex>" and sends
each REPLY to the sender's address at --reply-port, in order, then prints "ANSWERED <count>".
A REPLY is a JSON string (so it can hold "\\r" and any byte below 256), optionally prefixed
by "<ms>:" to wait that long first. Other datagrams are printed as "IGNORED <hex>". Exits
when stdin reaches its end.
"""
import argparse
import json
import select
import socket
import sys
import time


def parse_reply(arg):
    delay = 0
    head, sep, rest = arg.partition(':')
    if sep and head.isdigit():
        delay, arg = int(head), rest
    text = json.loads(arg)
    return delay, text.encode('latin-1')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--reply-port', type=int, required=True)
    ap.add_argument('--expect', default='"MORVAX3955E,00\\r"')
    ap.add_argument('replies', nargs='*')
    args = ap.parse_args()
    expect = json.loads(args.expect).encode('latin-1')
    replies = [parse_reply(r) for r in args.replies]

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(('127.0.0.1', 0))
    print('PORT %d' % sock.getsockname()[1], flush=True)

    while True:
        ready, _, _ = select.select([sock, sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            return 0
        if sock not in ready:
            continue
        data, peer = sock.recvfrom(65535)
        if data != expect:
            print('IGNORED %s' % data.hex(), flush=True)
            continue
        print('REQUEST %s' % data.hex(), flush=True)
        for delay, text in replies:
            if delay:
                time.sleep(delay / 1000.0)
            sock.sendto(text, (peer[0], args.reply_port))
        print('ANSWERED %d' % len(replies), flush=True)


if __name__ == '__main__':
    sys.exit(main())
