#!/usr/bin/python3
"""Serial-module simulator: answers VELK ASCII commands for several modules on one bus.

Usage:
  velk_sim.py (--pty-link PATH | --device PATH) [--checksum] [--addresses AA,AA,...]
              [--module "AA KIND key=value ..."]... [--script FILE] [--log FILE] [--control]

  --pty-link PATH  make a pty and put a symbolic link to its tty at PATH (removed at exit);
                   the baud rate a client sets on that tty is logged ("BAUD n").
  --device PATH    use an existing tty (for example one end of a socat pair) instead.
  --checksum       checksum mode: a command must end with two hexadecimal digits, the 8-bit sum
                   of its characters (else it is ignored and logged as "BADSUM"); replies get
                   the same kind of checksum.
  --addresses      modules of the default kind (dio, 8 inputs, 8 outputs) at these hexadecimal
                   addresses.
  --module         one module, in the syntax of the script's "module" line.
  --script FILE    rules and module definitions (below).
  --log FILE       log of every command and reply (below).
  --control        read control lines (the script syntax, plus "get") from stdin; exit at EOF.

When ready the simulator prints "READY <tty path>" on stdout. SIGTERM or SIGINT end it.

Frames: a command is the text up to CR (0x0D); bytes without a CR for more than 4096
characters are dropped. Every reply ends with CR. Commands for addresses no module has, and
commands with a bad checksum, get no reply. A command a module does not know gets "?AA".

Script and control lines (a line starting with "# ", hash and blank, is a comment; commands
such as #01 are not):
  module AA KIND [key=value ...]   define a module. KIND and keys:
      dio      di=N do=N (channel counts 0..32, default 8 and 8) name=TEXT
      ai       channels=N (default 8) name=TEXT
      ao       channels=N (default 4) name=TEXT
      counter  channels=N (default 2) format=hex|dec name=TEXT
  set AA key=value ...             module state: di=HEX do=HEX dicounterN=DEC counterN=DEC
                                   overflowN=DEC aiN=NUMBER aitextN=TEXT aoN=NUMBER;
                                   S<slot>. before a key sets a sub-module (S2.di=0F). aiN is
                                   sent as +dd.ddd; aitextN is the field exactly as written
                                   (+9999.9, -0000).
  [once] COMMAND => ACTION         a scripted reply for COMMAND (the text without checksum and
                                   CR; "*" matches every command); rules are tried in order
                                   before the modules, a "once" rule is used one time only.
      reply TEXT          TEXT (+ checksum) + CR
      delay MS TEXT       the same reply MS milliseconds later (a late reply)
      silent              no reply
      badsum TEXT         TEXT + two wrong checksum digits (the right sum + 1) + CR
      long N [CHAR]       N copies of CHAR (default 'A') + CR (an overlong reply)
      raw TEXT            exactly TEXT, with escapes \\r \\n \\xHH \\\\; nothing added
  get AA key                       (control only) prints "VALUE AA key value" on stdout
  clear-rules                      (control only) drops every scripted rule

Module replies (AA = address; c = channel; s = sub-module slot; data as the command library
parses it):
  dio:     @AA -> >DATA (DO digits then DI digits, 2 per 8 channels; 8 digits for a single side
           of 32); @AADI -> !AA0DATA; @AA<hex> write DO -> >; @AADO<hh> -> !AA;
           #AA<bank><c><bb> bit write -> >; #AA<c> DI counter -> !AA<decimal>; $AAC<c> -> !AA;
           $AAL<0|1> latch -> !LATCHDATA; $AAC clear latches -> !AA;
           sub-module forms @AAS<s>, @AAS<s><8 hex>, @AAS<s>SC<cc><b>, #AAS<s>00<hex>,
           #AAS<s>1<c>0<b>, #AAS<s>C<c>, $AAS<s>C<c>, $AAS<s>L<t>, $AAS<s>C.
  ai:      #AA -> >FIELDS (one 7-character field per channel); #AA<c> and #AAS<s>C<c> -> >FIELD;
           #AAS<s> -> >FIELDS. A field is +dd.ddd unless set as text.
  ao:      #AA<c>[+-]<value>, #AA<value> (one channel; on a channels=1 module any width), #AAS<s>C<c><value> -> >;
           $AA6, $AA6<c>, $AAS<s>C<c>6 -> !AA+dd.ddd
  counter: #AA<c>, #AAS<s>C<c> -> >XXXXXXXX (format=dec: >DDDDDDDDDDD, 12 characters);
           $AA6<c>, $AAS<s>C<c>6 clear -> !AA; $AA7<c>, $AAS<s>C<c>7 overflow -> !AA<digit>
  every kind: $AAM -> !AA<name>

Log lines: "<ms> RX <bytes>", "<ms> TX <bytes>", "<ms> BADSUM <bytes>", "<ms> BAUD <n>",
"<ms> DROP <count>", with bytes escaped as in raw (CR as \\r). The log is flushed per line.
"""

