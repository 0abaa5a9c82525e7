#!/usr/bin/env python3
"""Writes the built-in Unicode tables under native/data/ from the Unicode Character Database that
Debian installs (package unicode-data, /usr/share/unicode):

  casefold.json       full case folding: the entries of status C and F of CaseFolding.txt, a JSON
                      object of ASCII text (non-ASCII as \\u escapes), keys in code point order,
                      one entry a line.
  alnum-ranges.json   the characters kept by keep_alphanumeric: property Alphabetic
                      (DerivedCoreProperties.txt) or general category Nd, Nl, No (UnicodeData.txt),
                      as a JSON array of merged inclusive [first, last] code point ranges.

Run from the repository root:  python3 tools/gen_casefold.py [--ucd DIR] [--out DIR]
The output is committed; rerun only when the Unicode source changes.
"""

import argparse
import json
import os
import re
import sys


def read_version(path):
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    m = re.search(r"-(\d+\.\d+\.\d+)\.txt", first)
    return m.group(1) if m else "unknown"


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def casefold_entries(ucd):
    entries = {}
    for code, status, mapping, *_ in data_lines(os.path.join(ucd, "CaseFolding.txt")):
        if status not in ("C", "F"):
            continue
        cp = int(code, 16)
        if cp in entries:
            sys.exit(f"CaseFolding.txt: code point {code} has both a C and an F entry")
        entries[cp] = "".join(chr(int(x, 16)) for x in mapping.split())
    return dict(sorted(entries.items()))


def parse_range(text):
    if ".." in text:
        a, b = text.split("..")
        return int(a, 16), int(b, 16)
    return int(text, 16), int(text, 16)


def alnum_ranges(ucd):
    ranges = []
    for fields in data_lines(os.path.join(ucd, "DerivedCoreProperties.txt")):
        if fields[1] == "Alphabetic":
            ranges.append(parse_range(fields[0]))
    numeric = {"Nd", "Nl", "No"}
    pending_first = None
    for fields in data_lines(os.path.join(ucd, "UnicodeData.txt")):
        cp, name, category = int(fields[0], 16), fields[1], fields[2]
        # Large blocks are given as a <..., First> / <..., Last> pair of lines.
        if name.endswith(", First>"):
            pending_first = cp
            continue
        first = cp
        if name.endswith(", Last>"):
            first, pending_first = pending_first, None
        if category in numeric:
            ranges.append((first, cp))
    ranges.sort()
    merged = []
    for a, b in ranges:
        if merged and a <= merged[-1][1] + 1:
            merged[-1][1] = max(merged[-1][1], b)
        else:
            merged.append([a, b])
    return merged


def write_casefold(path, entries):
    lines = [f"{json.dumps(chr(cp), ensure_ascii=True)}:{json.dumps(text, ensure_ascii=True)}"
             for cp, text in entries.items()]
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("{\n" + ",\n".join(lines) + "\n}\n")


def write_ranges(path, ranges):
    lines = [f"[{a},{b}]" for a, b in ranges]
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("[\n" + ",\n".join(lines) + "\n]\n")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ucd", default="/usr/share/unicode")
    ap.add_argument("--out", default=os.path.join(root, "native", "data"))
    args = ap.parse_args()

    entries = casefold_entries(args.ucd)
    two = sum(1 for t in entries.values() if len(t) == 2)
    three = sum(1 for t in entries.values() if len(t) == 3)
    ranges = alnum_ranges(args.ucd)

    os.makedirs(args.out, exist_ok=True)
    write_casefold(os.path.join(args.out, "casefold.json"), entries)
    write_ranges(os.path.join(args.out, "alnum-ranges.json"), ranges)
    print(f"Unicode {read_version(os.path.join(args.ucd, 'CaseFolding.txt'))}: "
          f"{len(entries)} case foldings ({two} to two characters, {three} to three), "
          f"{len(ranges)} alphanumeric ranges")


if __name__ == "__main__":
    main()
