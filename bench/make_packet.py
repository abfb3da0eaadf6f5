#!/usr/bin/env python3
"""Writes a synthetic Blue Wave packet of about a given .DAT size.

Texts look like mail: lognormal lengths around 1.5 KB, words drawn from a
vocabulary with a Zipf-like distribution, quoted lines and signatures, so they
compress about as well as real mail. Dates spread over the last 60 days, so a
purge of 30 days removes about half of the messages.
"""
import argparse
import datetime
import os
import random
import struct
import zipfile

LETTERS = "abcdefghijklmnopqrstuvwxyz"
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
WORDS = ("the of and to a in is it you that he was for on are with as I his they be at one have this from or had "
         "by hot word but what some we can out other were all there when up use your how said an each she which do "
         "their time if will way about many then them write would like so these her long make thing see him two has "
         "look more day could go come did number sound no most people my over know water than call first who may "
         "down side been now find modem baud sysop echo node netmail fidonet packet reader offline download upload "
         "file area message reply quote thanks regards cheers anyone know how why because system board door game "
         "ansi zmodem ymodem archive zip arj lha squish binkley frontdoor maximus remoteaccess").split()


def field(text, width):
    data = text.encode("latin-1")[:width]
    return data + b"\0" * (width - len(data))


def message_text(rng):
    length = int(min(max(rng.lognormvariate(7.1, 0.8), 80), 40000))
    lines = []
    size = 0
    while size < length:
        n = rng.randint(4, 14)
        words = [WORDS[min(int(rng.paretovariate(1.2)) - 1, len(WORDS) - 1)] if rng.random() < 0.75
                 else "".join(rng.choice(LETTERS) for _ in range(rng.randint(2, 9))) for _ in range(n)]
        line = " ".join(words)
        if rng.random() < 0.2:
            line = " > " + line
        lines.append(line)
        size += len(line) + 2
    lines.append("--- Pakmeld bench 1.0")
    lines.append(" * Origin: Synthetic BBS (1:%d/%d)" % (rng.randint(1, 999), rng.randint(1, 999)))
    return ("\r\n".join(lines) + "\r\n").encode("latin-1")


def make(base, out_dir, dat_bytes, areas, seed, today, days_spread):
    rng = random.Random(seed)
    os.makedirs(out_dir, exist_ok=True)
    names = {ext: os.path.join(out_dir, base + ext) for ext in (".inf", ".mix", ".fti", ".dat", ".xti")}
    header = bytearray(1230)
    header[0] = 3
    header[235:235 + 65] = field("Synthetic BBS", 65)
    header[192:192 + 41] = field("Bench Sysop", 41)
    per_area = [[] for _ in range(areas)]
    with open(names[".dat"], "wb") as dat:
        offset = 0
        i = 0
        while offset < dat_bytes:
            text = message_text(rng)
            dat.write(text)
            age = rng.randint(0, days_spread)
            d = today - datetime.timedelta(days=age)
            date = "%02d %s %02d  %02d:%02d:%02d" % (d.day, MONTHS[d.month - 1], d.year % 100,
                                                      rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))
            per_area[rng.randrange(areas)].append((offset, len(text), date, i))
            offset += len(text)
            i += 1
    with open(names[".inf"], "wb") as inf, open(names[".mix"], "wb") as mix, \
            open(names[".fti"], "wb") as fti, open(names[".xti"], "wb") as xti:
        inf.write(bytes(header))
        fti_off = 0
        for a, msgs in enumerate(per_area, start=1):
            num = field(str(a), 6)
            inf.write(num + field("AREA%d" % a, 21) + field("Synthetic area %d" % a, 50) + b"\0\0\0")
            if not msgs:
                continue
            mix.write(num + struct.pack("<HHI", len(msgs), len(msgs) // 10, fti_off))
            for (ptr, length, date, n) in msgs:
                rec = (field("Sender %d" % (n % 97), 36) + field("All", 36) + field("Subject %d" % n, 72) +
                       field(date, 20) + struct.pack("<HHHII", n % 65536, 0, 0, ptr, length) + b"\0" * 8)
                assert len(rec) == 186
                fti.write(rec)
                xti.write(bytes([n % 256, 0]))
            fti_off += 186 * len(msgs)
    return names


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--base", default="benchbbs")
    p.add_argument("--dat-mb", type=float, required=True)
    p.add_argument("--areas", type=int, default=20)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--days", type=int, default=60, help="spread of message ages in days")
    p.add_argument("--today", default=datetime.date.today().isoformat())
    p.add_argument("--archive", required=True, help="the packet archive to write")
    args = p.parse_args()
    work = args.archive + ".files"
    names = make(args.base, work, int(args.dat_mb * 1024 * 1024), args.areas, args.seed,
                 datetime.date.fromisoformat(args.today), args.days)
    with zipfile.ZipFile(args.archive, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for path in names.values():
            z.write(path, os.path.basename(path))
    for path in names.values():
        os.remove(path)
    os.rmdir(work)


if __name__ == "__main__":
    main()
