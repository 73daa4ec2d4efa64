#!/usr/bin/env python3
"""Opens the sealed session ID of a ClientHello the way a REALITY server does.

Usage: reality_open.py <hello message hex> <server X25519 private key hex>
Prints the 16 opened bytes in hex, or exits non-zero when they do not open.
"""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import (X25519PrivateKey,
                                                              X25519PublicKey)
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def client_x25519_public(msg):
    # handshake header 4, version 2, random 32, then session ID, suites,
    # compression methods and the extensions.
    at = 4 + 2 + 32
    at += 1 + msg[at]
    at += 2 + int.from_bytes(msg[at:at + 2], "big")
    at += 1 + msg[at]
    end = at + 2 + int.from_bytes(msg[at:at + 2], "big")
    at += 2
    shares = {}
    while at < end:
        etype = int.from_bytes(msg[at:at + 2], "big")
        elen = int.from_bytes(msg[at + 2:at + 4], "big")
        body = msg[at + 4:at + 4 + elen]
        at += 4 + elen
        if etype != 51:
            continue
        p = 2
        while p < len(body):
            group = int.from_bytes(body[p:p + 2], "big")
            klen = int.from_bytes(body[p + 2:p + 4], "big")
            shares[group] = body[p + 4:p + 4 + klen]
            p += 4 + klen
    if 0x001D in shares:
        return shares[0x001D]
    if 0x11EC in shares:  # ML-KEM-768 encapsulation key, then X25519
        return shares[0x11EC][1184:]
    if 0x6399 in shares:  # X25519 first
        return shares[0x6399][:32]
    raise SystemExit("no X25519 share")


def main():
    msg = bytes.fromhex(sys.argv[1])
    server = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
    shared = server.exchange(X25519PublicKey.from_public_bytes(client_x25519_public(msg)))
    random = msg[6:38]
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=random[:20],
               info=b"REALITY").derive(shared)
    sealed = msg[39:71]
    aad = msg[:39] + bytes(32) + msg[71:]
    plain = AESGCM(key).decrypt(random[20:], sealed, aad)
    print(plain.hex())


main()