import argparse
import errno
import fcntl
import os
import re
import select
import signal
import sys
import termios
import time
import tty

START = time.monotonic()
MAX_FRAME = 4096

BAUDS = {getattr(termios, 'B%d' % b): b for b in (
    50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600,
    115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000)
    if hasattr(termios, 'B%d' % b)}


def now_ms():
    return int((time.monotonic() - START) * 1000)


def escape(data):
    out = []
    for b in data:
        if b == 0x0D:
            out.append('\\r')
        elif b == 0x0A:
            out.append('\\n')
        elif b == 0x5C:
            out.append('\\\\')
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append('\\x%02X' % b)
    return ''.join(out)


def unescape(text):
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == '\\' and i + 1 < len(text):
            n = text[i + 1]
            if n == 'r':
                out.append(13); i += 2; continue
            if n == 'n':
                out.append(10); i += 2; continue
            if n == '\\':
                out.append(92); i += 2; continue
            if n == 'x' and i + 3 < len(text) + 0 and re.match(r'[0-9A-Fa-f]{2}', text[i + 2:i + 4]):
                out.append(int(text[i + 2:i + 4], 16)); i += 4; continue
        out.extend(c.encode('latin-1', 'replace'))
        i += 1
    return bytes(out)


def checksum(data):
    return ('%02X' % (sum(data) & 0xFF)).encode()


class ScriptError(Exception):
    pass


def parse_kv(words):
    kv = {}
    for w in words:
        if '=' not in w:
            raise ScriptError('expected key=value: ' + w)
        k, v = w.split('=', 1)
        kv[k] = v
    return kv


def count(kv, key, default, lo=0, hi=32):
    try:
        n = int(kv.get(key, default))
    except ValueError:
        raise ScriptError(key + ' must be a number')
    if n < lo or n > hi:
        raise ScriptError('%s must be %d..%d' % (key, lo, hi))
    return n


