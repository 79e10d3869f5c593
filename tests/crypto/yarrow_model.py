#!/usr/bin/env python3
"""Independent model of the random generator, for its golden vectors.

The model follows the generator's description, not its code: SHA-1 comes
from hashlib and two-key triple DES (encrypt, decrypt, encrypt with the first
key again) from the openssl command line ("des-ede", ECB, no padding). It
prints a C++ header with the vectors that rand_test.cc checks byte for byte:

    python3 tests/crypto/yarrow_model.py > tests/crypto/yarrow_vectors.h

The inputs of each case are built the same way in rand_test.cc; keep the two
in step.
"""

import hashlib
import subprocess
import sys

# The stored seed's mask, a fixed constant of the seed store's format.
SEED_MASK = bytes.fromhex("410f849aff442f280b3482b82743ad4e29a83e236fa513afdf")

CHECK_SAMPLES = 1024
CHECK_BLOCKS = 256
AUTO_RESEED_BLOCKS = 65536
THRESHOLD = 160000


def encode_number(value):
    """A count byte n, then the n low-order bytes, least significant first."""
    out = bytearray()
    while value:
        out.append(value & 0xFF)
        value >>= 8
    return bytes([len(out)]) + bytes(out)


_des_cache = {}


def des_ede(key16, block):
    """One block of two-key triple DES (EDE) under the 16-byte key."""
    cache_key = (key16, block)
    if cache_key not in _des_cache:
        out = subprocess.run(
            ["openssl", "enc", "-des-ede", "-e", "-nopad", "-K", key16.hex()],
            input=block, capture_output=True, check=True).stdout
        assert len(out) == 8, out
        _des_cache[cache_key] = out
    return _des_cache[cache_key]


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def stir(data):
    """Each 20-byte chunk (the last 1 to 20 bytes) by the start of its digest."""
    out = bytearray()
    for pos in range(0, len(data), 20):
        chunk = data[pos:pos + 20]
        out += hashlib.sha1(chunk).digest()[:len(chunk)]
    return bytes(out)


class Yarrow:
    def __init__(self, callback=None):
        self.pool = hashlib.sha1()
        self.estimates = [0] * 8
        self.block = bytes(8)
        self.block_pos = 0
        self.prev_block = bytes(8)
        self.counter = 0
        self.key = bytes(32)
        self.V = bytes(8)
        self.samples_since_check = 0
        self.blocks_since_check = 0
        self.blocks_since_reseed = 0
        self.last_reseed_explicit = 0
        self.callback = callback

    def E(self, block):
        return des_ede(self.key[:16], block)

    def add_sample(self, source, data, estimate):
        assert 0 <= source < 8
        credit = min(estimate, len(data) * 4000)
        self.estimates[source] = min(self.estimates[source] + credit, 0xFFFFFFFF)
        self.pool.update(encode_number(source))
        self.pool.update(encode_number(len(data)))
        self.pool.update(data)
        self.samples_since_check += 1
        if self.samples_since_check >= CHECK_SAMPLES:
            self.reseed_check()
            self.samples_since_check = 0

    def entropy_ok(self):
        credited = [e for e in self.estimates if e]
        if len(credited) < 2:
            return False
        return (sum(credited) - max(credited)) // (len(credited) - 1) >= THRESHOLD

    def reseed_check(self):
        if self.entropy_ok() and (self.last_reseed_explicit == 1 or
                                  self.blocks_since_reseed >= AUTO_RESEED_BLOCKS):
            self.reseed(0)

    def reseed(self, explicit):
        h0 = self.pool.digest()
        v = h0
        for i in range(8192):
            v = hashlib.sha1(v + h0 + encode_number(i)).digest()
        v = hashlib.sha1(v + self.key).digest()
        key = v + hashlib.sha1(v).digest()[:12]
        key = key[:16] + key[:8] + key[24:]
        self.key = key
        self.V = key[24:32]
        self.counter = int.from_bytes(self.E(bytes(8)), "little")
        self.pool = hashlib.sha1()
        self.estimates = [0] * 8
        self.block = bytes(8)
        self.block_pos = 0
        self.samples_since_check = 0
        self.blocks_since_check = 0
        self.blocks_since_reseed = 0
        self.last_reseed_explicit = explicit
        fresh = self.output(48)
        self.prev_block = self.x917_step()
        if self.callback is not None:
            self.callback(fresh)

    def x917_step(self):
        self.counter = (self.counter + 1) % (1 << 64)
        i_block = self.E(self.counter.to_bytes(8, "little"))
        block = self.E(xor(i_block, self.V))
        self.V = self.E(xor(block, i_block))
        return block

    def generate_block(self):
        if self.blocks_since_check >= CHECK_BLOCKS:
            self.reseed_check()
            self.blocks_since_check = 0
        self.blocks_since_check += 1
        self.blocks_since_reseed += 1
        self.block = self.x917_step()
        assert self.block != self.prev_block
        self.prev_block = self.block

    def output(self, n):
        out = bytearray()
        for _ in range(n):
            if self.block_pos == 0:
                self.generate_block()
            out.append(self.block[self.block_pos])
            self.block_pos = (self.block_pos + 1) % 8
        return bytes(out)


