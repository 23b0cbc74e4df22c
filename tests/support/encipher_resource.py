#!/usr/bin/python3
"""Enciphers a payload into a model resource file with an implementation that shares nothing
with the plug-in's: ChaCha20 from python3-cryptography, SHA-256 from hashlib. Run with
/usr/bin/python3.

  encipher_resource.py KEYS_JSON LOOKUP_NAME PAYLOAD_FILE OUT_FILE

The key comes from LOOKUP_NAME's key material, the nonce from OUT_FILE's base name (after the
last slash or backslash).
"""

import hashlib
import json
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

MAGIC = b"re8hXOo\x01"


def main():
    keys_path, lookup, payload_path, out_path = sys.argv[1:5]
    with open(keys_path, encoding="utf-8") as f:
        keys = json.load(f)
    sep = keys["separator"]
    key = hashlib.sha256((keys["keyMaterial"][lookup] + sep + keys["text48"] + sep + keys["text40"]).encode()).digest()
    base = out_path.replace("\\", "/").rsplit("/", 1)[-1]
    nonce = hashlib.sha256((keys["noncePrefix"] + base).encode()).digest()[:12]
    # This library takes a 16-byte nonce: the 32-bit little-endian block counter, then the nonce.
    encryptor = Cipher(algorithms.ChaCha20(key, (1).to_bytes(4, "little") + nonce), mode=None).encryptor()
    with open(payload_path, "rb") as f:
        payload = f.read()
    with open(out_path, "wb") as f:
        f.write(MAGIC + encryptor.update(payload) + encryptor.finalize())


if __name__ == "__main__":
    main()