class Unit:
    """The state of a module or of one of its sub-modules."""

    def __init__(self, kind, kv):
        self.kind = kind
        self.di_count = count(kv, 'di', 8)
        self.do_count = count(kv, 'do', 8)
        self.channels = count(kv, 'channels', {'ai': 8, 'ao': 4, 'counter': 2}.get(kind, 0))
        self.fmt = kv.get('format', 'hex')
        if self.fmt not in ('hex', 'dec'):
            raise ScriptError('format must be hex or dec')
        self.di = 0
        self.do = 0
        self.latch_in = [0, 0]   # [0] low latch, [1] high latch
        self.latch_out = [0, 0]
        self.dicounter = [0] * 32
        self.counter = [0] * 32
        self.overflow = [0] * 32
        self.ai = ['%+07.3f' % 0.0] * 32
        self.ao = [0.0] * 32

    def mask(self, n):
        return 0 if n <= 0 else (1 << min(n, 32)) - 1

    def set_di(self, v):
        v &= self.mask(self.di_count)
        rising = v & ~self.di
        for i in range(32):
            if rising >> i & 1:
                self.dicounter[i] += 1
        self.di = v
        self.latch_in[1] |= v
        self.latch_in[0] |= ~v & self.mask(self.di_count)

    def set_do(self, v):
        v &= self.mask(self.do_count)
        self.do = v
        self.latch_out[1] |= v
        self.latch_out[0] |= ~v & self.mask(self.do_count)

    def dio_data(self):
        dob = (self.do_count + 7) // 8
        dib = (self.di_count + 7) // 8
        if self.do_count >= 32 and self.di_count == 0:
            return '%08X' % self.do
        if self.di_count >= 32 and self.do_count == 0:
            return '%08X' % self.di
        s = ''
        if dob:
            s += '%0*X' % (2 * dob, self.do)
        if dib:
            s += '%0*X' % (2 * dib, self.di)
        return s

    def latch_data(self, t):
        li, lo = self.latch_in[t], self.latch_out[t]
        di, do = self.di_count, self.do_count
        if di == 0:
            return '%02X0000' % lo if do <= 8 else ('%04X00' % lo if do <= 16 else '%08X' % lo)
        if do == 0:
            return '%02X0000' % li if di <= 8 else ('%04X00' % li if di <= 16 else '%08X' % li)
        total = di + do
        if total <= 8:
            return '0%X0%X' % (lo & 0xF, li & 0xF)
        if total <= 16:
            return '%02X%02X' % (lo & 0xFF, li & 0xFF)
        return '0%04X%04X' % (lo & 0xFFFF, li & 0xFFFF)

    def set_key(self, key, value):
        m = re.match(r'^(di|do|dicounter|counter|overflow|aitext|ai|ao)(\d*)$', key)
        if not m:
            raise ScriptError('unknown key ' + key)
        name, idx = m.group(1), m.group(2)
        try:
            if name in ('di', 'do'):
                (self.set_di if name == 'di' else self.set_do)(int(value, 16))
                return
            i = int(idx) if idx else 0
            if i >= 32:
                raise ScriptError('channel must be 0..31')
            if name == 'ai':
                try:
                    self.ai[i] = '%+07.3f' % float(value)
                except ValueError:
                    self.ai[i] = value
            elif name == 'aitext':
                self.ai[i] = value
            elif name == 'ao':
                self.ao[i] = float(value)
            else:
                getattr(self, name)[i] = int(value)
        except ValueError:
            raise ScriptError('bad value for ' + key)

    def get_key(self, key):
        m = re.match(r'^(di|do|dicounter|counter|overflow|aitext|ai|ao)(\d*)$', key)
        if not m:
            return '?'
        name, idx = m.group(1), m.group(2)
        if name in ('di', 'do'):
            return '%X' % getattr(self, name)
        i = int(idx) if idx else 0
        if i >= 32:
            return '?'
        if name == 'ao':
            return '%.3f' % self.ao[i]
        if name == 'aitext':
            return self.ai[i]
        return str(getattr(self, name)[i])


HEX = r'[0-9A-F]'


