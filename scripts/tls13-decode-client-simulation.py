#!/usr/bin/env python3
"""Reads the real ClientHellos that Debian's testssl.sh package keeps in
/etc/testssl/client-simulation.txt (handshakebytes per browser) and writes, for
the browsers our layout table is built from:

  tests/data/tls13/browsers/<slug>.hex   the hello as captured (TLS records,
                                          one line), with its source in a
                                          comment line; the layout test reads it
  tests/data/tls13/browsers/decoded.txt  every field decoded, for review

  scripts/tls13-decode-client-simulation.py [path of client-simulation.txt]
"""
import os
import re
import sys

SRC = sys.argv[1] if len(sys.argv) > 1 else "/etc/testssl/client-simulation.txt"
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "tls13", "browsers")

# testssl.sh's entry name -> our slug.
WANTED = {
    "Chrome 31 Win 7": "chrome31",
    "Chrome 57 Win 7": "chrome57",
    "Chrome 70 Win 10": "chrome70",
    "Chrome 73 (Win 10)": "chrome73",
    "Chrome 78 (Win 10)": "chrome78",
    "Chrome 79 (Win 10)": "chrome79",
    "Chrome 101 (Win 10)": "chrome101",
    "Edge 101 Win 10 21H2": "edge101",
    "Firefox 53 Win 7": "firefox53",
    "Firefox 62 Win 7": "firefox62",
    "Firefox 66 (Win 8.1/10)": "firefox66",
    "Firefox 100 (Win 10)": "firefox100",
    "Safari 12.1 (macOS 10.13.6)": "safari12_1_macos",
    "Safari 12.1 (iOS 12.2)": "safari12_1_ios12_2",
    "Safari 13.0 (macOS 10.14.6)": "safari13_0_macos",
    "Safari 15.4 (macOS 12.3.1)": "safari15_4_macos",
    "Android 11 (native)": "android11",
}

EXT_NAMES = {
    0x0000: "server_name", 0x0005: "status_request", 0x000a: "supported_groups",
    0x000b: "ec_point_formats", 0x000d: "signature_algorithms", 0x0010: "alpn",
    0x0012: "sct", 0x0015: "padding", 0x0017: "extended_master_secret",
    0x001b: "compress_certificate", 0x001c: "record_size_limit", 0x0022: "delegated_credentials",
    0x0023: "session_ticket", 0x0028: "key_share(draft)", 0x0029: "pre_shared_key",
    0x002b: "supported_versions", 0x002d: "psk_key_exchange_modes", 0x0033: "key_share",
    0x3374: "npn", 0x4469: "alps(old)", 0x44cd: "alps", 0x7550: "channel_id",
    0xfe0d: "ech", 0xff01: "renegotiation_info", 0xff03: "ff03",
}


def is_grease(v):
    return (v & 0x0F0F) == 0x0A0A and (v >> 8) == (v & 0xFF)


def h4(v):
    return "G" if is_grease(v) else "%04x" % v


def u16s(b):
    return [b[i] << 8 | b[i + 1] for i in range(0, len(b) - 1, 2)]


def entries(text):
    names = re.findall(r'names\+=\("([^"]*)"\)', text)
    hellos = re.findall(r'handshakebytes\+=\("([0-9a-fA-F]*)"\)', text)
    assert len(names) == len(hellos), "names and handshakebytes do not pair up"
    return dict(zip(names, hellos))


def message(raw):
    msg, at = b"", 0
    while at + 5 <= len(raw):
        n = raw[at + 3] << 8 | raw[at + 4]
        msg += raw[at + 5 : at + 5 + n]
        at += 5 + n
    return msg


def decode(raw):
    m = message(raw)
    assert m[0] == 1, "not a ClientHello"
    p = 4 + 2 + 32
    sid_len = m[p]
    p += 1 + sid_len
    n = m[p] << 8 | m[p + 1]
    suites = u16s(m[p + 2 : p + 2 + n])
    p += 2 + n
    p += 1 + m[p]
    n = m[p] << 8 | m[p + 1]
    ext_bytes = m[p + 2 : p + 2 + n]
    exts, q = [], 0
    while q + 4 <= len(ext_bytes):
        t = ext_bytes[q] << 8 | ext_bytes[q + 1]
        ln = ext_bytes[q + 2] << 8 | ext_bytes[q + 3]
        exts.append((t, ext_bytes[q + 4 : q + 4 + ln]))
        q += 4 + ln
    lines = [
        "record version %04x, hello length %d, session id %d bytes" % (raw[1] << 8 | raw[2], len(m), sid_len),
        "cipher suites: " + ",".join(h4(s) for s in suites),
        "extensions: " + ",".join(h4(t) for t, _ in exts),
    ]
    for t, b in exts:
        name = "GREASE" if is_grease(t) else EXT_NAMES.get(t, "?")
        if t in (0x000a, 0x000d, 0x0022):
            val = ",".join(h4(v) for v in u16s(b[2:]))
        elif t == 0x002b:
            val = ",".join(h4(v) for v in u16s(b[1:]))
        elif t in (0x0033, 0x0028):
            r, val = b[2:], []
            while len(r) >= 4:
                ln = r[2] << 8 | r[3]
                val.append("%s(%d bytes)" % (h4(r[0] << 8 | r[1]), ln))
                r = r[4 + ln :]
            val = ",".join(val)
        elif t in (0x0010, 0x4469, 0x44cd):
            r, val = b[2:], []
            while r:
                val.append(r[1 : 1 + r[0]].decode())
                r = r[1 + r[0] :]
            val = ",".join(val)
        elif t == 0x001b:
            val = ",".join("%04x" % v for v in u16s(b[1:]))
        elif t == 0x0000:
            val = b[5:].decode()
        elif t == 0x0015:
            val = "%d zero bytes" % len(b)
        else:
            val = b.hex() if b else "(empty)"
        lines.append("  %s %s: %s" % (h4(t), name, val))
    return lines


def main():
    with open(SRC) as f:
        all_entries = entries(f.read())
    os.makedirs(OUT, exist_ok=True)
    report = ["# Decoded from " + SRC + " (Debian testssl.sh), by scripts/tls13-decode-client-simulation.py", ""]
    for name, slug in WANTED.items():
        if name not in all_entries:
            print("missing: " + name, file=sys.stderr)
            continue
        hexline = all_entries[name].lower()
        raw = bytes.fromhex(hexline)
        with open(os.path.join(OUT, slug + ".hex"), "w") as f:
            f.write("# testssl.sh client-simulation.txt: %s\n%s\n" % (name, hexline))
        report.append("## %s (%s)" % (name, slug))
        report.extend(decode(raw))
        report.append("")
    with open(os.path.join(OUT, "decoded.txt"), "w") as f:
        f.write("\n".join(report))


if __name__ == "__main__":
    main()
