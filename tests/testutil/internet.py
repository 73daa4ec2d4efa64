#!/usr/bin/env python3
"""The servers of the test internet, in one process.

- DNS over UDP and TCP on each --dns address, port 53: A questions for the
  names given with --name NAME=IPv4 are answered; AAAA questions with an empty
  NOERROR answer; unknown names with NXDOMAIN; other types with REFUSED.
- HTTP on each --http address, port 80: every request is answered with 200 and
  the body "you are ADDR:PORT\n", the client address the server sees.
- UDP echo on each --echo address, port 7: every datagram comes back prefixed
  with "ADDR:PORT " of its sender.

Prints "ready" on standard output once every socket listens.
"""
import argparse
import socket
import socketserver
import struct
import sys
import threading


def parse_question(msg):
    if len(msg) < 12:
        return None
    qd = struct.unpack("!H", msg[4:6])[0]
    if qd != 1:
        return None
    p, labels = 12, []
    while True:
        if p >= len(msg):
            return None
        n = msg[p]
        p += 1
        if n == 0:
            break
        if n & 0xC0 or p + n > len(msg):
            return None
        labels.append(msg[p:p + n].decode("ascii", "replace").lower())
        p += n
    if p + 4 > len(msg):
        return None
    qtype, qclass = struct.unpack("!HH", msg[p:p + 4])
    return ".".join(labels), qtype, qclass, p + 4


def answer(msg, names):
    q = parse_question(msg)
    if q is None:
        return None
    name, qtype, _, end = q
    ident = msg[:2]
    rd = msg[2] & 0x01
    question = msg[12:end]

    def reply(rcode, answers=b"", count=0):
        flags = struct.pack("!BB", 0x80 | 0x04 | rd, 0x80 | rcode)
        return ident + flags + struct.pack("!HHHH", 1, count, 0, 0) + question + answers

    if qtype == 28:
        return reply(0)
    if qtype != 1:
        return reply(5)
    addr = names.get(name)
    if addr is None:
        return reply(3)
    rr = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(addr)
    return reply(0, rr, 1)


def serve_dns_udp(addr, names):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))

    def loop():
        while True:
            data, peer = s.recvfrom(4096)
            out = answer(data, names)
            if out is not None:
                s.sendto(out, peer)

    threading.Thread(target=loop, daemon=True).start()


class DnsTcp(socketserver.BaseRequestHandler):
    def handle(self):
        f = self.request
        while True:
            head = f.recv(2, socket.MSG_WAITALL)
            if len(head) < 2:
                return
            n = struct.unpack("!H", head)[0]
            data = f.recv(n, socket.MSG_WAITALL)
            out = answer(data, self.server.names)
            if out is None:
                return
            f.sendall(struct.pack("!H", len(out)) + out)


class Http(socketserver.BaseRequestHandler):
    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            data += chunk
        host, port = self.client_address[0], self.client_address[1]
        body = ("you are %s:%d\n" % (host, port)).encode()
        self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                             % len(body) + body)


class Server4(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


class Server6(Server4):
    address_family = socket.AF_INET6


def serve_tcp(addr, port, handler, **attrs):
    cls = Server6 if ":" in addr else Server4
    srv = cls((addr, port), handler)
    for k, v in attrs.items():
        setattr(srv, k, v)
    threading.Thread(target=srv.serve_forever, daemon=True).start()


def serve_echo(addr):
    s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 7))

    def loop():
        while True:
            data, peer = s.recvfrom(65535)
            s.sendto(("%s:%d " % (peer[0], peer[1])).encode() + data, peer)

    threading.Thread(target=loop, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dns", action="append", default=[])
    ap.add_argument("--http", action="append", default=[])
    ap.add_argument("--echo", action="append", default=[])
    ap.add_argument("--name", action="append", default=[])
    a = ap.parse_args()
    names = dict(n.lower().split("=", 1) for n in a.name)
    for addr in a.dns:
        serve_dns_udp(addr, names)
        serve_tcp(addr, 53, DnsTcp, names=names)
    for addr in a.http:
        serve_tcp(addr, 80, Http)
    for addr in a.echo:
        serve_echo(addr)
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
