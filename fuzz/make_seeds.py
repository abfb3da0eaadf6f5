#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/.

Run it again after changing the input format of a target; the seeds it writes
are committed, so CI never needs to run it.
"""
import io
import os
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SEPARATOR = b"@@PKMELD@@"


def field(text, width):
    data = text.encode("latin-1") if isinstance(text, str) else text
    return data[:width] + b"\0" * (width - len(data[:width]))


def header(readers=("reader.txt",), system="Duskmoor BBS"):
    h = bytearray(1230)
    h[0] = 3
    for i, name in enumerate(readers[:5]):
        h[1 + 13 * i:1 + 13 * (i + 1)] = field(name, 13)
    h[192:192 + 41] = field("Sysop", 41)
    h[235:235 + 65] = field(system, 65)
    h[1002:1010] = b"reserved"  # a non-zero tail that a merge must clear
    return bytes(h)


def packet(areas, readers=("reader.txt",), newfiles=None):
    """areas: list of (number, [(date, text), ...]). Returns the member contents in
    the order of the fuzz targets: inf, mix, fti, dat, xti, newfiles.bw."""
    inf = header(readers)
    mix = fti = dat = xti = b""
    for number, messages in areas:
        inf += field(number, 6) + field("AREA" + number, 21) + field("Area " + number, 50) + b"\0\0\0"
        if not messages:
            continue
        mix += field(number, 6) + struct.pack("<HHI", len(messages), 1, len(fti))
        for i, (date, text) in enumerate(messages):
            fti += (field("From", 36) + field("To", 36) + field("Subject %d" % i, 72) + field(date, 20)
                    + struct.pack("<HHHIIHHHH", i + 1, 0, 0, len(dat), len(text), 0, 1, 2, 3))
            dat += text
            xti += struct.pack("<H", 0x0201 + i)
    lines = newfiles if newfiles is not None else ["FILE1.ZIP  a file", "FILE2.ZIP  another"]
    return [inf, mix, fti, dat, xti, "\r\n".join(lines).encode() + b"\r\n"]


def joined(parts):
    return SEPARATOR.join(parts)


DEST = packet([("1", [("19 Dec 26  10:00:00", b"new one"), ("01 Oct 26  10:00:00", b"old one")]),
               ("2", [("18 Dec 26  10:00:00", b"tech")]),
               ("5", [("  " * 10, b"blank date")])])
SOURCE = packet([("2", [("20 Dec 26  09:00:00", b"source text")] * 3), ("3", [("31 Feb 26  01:00:00", b"x")])],
                readers=("reader.txt", "../evil", "duskmoor.inf"))
PADDED = packet([("01", [("20 Dec 26  09:00:00", b"padded")]), ("1", [("20 Dec 26  09:00:00", b"plain")]),
                 ("GEN", [("xx Zzz 99", b"no number")])], newfiles=[])


def zip_bytes(members, method=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(2026, 12, 20, 12, 0, 0))
            info.compress_type = method
            if isinstance(data, tuple):  # (bytes, unix mode)
                data, mode = data
                info.create_system = 3
                info.external_attr = mode << 16
            z.writestr(info, data)
    return out.getvalue()


def central_offsets(data):
    """(local header offset, central header offset) of the first member."""
    return data.find(b"PK\x03\x04"), data.find(b"PK\x01\x02")


def flag_encrypted(data):
    data = bytearray(data)
    local, central = central_offsets(data)
    data[local + 6] |= 1
    data[central + 8] |= 1
    return bytes(data)


def wrong_crc(data):
    data = bytearray(data)
    local, central = central_offsets(data)
    data[local + 14] ^= 0xFF
    data[central + 16] ^= 0xFF
    return bytes(data)


def short_size(data):
    data = bytearray(data)
    local, central = central_offsets(data)
    struct.pack_into("<I", data, local + 22, 3)
    struct.pack_into("<I", data, central + 24, 3)
    return bytes(data)


def texts_reversed(parts):
    """The packet with its texts in the .DAT in the reverse order of its headers, as
    a merged packet or another system may lay them out."""
    parts = list(parts)
    fti = bytearray(parts[2])
    dat = parts[3]
    out = b""
    for at in reversed(range(0, len(fti) - len(fti) % 186, 186)):
        ptr, length = struct.unpack_from("<II", fti, at + 170)
        struct.pack_into("<I", fti, at + 170, len(out))
        out += dat[ptr:ptr + length]
    parts[2], parts[3] = bytes(fti), out
    return parts


def with_mix(parts, change):
    parts = list(parts)
    mix = bytearray(parts[1])
    change(mix)
    parts[1] = bytes(mix)
    return parts


def with_fti(parts, change):
    parts = list(parts)
    fti = bytearray(parts[2])
    change(fti)
    parts[2] = bytes(fti)
    return parts


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    names = ["duskmoor.inf", "duskmoor.mix", "duskmoor.fti", "duskmoor.dat", "duskmoor.xti", "newfiles.bw"]
    # Record readers: whole files of each kind, one with a torn last record, and a
    # header whose reader files climb out, are protected or differ by case.
    inf = header(("reader.txt", "../evil", "BULLETIN", "a.inf", "/etc/passwd")) + DEST[0][1230:]
    write("record_readers", "inf", inf)
    write("record_readers", "mix_torn", DEST[1] + b"\x31\x00\x00\x00\x00\x00")
    write("record_readers", "fti", DEST[2])
    write("record_readers", "header_case", header(("READER.TXT", "bulletin", "A.INF", "..\\x", ".")))

    # Unpack: a plain packet, hostile names, case twins, a link, and damaged members.
    plain = list(zip(names, DEST))
    write("unpack", "packet", zip_bytes(plain))
    write("unpack", "stored", zip_bytes(plain, zipfile.ZIP_STORED))
    write("unpack", "names", zip_bytes([("../duskmoor.inf", DEST[0]), ("/abs/duskmoor.mix", DEST[1]),
                                        ("C:\\bbs\\duskmoor.fti", DEST[2]), ("sub\\..\\duskmoor.dat", DEST[3]),
                                        ("dir/", b""), (".hidden", b"h"), ("ctl\x01.xti", b"c")]))
    write("unpack", "case", zip_bytes([("DUSKMOOR.INF", DEST[0]), ("duskmoor.inf", SOURCE[0])]))
    write("unpack", "link", zip_bytes([("duskmoor.inf", (b"../outside/victim", 0o120777)),
                                       ("duskmoor.xti", (DEST[4], 0o100644))]))
    single = zip_bytes([("duskmoor.dat", DEST[3] * 20)])
    write("unpack", "encrypted", flag_encrypted(single))
    write("unpack", "crc", wrong_crc(single))
    write("unpack", "inflates_more", short_size(single))

    # Merge: destination parts, then source parts, then the reader file.
    write("merge", "shared_area", joined(DEST + SOURCE + [b"reader text"]))
    write("merge", "padded_numbers", joined(PADDED + DEST + [b""]))
    write("merge", "counts_beyond", joined(DEST + [SOURCE[0], SOURCE[1], SOURCE[2][:186]] + SOURCE[3:]))
    # Texts placed by their own offsets, and counts that cover fewer headers than there are.
    write("merge", "texts_reversed", joined(texts_reversed(DEST) + texts_reversed(SOURCE) + [b"reader text"]))
    write("merge", "counts_short", joined(DEST + with_mix(SOURCE, lambda m: struct.pack_into("<H", m, 6, 1)) + [b""]))

    # Purge: the parts, then the number of days.
    write("purge", "thirty", joined(DEST + [b"30"]))
    write("purge", "fraction", joined(SOURCE + [b"2.5"]))
    write("purge", "text_beyond", joined(DEST[:3] + [DEST[3][:5]] + DEST[4:] + [b"600"]))
    write("purge", "padded", joined(PADDED + [b" 1e3"]))
    # An area number that repeats the one before it, and offsets of 2^31 and more.
    write("purge", "area_repeated", joined(with_mix(DEST, lambda m: m.__setitem__(slice(14, 20), m[0:6])) + [b"30"]))
    write("purge", "high_msgptr",
          joined(with_fti(texts_reversed(DEST), lambda f: struct.pack_into("<I", f, 170, 0x80000000)) + [b"30"]))


if __name__ == "__main__":
    main()