class Module:
    def __init__(self, addr, kind, kv):
        if kind not in ('dio', 'ai', 'ao', 'counter'):
            raise ScriptError('unknown module kind ' + kind)
        for k in kv:
            if k not in ('di', 'do', 'channels', 'format', 'name'):
                raise ScriptError('unknown module key ' + k)
        self.addr = addr
        self.kind = kind
        self.kv = kv
        self.name = kv.get('name', {'dio': '5050', 'ai': '5017', 'ao': '5024', 'counter': '5080'}[kind])
        self.main = Unit(kind, kv)
        self.subs = {}

    def unit(self, slot):
        if slot is None:
            return self.main
        if slot not in self.subs:
            self.subs[slot] = Unit(self.kind, self.kv)
        return self.subs[slot]

    def answer(self, cmd):
        """Reply text for a command addressed to this module (without checksum and CR)."""
        aa = '%02X' % self.addr
        p, r = cmd[0], cmd[3:]
        if p == '$' and r == 'M':
            return '!' + aa + self.name
        handler = getattr(self, 'on_' + self.kind)
        reply = handler(p, r, aa)
        return reply if reply is not None else '?' + aa

    def on_dio(self, p, r, aa):
        m = lambda pat: re.match('^' + pat + '$', r)
        if p == '@':
            if r == '':
                return '>' + self.main.dio_data()
            if r == 'DI':
                return '!' + aa + '0' + self.main.dio_data()
            g = m('DO(' + HEX + '{2})')
            if g:
                self.main.set_do(int(g.group(1), 16)); return '!' + aa
            g = m('(' + HEX + '{1,8})')
            if g:
                self.main.set_do(int(g.group(1), 16)); return '>'
            g = m(r'S(\d)')
            if g:
                return '>' + self.unit(int(g.group(1))).dio_data()
            g = m(r'S(\d)(' + HEX + '{8})')
            if g:
                self.unit(int(g.group(1))).set_do(int(g.group(2), 16)); return '>'
            g = m(r'S(\d)SC(' + HEX + r'{2})([01])')
            if g:
                return self.bit(self.unit(int(g.group(1))), int(g.group(2), 16), int(g.group(3)))
            return None
        if p == '#':
            g = m(r'([ABCD])(\d)(\d\d)')
            if g:
                ch = 'ABCD'.index(g.group(1)) * 8 + int(g.group(2))
                return self.bit(self.main, ch, int(g.group(3)))
            g = m(r'S(\d)00(' + HEX + '{2}|' + HEX + '{4})')
            if g:
                self.unit(int(g.group(1))).set_do(int(g.group(2), 16)); return '>'
            g = m(r'S(\d)1(' + HEX + r')0(\d)')
            if g:
                return self.bit(self.unit(int(g.group(1))), int(g.group(2), 16), int(g.group(3)))
            g = m('(' + HEX + '{1,2})')
            if g:
                return self.dicount(self.main, int(g.group(1), 16), aa)
            g = m(r'S(\d)C(' + HEX + '{1,2})')
            if g:
                return self.dicount(self.unit(int(g.group(1))), int(g.group(2), 16), aa)
            return None
        if p == '$':
            if r == 'C':
                self.clear_latch(self.main); return '!' + aa
            g = m(r'S(\d)C')
            if g:
                self.clear_latch(self.unit(int(g.group(1)))); return '!' + aa
            g = m('C(' + HEX + '{1,2})')
            if g:
                return self.dicount(self.main, int(g.group(1), 16), aa, clear=True)
            g = m('S(' + HEX + ')C(' + HEX + '{1,2})')
            if g:
                return self.dicount(self.unit(int(g.group(1), 16)), int(g.group(2), 16), aa, clear=True)
            g = m('L([01])')
            if g:
                return '!' + self.main.latch_data(int(g.group(1)))
            g = m(r'S(\d)L([01])')
            if g:
                return '!' + self.unit(int(g.group(1))).latch_data(int(g.group(2)))
        return None

    def bit(self, u, ch, b):
        if ch >= u.do_count:
            return None
        u.set_do(u.do | (1 << ch) if b else u.do & ~(1 << ch))
        return '>'

    def dicount(self, u, ch, aa, clear=False):
        if ch >= u.di_count:
            return None
        if clear:
            u.dicounter[ch] = 0
            return '!' + aa
        return '!' + aa + '%05d' % u.dicounter[ch]

    def clear_latch(self, u):
        u.latch_in = [0, 0]
        u.latch_out = [0, 0]

    def on_ai(self, p, r, aa):
        if p != '#':
            return None
        m = lambda pat: re.match('^' + pat + '$', r)
        if r == '':
            return '>' + ''.join(self.main.ai[:self.main.channels])
        g = m(r'S(\d)')
        if g:
            u = self.unit(int(g.group(1)))
            return '>' + ''.join(u.ai[:u.channels])
        g = m(r'S(\d)C(\d+)')
        if g:
            u, ch = self.unit(int(g.group(1))), int(g.group(2))
            return '>' + u.ai[ch] if ch < u.channels else None
        g = m('(' + HEX + '{1,2})')
        if g:
            ch = int(g.group(1), 16)
            return '>' + self.main.ai[ch] if ch < self.main.channels else None
        return None

    def on_ao(self, p, r, aa):
        m = lambda pat: re.match('^' + pat + '$', r)
        num = r'([+-]?\d+\.\d+)'
        if p == '#':
            g = m(r'S(\d)C(\d)' + num)
            if g:
                return self.ao_write(self.unit(int(g.group(1))), int(g.group(2)), g.group(3))
            if self.main.channels == 1 and m(num):
                # A one-channel module takes the value alone, whatever its width.
                return self.ao_write(self.main, 0, r)
            g = m(r'(\d)([+-]\d+\.\d+)')
            if g:
                return self.ao_write(self.main, int(g.group(1)), g.group(2))
            if len(r) == 6 and m(num):
                return self.ao_write(self.main, 0, r)
            g = m(r'(\d)(-?\d+\.\d+)')
            if g:
                return self.ao_write(self.main, int(g.group(1)), g.group(2))
            return None
        if p == '$':
            if r == '6':
                return '!' + aa + '%+07.3f' % self.main.ao[0]
            g = m('6(' + HEX + ')')
            if g:
                ch = int(g.group(1), 16)
                return '!' + aa + '%+07.3f' % self.main.ao[ch] if ch < self.main.channels else None
            g = m(r'S(\d)C(\d)6')
            if g:
                u, ch = self.unit(int(g.group(1))), int(g.group(2))
                return '!' + aa + '%+07.3f' % u.ao[ch] if ch < u.channels else None
        return None

    def ao_write(self, u, ch, value):
        if ch >= u.channels:
            return None
        u.ao[ch] = float(value)
        return '>'

    def on_counter(self, p, r, aa):
        m = lambda pat: re.match('^' + pat + '$', r)
        if p == '#':
            g = m('(' + HEX + ')') or m('S(' + HEX + ')C(' + HEX + ')')
            if g:
                u = self.main if len(g.groups()) == 1 else self.unit(int(g.group(1), 16))
                ch = int(g.groups()[-1], 16)
                if ch >= u.channels:
                    return None
                v = u.counter[ch] & 0xFFFFFFFF
                return '>' + ('%011d' % v if u.fmt == 'dec' else '%08X' % v)
            return None
        if p == '$':
            g = m('([67])(' + HEX + ')')
            if g:
                u, op, ch = self.main, g.group(1), int(g.group(2), 16)
            else:
                g = m('S(' + HEX + ')C(' + HEX + ')([67])')
                if not g:
                    return None
                u, ch, op = self.unit(int(g.group(1), 16)), int(g.group(2), 16), g.group(3)
            if ch >= u.channels:
                return None
            if op == '6':
                u.counter[ch] = 0
                u.overflow[ch] = 0
                return '!' + aa
            return '!' + aa + '%01d' % min(u.overflow[ch], 9)
        return None


