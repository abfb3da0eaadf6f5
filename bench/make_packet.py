#!/usr/bin/env python3
"""Writes a synthetic Blue Wave packet of about a given .DAT size.

Texts look like mail: lognormal lengths around 1.7 KB, lines of words drawn from
a vocabulary with a Zipf-like distribution, quoted lines and signatures, so they
compress about as well as real mail (deflate -6 takes them to about 37 %).
Lines come from a pool built per seed, which makes a 1 GB packet in about 80 s.

Areas differ in traffic, as echoes do; a large packet gets more areas than asked,
so that none nears the 65,535 messages that its count can hold (the merges of the
benchmarks add to them). Each area's texts lie in the .DAT in the
order of its .FTI records, oldest first, as in a packet that has collected
several days of mail. Ages spread evenly over --days days before --today, so a
purge of half that many days removes about half of the messages. --old N makes
about N messages older than that, spread evenly over the --old-days days after
--days (a few hundred a day, as a daily purge of a packet kept for a month finds).

Packets of one BBS (the same --base and --areas) with other seeds are sources
that a merge folds into each other: their areas coincide.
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
MEAN_TEXT = 1750  # bytes, of the lognormal lengths below with their signature
MAX_AREA_MESSAGES = 20_000
POOL_LINES = 200_000  # ~14 MB of distinct lines: repeats within deflate's 32 KiB window stay rare
WRITE_EVERY = 8 * 1024 * 1024


def field(text, width):
    data = text.encode("latin-1")[:width]
    return data + b"\0" * (width - len(data))


def line_pool(rng):
    pool = []
    for _ in range(POOL_LINES):
        n = rng.randint(4, 14)
        words = [WORDS[min(int(rng.paretovariate(1.2)) - 1, len(WORDS) - 1)] if rng.random() < 0.75
                 else "".join(rng.choice(LETTERS) for _ in range(rng.randint(2, 9))) for _ in range(n)]
        line = " ".join(words)
        if rng.random() < 0.2:
            line = " > " + line
        pool.append((line + "\r\n").encode("latin-1"))
    return pool


def message_text(rng, pool, mean_line):
    length = min(max(rng.lognormvariate(7.1, 0.8), 80), 40000)
    lines = rng.choices(pool, k=max(1, round(length / mean_line)))
    lines.append(b"--- Pakmeld bench 1.0\r\n")
    lines.append(b" * Origin: Synthetic BBS (1:%d/%d)\r\n" % (rng.randint(1, 999), rng.randint(1, 999)))
    return b"".join(lines)


def date_text(rng, day):
    return "%02d %s %02d  %02d:%02d:%02d" % (day.day, MONTHS[day.month - 1], day.year % 100,
                                              rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))


def make(base, out_dir, dat_bytes, areas, seed, today, days_spread, old=0, old_days=7):
    rng = random.Random(seed)
    # A stream of its own, so that packets without old messages stay as they were.
    old_rng = random.Random(seed + 7919)
    old_share = old / (dat_bytes / MEAN_TEXT) if dat_bytes else 0.0
    pool = line_pool(rng)
    mean_line = sum(len(line) for line in pool) / len(pool)
    os.makedirs(out_dir, exist_ok=True)
    names = {ext: os.path.join(out_dir, base + ext) for ext in (".inf", ".mix", ".fti", ".dat", ".xti")}
    header = bytearray(1230)
    header[0] = 3
    header[235:235 + 65] = field("Synthetic BBS", 65)
    header[192:192 + 41] = field("Bench Sysop", 41)

    # Busy echoes and quiet ones: area k gets a share proportional to 1/sqrt(k), shuffled.
    messages = dat_bytes / MEAN_TEXT
    while messages / sum(k ** -0.5 for k in range(1, areas + 1)) > MAX_AREA_MESSAGES:
        areas += 1
    weights = [k ** -0.5 for k in range(1, areas + 1)]
    rng.shuffle(weights)
    total_weight = sum(weights)
    n = 0
    offset = 0
    fti_off = 0
    with open(names[".dat"], "wb") as dat, open(names[".inf"], "wb") as inf, open(names[".mix"], "wb") as mix, \
            open(names[".fti"], "wb") as fti, open(names[".xti"], "wb") as xti:
        inf.write(bytes(header))
        pending = []
        pending_size = 0
        for a in range(1, areas + 1):
            num = field(str(a), 6)
            inf.write(num + field("AREA%d" % a, 21) + field("Synthetic area %d" % a, 50) + b"\0\0\0")
            # The last area takes what is left, so the .DAT reaches its size.
            share = dat_bytes - offset if a == areas else int(dat_bytes * weights[a - 1] / total_weight)
            texts = []
            size = 0
            while size < share and len(texts) < 65_000:
                text = message_text(rng, pool, mean_line)
                texts.append(text)
                size += len(text)
            if not texts:
                continue
            ages = [rng.randint(0, days_spread) for _ in texts]
            if old:
                ages = [old_rng.randint(days_spread + 1, days_spread + old_days) if old_rng.random() < old_share
                        else age for age in ages]
            ages.sort(reverse=True)
            mix.write(num + struct.pack("<HHI", len(texts), len(texts) // 10, fti_off))
            records = []
            for text, age in zip(texts, ages):
                date = date_text(rng, today - datetime.timedelta(days=age))
                records.append(field("Sender %d" % (n % 97), 36) + field("All", 36) + field("Subject %d" % n, 72) +
                               field(date, 20) + struct.pack("<HHHII", n % 65536, 0, 0, offset, len(text)) +
                               b"\0" * 8)
                offset += len(text)
                n += 1
                pending.append(text)
                pending_size += len(text)
                if pending_size >= WRITE_EVERY:
                    dat.write(b"".join(pending))
                    pending, pending_size = [], 0
            fti.write(b"".join(records))
            xti.write(b"".join(bytes([i % 256, 0]) for i in range(n - len(texts), n)))
            fti_off += 186 * len(texts)
        dat.write(b"".join(pending))
    return names


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--base", default="benchbbs", help="the BBS's base name, which every member bears")
    p.add_argument("--dat-mb", type=float, required=True, help="size of the .DAT in MiB")
    p.add_argument("--areas", type=int, default=20)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--days", type=int, default=60, help="spread of message ages in days")
    p.add_argument("--old", type=int, default=0, help="about this many messages older than --days")
    p.add_argument("--old-days", type=int, default=7, help="days after --days that the old messages spread over")
    p.add_argument("--today", default=datetime.date.today().isoformat(), help="the date ages count from")
    p.add_argument("--archive", required=True, help="the packet archive to write; its name starts with --base")
    args = p.parse_args()
    work = args.archive + ".files"
    names = make(args.base, work, int(args.dat_mb * 1024 * 1024), args.areas, args.seed,
                 datetime.date.fromisoformat(args.today), args.days, args.old, args.old_days)
    with zipfile.ZipFile(args.archive, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for path in names.values():
            z.write(path, os.path.basename(path))
    for path in names.values():
        os.remove(path)
    os.rmdir(work)


if __name__ == "__main__":
    main()
