"""The model resource files: the key settings (config/resource_keys.json), the keys and nonces
derived from them, the container (magic, then the enciphered ONNX model), and writing files
so that a failed run never leaves half of one behind."""

import json
import os
import tempfile
from pathlib import Path

from .cipher import chacha20_xor, sha256
from .pairs import pair_files

REPO_DIR = Path(__file__).resolve().parents[2]
DEFAULT_KEYS = REPO_DIR / "config" / "resource_keys.json"

MAGIC = b"re8hXOo\x01"

def load_keys(path):
    """The key settings; raises ValueError (naming the setting, never a value) when one is missing."""
    with open(path, "r", encoding="utf-8") as f:
        keys = json.load(f)
    for name in ("separator", "text48", "text40", "noncePrefix", "keyMaterial"):
        if name not in keys:
            raise ValueError(f"key settings lack '{name}'")
    missing = [k for *_, k1, k2 in pair_files() for k in (k1, k2) if k not in keys["keyMaterial"]]
    if missing:
        raise ValueError(f"key settings lack the key material of {sorted(set(missing))}")
    return keys

def derive_key(keys, lookup_name):
    """32-byte ChaCha20 key: SHA-256 of material, separator, 48-char text, separator, 40-char text."""
    material = keys["keyMaterial"][lookup_name].encode("utf-8").split(b"\0")[0]
    sep = keys["separator"].encode("utf-8")
    return sha256(material + sep + keys["text48"].encode("utf-8") + sep + keys["text40"].encode("utf-8"))


def base_name(path):
    return str(path).replace("\\", "/").rsplit("/", 1)[-1]


def derive_nonce(keys, file_name):
    """12-byte nonce: the head of SHA-256 of the nonce prefix followed by the file's base name."""
    return sha256(keys["noncePrefix"].encode("utf-8") + base_name(file_name).encode("utf-8"))[:12]

def encipher_resource(payload, keys, lookup_name, file_name):
    key = derive_key(keys, lookup_name)
    return MAGIC + chacha20_xor(payload, key, derive_nonce(keys, file_name))


def decipher_resource(blob, keys, lookup_name, file_name):
    """The inverse of encipher_resource; None for what the plug-in would refuse."""
    if len(blob) <= len(MAGIC) or blob[: len(MAGIC)] != MAGIC:
        return None
    return chacha20_xor(blob[len(MAGIC):], derive_key(keys, lookup_name), derive_nonce(keys, file_name))

def write_atomically(path, data):
    """Writes through a temporary file, so a failed run never leaves half a file behind."""
    path = Path(path)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix="." + path.name)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