class Rule:
    def __init__(self, once, pattern, action, args):
        self.once, self.pattern, self.action, self.args = once, pattern, action, args


class Sim:
    def __init__(self, opts):
        self.opts = opts
        self.modules = {}
        self.rules = []
        self.pending = []  # (due time, bytes)
        self.log = open(opts.log, 'a', buffering=1) if opts.log else None
        self.rx = bytearray()
        self.baud = None

    def write_log(self, what, data=None):
        if self.log:
            text = what if data is None else what + ' ' + escape(data)
            self.log.write('%d %s\n' % (now_ms(), text))

    # ---- script and control lines
    def line(self, text, control=False):
        text = text.strip()
        if not text or text == '#' or text.startswith('# '):
            return
        if '=>' in text:
            left, right = text.split('=>', 1)
            lw = left.split()
            once = bool(lw) and lw[0] == 'once'
            if once:
                lw = lw[1:]
            if len(lw) != 1:
                raise ScriptError('expected [once] COMMAND => ACTION')
            right = right.strip()
            action, _, rest = right.partition(' ')
            if action not in ('reply', 'delay', 'silent', 'badsum', 'long', 'raw'):
                raise ScriptError('unknown action ' + action)
            args = rest
            if action == 'delay':
                ms, _, t = rest.partition(' ')
                if not ms.isdigit():
                    raise ScriptError('delay needs milliseconds')
                args = (int(ms), t)
            elif action == 'long':
                parts = rest.split()
                if not parts or not parts[0].isdigit() or len(parts) > 2 or (len(parts) == 2 and len(parts[1]) != 1):
                    raise ScriptError('long needs a count and an optional character')
                args = (int(parts[0]), parts[1] if len(parts) == 2 else 'A')
            self.rules.append(Rule(once, lw[0], action, args))
            return
        w = text.split()
        if w[0] == 'module':
            if len(w) < 3:
                raise ScriptError('expected module AA KIND [key=value ...]')
            addr = self.address(w[1])
            self.modules[addr] = Module(addr, w[2], parse_kv(w[3:]))
        elif w[0] == 'set':
            if len(w) < 3:
                raise ScriptError('expected set AA key=value ...')
            mod = self.modules.get(self.address(w[1]))
            if not mod:
                raise ScriptError('no module at ' + w[1])
            for k, v in parse_kv(w[2:]).items():
                slot = None
                g = re.match(r'^S(\d)\.(.*)$', k)
                if g:
                    slot, k = int(g.group(1)), g.group(2)
                mod.unit(slot).set_key(k, v)
        elif w[0] == 'get' and control and len(w) == 3:
            mod = self.modules.get(self.address(w[1]))
            key = w[2]
            slot = None
            g = re.match(r'^S(\d)\.(.*)$', key)
            if g:
                slot, key = int(g.group(1)), g.group(2)
            val = mod.unit(slot).get_key(key) if mod else '?'
            sys.stdout.write('VALUE %s %s %s\n' % (w[1], w[2], val))
            sys.stdout.flush()
        elif w[0] == 'clear-rules' and control:
            self.rules = []
        else:
            raise ScriptError('unknown line: ' + text)

    def address(self, text):
        if not re.match(r'^[0-9A-Fa-f]{1,2}$', text):
            raise ScriptError('address must be 1 or 2 hexadecimal digits: ' + text)
        return int(text, 16)

    # ---- frames
    def frame(self, raw):
        """raw: a frame without its CR."""
        self.write_log('RX', raw + b'\r')
        body = raw
        if self.opts.checksum:
            if len(body) < 2 or checksum(body[:-2]) != body[-2:].upper():
                self.write_log('BADSUM', raw + b'\r')
                return
            body = body[:-2]
        cmd = body.decode('latin-1')
        for rule in self.rules:
            if rule.pattern == '*' or rule.pattern == cmd:
                if rule.once:
                    self.rules.remove(rule)
                self.act(rule)
                return
        if len(cmd) < 3 or cmd[0] not in '#@$%~' or not re.match(r'^[0-9A-F]{2}$', cmd[1:3]):
            return
        mod = self.modules.get(int(cmd[1:3], 16))
        if mod:
            self.send(mod.answer(cmd).encode('latin-1'))

    def act(self, rule):
        a = rule.action
        if a == 'reply':
            self.send(rule.args.encode('latin-1'))
        elif a == 'delay':
            self.send(rule.args[1].encode('latin-1'), delay_ms=rule.args[0])
        elif a == 'badsum':
            t = rule.args.encode('latin-1')
            bad = ('%02X' % ((sum(t) + 1) & 0xFF)).encode()
            self.queue(t + bad + b'\r', 0)
        elif a == 'long':
            n, ch = rule.args
            self.queue(ch.encode('latin-1') * n + b'\r', 0)
        elif a == 'raw':
            self.queue(unescape(rule.args), 0)

    def send(self, text, delay_ms=0):
        if self.opts.checksum:
            text += checksum(text)
        self.queue(text + b'\r', delay_ms)

    def queue(self, data, delay_ms):
        self.pending.append((time.monotonic() + delay_ms / 1000.0, data))
        self.pending.sort(key=lambda p: p[0])


