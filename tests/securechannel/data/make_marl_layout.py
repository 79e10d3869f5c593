#!/usr/bin/env python3
"""Writes marl_layout.bin: the data file a new file database holds after two
stores, written here from the file format alone so that the test compares the
C++ writer against an independent one.

Records, in the order stored:
  type 7, a 243-byte key (it fills the first page's text exactly), 600 bytes
  of data (running over three continuation pages);
  type 3, the key b"\\xe9t\\xe9" (bytes above 0x7f enter the hash as signed
  values), the data b"x".
The six identifier bytes at 0x3012 are left zero: they are random in a real
file, and the test copies them in before comparing.

Run: python3 make_marl_layout.py > marl_layout.bin
"""
import sys

RECORD_AREA = 0x3000
PAGE = 256
FIRST_TEXT = 243
NEXT_TEXT = 253


def key_hash(key):
    h = 0
    for b in key:
        signed = b - 256 if b > 127 else b
        h = (((h << 5) ^ (h >> 3)) + signed) & 0xFFFFFFFF
    return h & 0xFFF


def u24(v):
    return bytes([(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF])


class File:
    def __init__(self):
        self.buf = bytearray(0x5001)
        self.in_use = 1
        self.allocated = 32
        self.writes = 0

    def page_at(self, k):
        return RECORD_AREA + PAGE * k

    def bucket(self, b):
        return self.buf[3 * b:3 * b + 3]

    def store(self, rtype, key, data):
        text = key + data
        n = 1
        if len(text) > FIRST_TEXT:
            n += (len(text) - FIRST_TEXT + NEXT_TEXT - 1) // NEXT_TEXT
        pages = list(range(self.in_use, self.in_use + n))
        self.in_use += n
        assert self.in_use <= self.allocated
        at = 0
        for i, p in enumerate(pages):
            nxt = pages[i + 1] if i + 1 < n else 0
            off = self.page_at(p)
            if i == 0:
                page = u24(nxt | 0x800000) + u24(0) + u24(len(key)) + u24(len(data)) + bytes([rtype])
                room = FIRST_TEXT
            else:
                page = u24(nxt)
                room = NEXT_TEXT
            chunk = text[at:at + room]
            at += len(chunk)
            page += chunk
            self.buf[off:off + len(page)] = page
        b = key_hash(key)
        head = int.from_bytes(self.bucket(b), "big")
        if head == 0:
            self.buf[3 * b:3 * b + 3] = u24(pages[0])
        else:
            last = head
            while True:
                off = self.page_at(last)
                nxt = int.from_bytes(self.buf[off + 3:off + 6], "big")
                if nxt == 0:
                    break
                last = nxt
            off = self.page_at(last)
            self.buf[off + 3:off + 6] = u24(pages[0])
        self.writes += 1

    def header(self):
        h = u24(0) + u24(self.in_use) + u24(0) + u24(self.allocated) + u24(0)
        h += u24(0xCDEF12) + bytes(6) + self.writes.to_bytes(4, "big")
        off = self.page_at(0)
        self.buf[off:off + len(h)] = h


def main():
    f = File()
    key = bytes(ord("a") + i % 26 for i in range(243))
    data = bytes((i * 7) % 256 for i in range(600))
    f.store(7, key, data)
    f.store(3, b"\xe9t\xe9", b"x")
    f.header()
    sys.stdout.buffer.write(bytes(f.buf))


if __name__ == "__main__":
    main()
