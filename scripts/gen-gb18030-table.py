#!/usr/bin/env python3
"""Writes core/src/util/gb18030_table.cpp: the two-byte index and the four-byte ranges of the
WHATWG gb18030 decoder.

The two-byte index is read from glibc's GB18030 converter (iconv), one pointer at a time, and
then corrected where glibc's table is not the WHATWG index: glibc maps 24 two-byte codes to
vertical forms, CJK radicals and supplementary ideographs that the index keeps in the Private
Use Area. The four-byte ranges follow from the index itself: every BMP code point outside
ASCII, the surrogates and the index, in ascending order, takes the next pointer (the index is
taken with A8BC as U+E7C7 for this, which puts U+1E3F at pointer 7457; the decoder answers
U+E7C7 for that pointer). The script checks the result against glibc and stops on any
difference it cannot explain.

Usage: scripts/gen-gb18030-table.py [output]
"""
import ctypes
import ctypes.util
import sys

LEADS = range(0x81, 0xFF)
TRAILS = list(range(0x40, 0x7F)) + list(range(0x80, 0xFF))

# Two-byte codes that the WHATWG index maps into the Private Use Area, where glibc does not.
PUA_FIXES = {
    0xA6D9: 0xE78D, 0xA6DA: 0xE78E, 0xA6DB: 0xE78F, 0xA6DC: 0xE790, 0xA6DD: 0xE791,
    0xA6DE: 0xE792, 0xA6DF: 0xE793, 0xA6EC: 0xE794, 0xA6ED: 0xE795, 0xA6F3: 0xE796,
    0xFE51: 0xE816, 0xFE52: 0xE817, 0xFE53: 0xE818, 0xFE59: 0xE81E, 0xFE61: 0xE826,
    0xFE66: 0xE82B, 0xFE67: 0xE82C, 0xFE6C: 0xE831, 0xFE6D: 0xE832, 0xFE76: 0xE83B,
    0xFE7E: 0xE843, 0xFE90: 0xE854, 0xFE91: 0xE855, 0xFEA0: 0xE864,
}


class Iconv:
    def __init__(self):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        libc.iconv_open.restype = ctypes.c_void_p
        libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        pp = ctypes.POINTER(ctypes.c_char_p)
        sp = ctypes.POINTER(ctypes.c_size_t)
        libc.iconv.restype = ctypes.c_size_t
        libc.iconv.argtypes = [ctypes.c_void_p, pp, sp, pp, sp]
        self.libc = libc
        self.cd = libc.iconv_open(b"UTF-32BE", b"GB18030")
        if self.cd in (None, ctypes.c_void_p(-1).value):
            sys.exit("glibc has no GB18030 converter")

    def decode(self, data):
        """The one code point that `data` stands for, or None."""
        self.libc.iconv(self.cd, None, None, None, None)
        inb = ctypes.create_string_buffer(data, len(data))
        outb = ctypes.create_string_buffer(64)
        ip = ctypes.c_char_p(ctypes.addressof(inb))
        il = ctypes.c_size_t(len(data))
        op = ctypes.c_char_p(ctypes.addressof(outb))
        ol = ctypes.c_size_t(64)
        r = self.libc.iconv(self.cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol))
        out = outb.raw[: 64 - ol.value]
        if r == ctypes.c_size_t(-1).value or il.value != 0 or len(out) != 4:
            return None
        return int.from_bytes(out, "big")


def four_byte(pointer):
    b1, rest = divmod(pointer, 12600)
    b2, rest = divmod(rest, 1260)
    b3, b4 = divmod(rest, 10)
    return bytes([0x81 + b1, 0x30 + b2, 0x81 + b3, 0x30 + b4])


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else "core/src/util/gb18030_table.cpp"
    conv = Iconv()

    index = []
    for lead in LEADS:
        for trail in TRAILS:
            code = lead << 8 | trail
            cp = conv.decode(bytes([lead, trail]))
            if cp is None:
                sys.exit(f"glibc cannot decode {code:04X}")
            index.append(PUA_FIXES.get(code, cp))
    assert len(index) == 23940
    assert all(cp <= 0xFFFF for cp in index), "a two-byte code outside the BMP is left"
    assert len(set(index)) == len(index), "two pointers share a code point"
    assert index[(0xA3 - 0x81) * 190 + 0xA0 - 0x41] == 0xE5E5
    assert index[(0xA1 - 0x81) * 190 + 0xA1 - 0x41] == 0x3000
    assert index[(0xA8 - 0x81) * 190 + 0xBC - 0x41] == 0x1E3F

    # Ranks of the four-byte code points, as in the table before A8BC and U+1E3F traded places.
    taken = set(index)
    taken.discard(0x1E3F)
    taken.add(0xE7C7)
    linear = [cp for cp in range(0x80, 0x10000) if cp not in taken and not 0xD800 <= cp <= 0xDFFF]
    assert len(linear) == 39420, len(linear)
    assert linear[7457] == 0x1E3F
    ranges = []
    for pointer, cp in enumerate(linear):
        if not ranges or cp != ranges[-1][1] + (pointer - ranges[-1][0]):
            ranges.append((pointer, cp))
    ranges.append((189000, 0x10000))

    # Against glibc: four-byte codes differ only where the two-byte fixes moved code points.
    moved = {glibc for glibc in (conv.decode(bytes([c >> 8, c & 0xFF])) for c in PUA_FIXES)}
    moved |= set(PUA_FIXES.values())
    differ = []
    for pointer, cp in enumerate(linear):
        want = 0xE7C7 if pointer == 7457 else cp
        got = conv.decode(four_byte(pointer))
        if got != want:
            differ.append((pointer, want, got))
    unexplained = [d for d in differ if d[1] not in moved and d[2] not in moved]
    if unexplained:
        sys.exit("unexplained differences from glibc: " + repr(unexplained[:10]))

    with open(out_path, "w", encoding="utf-8") as f:
        f.write("// Generated by scripts/gen-gb18030-table.py; do not edit.\n")
        f.write("#include \"util/gb18030_table.h\"\n\nnamespace hand {\n\n")
        f.write("const std::uint16_t GB18030_INDEX[GB18030_INDEX_SIZE] = {\n")
        for i in range(0, len(index), 12):
            f.write("    " + ", ".join(f"0x{cp:04X}" for cp in index[i : i + 12]) + ",\n")
        f.write("};\n\n")
        f.write(f"const Gb18030Range GB18030_RANGES[GB18030_RANGES_SIZE] = {{\n")
        for i in range(0, len(ranges), 4):
            f.write("    " + " ".join(f"{{{p}, 0x{cp:04X}}}," for p, cp in ranges[i : i + 4]) + "\n")
        f.write("};\n\n}  // namespace hand\n")
    print(f"{out_path}: {len(index)} two-byte entries, {len(ranges)} ranges, "
          f"{len(differ)} four-byte codes differ from glibc (all from the two-byte fixes)")
    print("ranges size", len(ranges))


if __name__ == "__main__":
    main()