def pattern(n, start, step):
    return bytes((start + i * step) & 0xFF for i in range(n))


def case_explicit():
    """Fixed samples of three sources, an explicit reseed, then output."""
    handed = []
    y = Yarrow(handed.append)
    y.add_sample(0, pattern(32, 0, 1), 16000)
    y.add_sample(7, pattern(64, 0xA5, 3), 512000)
    y.add_sample(6, b"hello", 500)
    y.reseed(1)
    out = y.output(40) + y.output(13)
    return {"kExplicitHanded": handed[0], "kExplicitOutput": out}


def case_auto_by_samples():
    """After an explicit reseed, the 1024th sample's check reseeds at once."""
    handed = []
    y = Yarrow(handed.append)
    y.add_sample(7, pattern(20, 1, 1), 80000)
    y.reseed(1)
    for i in range(1024):
        y.add_sample(0 if i % 2 == 0 else 7, i.to_bytes(4, "little"), 1000)
    assert len(handed) == 2
    return {"kAutoSamplesHanded": handed[1], "kAutoSamplesOutput": y.output(32)}


def case_auto_by_blocks():
    """After an explicit reseed, the check of the 257th block reseeds."""
    handed = []
    y = Yarrow(handed.append)
    y.reseed(1)
    y.add_sample(0, pattern(100, 7, 5), 400000)
    y.add_sample(7, pattern(100, 9, 11), 400000)
    out = y.output(2100)
    assert len(handed) == 2
    return {"kAutoBlocksHanded": handed[1], "kAutoBlocksOutput": out}


def case_first_draw():
    """A thread's first draw from a stored seed whose entropy time is fresh.

    No collection runs: the stored seed, masked, is source 0 (500 per byte)
    and goes back stirred; the explicit reseed hands 48 bytes to the store,
    which XORs them with the stirred stored seed and keeps the 48 bytes.
    """
    stored = [pattern(64, 0x31, 7)]

    def write_seed(material):
        current = stir(stored[0])
        n = min(len(material), len(current))
        stored[0] = xor(material[:n], current[:n]) + material[n:]

    y = Yarrow(write_seed)
    seed = bytearray(stored[0])
    for i in range(min(len(seed), len(SEED_MASK))):
        seed[i] ^= SEED_MASK[i]
    y.add_sample(0, bytes(seed), len(seed) * 500)
    stored[0] = stir(bytes(seed))
    y.reseed(1)
    out = y.output(32)
    return {"kFirstDrawOutput": out, "kFirstDrawStoredSeed": stored[0]}


def main():
    vectors = {}
    for case in (case_explicit, case_auto_by_samples, case_auto_by_blocks, case_first_draw):
        vectors.update(case())
    w = sys.stdout.write
    w("// Golden vectors of the random generator, printed by yarrow_model.py\n")
    w("// (an independent model: hashlib's SHA-1, openssl's des-ede). Do not edit.\n")
    w("#ifndef ZARIC_TESTS_CRYPTO_YARROW_VECTORS_H\n#define ZARIC_TESTS_CRYPTO_YARROW_VECTORS_H\n\n")
    w("namespace yarrow_vectors {\n\n")
    for name, value in vectors.items():
        text = value.hex()
        w("inline constexpr char %s[] =\n" % name)
        for pos in range(0, len(text), 64):
            w('    "%s"' % text[pos:pos + 64])
            w(";\n" if pos + 64 >= len(text) else "\n")
    w("\n}  // namespace yarrow_vectors\n\n#endif  // ZARIC_TESTS_CRYPTO_YARROW_VECTORS_H\n")


if __name__ == "__main__":
    main()
