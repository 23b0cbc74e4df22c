"""ChaCha20 (RFC 8439) in numpy, and SHA-256, as core/resources/ enciphers and hashes."""

import hashlib

import numpy as np


def sha256(data):
    return hashlib.sha256(data).digest()

def _quarter_rounds(x):
    def qr(a, b, c, d):
        x[a] += x[b]; x[d] ^= x[a]; x[d] = (x[d] << np.uint32(16)) | (x[d] >> np.uint32(16))
        x[c] += x[d]; x[b] ^= x[c]; x[b] = (x[b] << np.uint32(12)) | (x[b] >> np.uint32(20))
        x[a] += x[b]; x[d] ^= x[a]; x[d] = (x[d] << np.uint32(8)) | (x[d] >> np.uint32(24))
        x[c] += x[d]; x[b] ^= x[c]; x[b] = (x[b] << np.uint32(7)) | (x[b] >> np.uint32(25))

    for _ in range(10):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)


def chacha20_blocks(key, nonce, counter, count):
    """`count` consecutive 64-byte ChaCha20 blocks (RFC 8439) from block counter `counter`."""
    if len(key) != 32 or len(nonce) != 12:
        raise ValueError("ChaCha20 needs a 32-byte key and a 12-byte nonce")
    state = np.zeros((16, count), dtype=np.uint32)
    state[0:4] = np.array([0x61707865, 0x3320646E, 0x79622D32, 0x6B206574], dtype=np.uint32)[:, None]
    state[4:12] = np.frombuffer(key, dtype="<u4").astype(np.uint32)[:, None]
    state[12] = (np.arange(count, dtype=np.uint64) + counter).astype(np.uint32)
    state[13:16] = np.frombuffer(nonce, dtype="<u4").astype(np.uint32)[:, None]
    work = [row.copy() for row in state]
    with np.errstate(over="ignore"):
        _quarter_rounds(work)
        out = np.stack([w + s for w, s in zip(work, state)])
    return out.T.astype("<u4").tobytes()


def chacha20_xor(data, key, nonce, counter=1):
    """XORs the ChaCha20 key stream over data; the first 64-byte block uses `counter`."""
    data = bytes(data)
    if not data:
        return b""
    blocks = (len(data) + 63) // 64
    stream = np.frombuffer(chacha20_blocks(key, nonce, counter, blocks), dtype=np.uint8)[: len(data)]
    return (np.frombuffer(data, dtype=np.uint8) ^ stream).tobytes()