def open_line(opts):
    if opts.pty_link:
        master, slave = os.openpty()
        tty.setraw(slave)
        path = os.ttyname(slave)
        try:
            os.unlink(opts.pty_link)
        except FileNotFoundError:
            pass
        os.symlink(path, opts.pty_link)
        return master, slave, opts.pty_link
    fd = os.open(opts.device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd, None, opts.device


def main():
    ap = argparse.ArgumentParser(description='VELK serial-module simulator')
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument('--pty-link')
    g.add_argument('--device')
    ap.add_argument('--checksum', action='store_true')
    ap.add_argument('--addresses', default='')
    ap.add_argument('--module', action='append', default=[])
    ap.add_argument('--script')
    ap.add_argument('--log')
    ap.add_argument('--control', action='store_true')
    opts = ap.parse_args()

    sim = Sim(opts)
    try:
        for a in filter(None, opts.addresses.split(',')):
            sim.line('module %s dio' % a.strip())
        for m in opts.module:
            sim.line('module ' + m)
        if opts.script:
            with open(opts.script) as f:
                for n, text in enumerate(f, 1):
                    try:
                        sim.line(text)
                    except ScriptError as e:
                        raise ScriptError('%s line %d: %s' % (opts.script, n, e))
    except (ScriptError, OSError) as e:
        sys.stderr.write('velk_sim: %s\n' % e)
        return 2

    fd, keep, path = open_line(opts)
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    signal.signal(signal.SIGINT, lambda *a: stop.append(1))
    fl = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, fl | os.O_NONBLOCK)
    sys.stdout.write('READY %s\n' % path)
    sys.stdout.flush()

    ctl = sys.stdin.fileno() if opts.control else None
    ctl_buf = b''
    try:
        while not stop:
            # The baud rate the client set (a pty master reports its tty's settings).
            try:
                b = BAUDS.get(termios.tcgetattr(fd)[5])
                if b != sim.baud:
                    sim.baud = b
                    sim.write_log('BAUD %s' % b)
            except termios.error:
                pass
            timeout = 0.05
            if sim.pending:
                timeout = max(0.0, min(timeout, sim.pending[0][0] - time.monotonic()))
            rl = [fd] + ([ctl] if ctl is not None else [])
            try:
                ready, _, _ = select.select(rl, [], [], timeout)
            except InterruptedError:
                continue
            if fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError as e:
                    if e.errno not in (errno.EAGAIN, errno.EIO):
                        raise
                    data = b''
                    time.sleep(0.01)
                for byte in data:
                    if byte == 0x0D:
                        sim.frame(bytes(sim.rx))
                        sim.rx = bytearray()
                    else:
                        sim.rx.append(byte)
                        if len(sim.rx) > MAX_FRAME:
                            sim.write_log('DROP %d' % len(sim.rx))
                            sim.rx = bytearray()
            if ctl is not None and ctl in ready:
                chunk = os.read(ctl, 4096)
                if not chunk:
                    break
                ctl_buf += chunk
                while b'\n' in ctl_buf:
                    text, ctl_buf = ctl_buf.split(b'\n', 1)
                    try:
                        sim.line(text.decode('latin-1'), control=True)
                        sys.stdout.write('OK\n')
                    except ScriptError as e:
                        sys.stdout.write('ERROR %s\n' % e)
                    sys.stdout.flush()
            t = time.monotonic()
            while sim.pending and sim.pending[0][0] <= t:
                _, data = sim.pending.pop(0)
                sim.write_log('TX', data)
                while data:
                    try:
                        n = os.write(fd, data)
                        data = data[n:]
                    except BlockingIOError:
                        select.select([], [fd], [], 0.05)
    finally:
        if opts.pty_link:
            try:
                if os.path.islink(opts.pty_link):
                    os.unlink(opts.pty_link)
            except OSError:
                pass
    return 0


if __name__ == '__main__':
    sys.exit(main())
