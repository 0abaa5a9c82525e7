#!/usr/bin/env python3
"""Crafted recording containers for the reader's table of bad input.

Usage: craft_containers.py FOLDER. FOLDER holds base_v2.quillstep and base_v3.quillstep (valid
containers whose first lap has a one-row block and whose laps have blocks; the version-3 one has
previews). Writes <case>.quillstep files beside them and cases.json mapping each case to the code
the reader must answer ("ok" for a container it must accept)."""
import json
import os
import sys
import warnings
import zipfile

warnings.simplefilter("ignore")
out = sys.argv[1]
cases = {}
STORED, DEFLATED = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED


def load(path):
    z = zipfile.ZipFile(path)
    entries = [(i.filename, z.read(i)) for i in z.infolist()]
    manifest = json.loads(dict(entries)["manifest.json"])
    objects = [(n, d) for n, d in entries if n != "manifest.json"]
    return manifest, objects


def text(manifest):
    return json.dumps(manifest, separators=(",", ":"), ensure_ascii=False).encode()


def write(name, code, entries, patch=None):
    """entries: (name, bytes, method); patch: a function of the written bytes."""
    path = os.path.join(out, name + ".quillstep")
    with zipfile.ZipFile(path, "w") as z:
        for n, data, method in entries:
            info = zipfile.ZipInfo(n, (1980, 1, 1, 0, 0, 0))
            info.compress_type = method
            z.writestr(info, data)
    if patch:
        with open(path, "rb") as f:
            data = bytearray(f.read())
        patch(data)
        with open(path, "wb") as f:
            f.write(data)
    cases[name] = code


def container(prefix, name, code, manifest, objects, manifest_bytes=None, extra=(), patch=None,
              object_method=STORED):
    entries = [("manifest.json", manifest_bytes if manifest_bytes is not None else text(manifest),
                DEFLATED)]
    entries += [(n, d, object_method) for n, d in objects]
    entries += list(extra)
    write(prefix + name, code, entries, patch)


def set_flag(entry_name, bit):
    def patch(data):
        needle = entry_name.encode()
        at = 0
        while True:
            at = data.find(needle, at)
            if at < 0:
                return
            if data[at - 46:at - 42] == b"PK\x01\x02":
                data[at - 46 + 8] |= bit
            elif data[at - 30:at - 26] == b"PK\x03\x04":
                data[at - 30 + 6] |= bit
            at += len(needle)
    return patch


def rename_bytes(old, new):
    def patch(data):
        data[:] = data.replace(old, new)
    return patch


def ref_lists(manifest):
    for lap in manifest["laps"]:
        for key in ("preview", "blocks"):
            if key in lap:
                yield lap[key]


def limit_code(manifest):
    """The code of the first container total a manifest's references pass, in reading order."""
    cells = expanded = blocks = 0
    for refs in ref_lists(manifest):
        for r in refs:
            expanded += r["raw_bytes"]
            cells += r["rows"] * r["columns"]
            blocks += 1
            if expanded > 1073741824:
                return "record_limit_expanded:%d:1073741824" % expanded
            if cells > 128000000:
                return "record_limit_cells:%d:128000000" % cells
            if blocks > 4096:
                return "record_limit_blocks:%d:4096" % blocks
    return "ok"


def copy(v):
    return json.loads(json.dumps(v))


for version in (2, 3):
    prefix = "v%d_" % version
    base, objects = load(os.path.join(out, "base_v%d.quillstep" % version))
    other = "v2" if version == 3 else "v3"
    first_ref = base["laps"][0]["blocks"][0]
    first_name = "objects/" + first_ref["sha256"]

    container(prefix, "valid", "ok", base, objects)
    container(prefix, "reordered_entries", "ok", base, list(reversed(objects)))
    # Names and entries.
    container(prefix, "duplicate_name", "invalid_record", base, objects,
              extra=[(objects[0][0], objects[0][1], STORED)])
    container(prefix, "unreferenced_object", "invalid_record", base, objects,
              extra=[("objects/" + "0" * 64, objects[0][1], STORED)])
    container(prefix, "directory_entry", "invalid_record", base, objects,
              extra=[("objects/", b"", STORED)])
    container(prefix, "no_manifest", "invalid_record", base, [],
              manifest_bytes=b"{}", patch=rename_bytes(b"manifest.json", b"manifest.jsox"))
    container(prefix, "name_not_utf8", "invalid_record", base, objects,
              extra=[("objects/zz", b"x", STORED)], patch=rename_bytes(b"objects/zz", b"objects/\xff\xfe"))
    container(prefix, "deflated_object", "invalid_record", base, objects, object_method=DEFLATED)
    container(prefix, "bzip2_entry", "invalid_record", base, objects,
              extra=[("notes.txt", b"hello" * 10, zipfile.ZIP_BZIP2)])
    container(prefix, "lzma_entry", "invalid_record", base, objects,
              extra=[("notes.txt", b"hello" * 10, zipfile.ZIP_LZMA)])
    container(prefix, "encrypted_object", "invalid_record", base, objects,
              patch=set_flag(first_name, 1))
    container(prefix, "missing_object", "invalid_record", base,
              [(n, d) for n, d in objects if n != first_name])
    # Version and features.
    for name, change in [
        ("version_float", lambda m: m.update(version=float(version))),
        ("version_text", lambda m: m.update(version=str(version))),
        ("format_case", lambda m: m.update(format=m["format"].upper())),
        ("features_reversed", lambda m: m.update(required_features=m["required_features"][::-1])),
        ("other_features", lambda m: m.update(required_features=(
            ["column-xor-ref-v2", "zstd-v1"] if version == 3 else
            ["column-predict-v3", "preview-v1", "zstd-v1"]))),
        ("no_format", lambda m: m.pop("format")),
    ]:
        m = copy(base)
        change(m)
        container(prefix, name, "unsupported_record_version", m, objects)
    container(prefix, "manifest_array", "unsupported_record_version", base, objects,
              manifest_bytes=b"[1,2]")
    container(prefix, "manifest_duplicate_key", "invalid_record", base, objects,
              manifest_bytes=text(base).replace(b'{"format":', b'{"format":"x","format":', 1))
    container(prefix, "manifest_not_json", "invalid_record", base, objects, manifest_bytes=b"{")
    # Shape.
    for name, change in [
        ("sixth_member", lambda m: m.update(extra=1)),
        ("no_laps", lambda m: m.update(laps=[])),
        ("laps_1001", lambda m: m.update(
            laps=m["laps"] + [{"metadata": {"lap_number": 9}}] * (1001 - len(m["laps"])))),
        ("session_with_laps", lambda m: m["session"].update(laps=[])),
        ("session_not_object", lambda m: m.update(session=[])),
        ("lap_not_object", lambda m: m["laps"].__setitem__(0, 1)),
        ("lap_extra_member", lambda m: m["laps"][0].update(other=1)),
        ("metadata_not_object", lambda m: m["laps"][0].update(metadata=[])),
        ("empty_blocks", lambda m: m["laps"][0].update(blocks=[])),
        ("telemetry_object_in_metadata",
         lambda m: m["laps"][0]["metadata"].update(full_telemetry={"columns": ["a"], "rows": [[1]]})),
        ("sha_upper", lambda m: m["laps"][0]["blocks"][0].update(
            sha256=m["laps"][0]["blocks"][0]["sha256"].upper())),
        ("sha_63", lambda m: m["laps"][0]["blocks"][0].update(
            sha256=m["laps"][0]["blocks"][0]["sha256"][:63])),
        ("ref_fifth_member", lambda m: m["laps"][0]["blocks"][0].update(note=1)),
        ("rows_0", lambda m: m["laps"][0]["blocks"][0].update(rows=0)),
        ("rows_4097", lambda m: m["laps"][0]["blocks"][0].update(rows=4097)),
        ("columns_257", lambda m: m["laps"][0]["blocks"][0].update(columns=257)),
        ("raw_bytes_16777217", lambda m: m["laps"][0]["blocks"][0].update(raw_bytes=16777217)),
        ("raw_bytes_float", lambda m: m["laps"][0]["blocks"][0].update(
            raw_bytes=float(m["laps"][0]["blocks"][0]["raw_bytes"]))),
        ("raw_bytes_wrong", lambda m: m["laps"][0]["blocks"][0].update(
            raw_bytes=m["laps"][0]["blocks"][0]["raw_bytes"] + 1)),
        ("rows_wrong", lambda m: m["laps"][0]["blocks"][0].update(rows=2)),
        ("columns_wrong", lambda m: m["laps"][0]["blocks"][0].update(columns=9)),
    ]:
        m = copy(base)
        change(m)
        container(prefix, name, "invalid_record", m, objects)

    # Laps without full telemetry.
    m = copy(base)
    lap = m["laps"][0]
    lap.pop("blocks")
    lap["metadata"]["full_telemetry"] = None
    container(prefix, "telemetry_null_without_blocks", "ok", m,
              [(n, d) for n, d in objects if any(
                  "objects/" + r["sha256"] == n for refs in ref_lists(m) for r in refs)])
    m = copy(base)
    m["laps"][0]["metadata"]["full_telemetry"] = None
    container(prefix, "telemetry_null_with_blocks",
              "invalid_record" if version == 2 else "ok", m, objects)

    # An object whose content is not what its name says.
    renamed = "objects/" + "a" * 64
    m = copy(base)
    m["laps"][0]["blocks"][0]["sha256"] = "a" * 64
    still = {"objects/" + r["sha256"] for refs in ref_lists(m) for r in refs}
    container(prefix, "content_not_its_name", "invalid_record", m,
              [(renamed if n == first_name else n, d) for n, d in objects
               if n in still or n == first_name])

    # The same one-row block referenced 4,097 times in one lap.
    m = copy(base)
    m["laps"][0]["blocks"] = [first_ref] * 4097
    container(prefix, "refs_4097", "invalid_record" if version == 2 else
              "record_limit_blocks:4097:4096", m, objects)
    others = sum(len(refs) for refs in ref_lists(m)) - 4097
    m["laps"][0]["blocks"] = [first_ref] * (4096 - others)
    container(prefix, "refs_4096", "ok", m, objects)

    if version == 3:
        m = copy(base)
        m["laps"][0]["metadata"]["trace_points"] = []
        container(prefix, "preview_and_trace_points", "invalid_record", m, objects)
        # Totals tested while opening, before any object is read.
        big = dict(first_ref, raw_bytes=16777216)
        m = copy(base)
        m["laps"][0]["blocks"] = [big] * 64 + [dict(first_ref, raw_bytes=1)]
        assert limit_code(m).startswith("record_limit_expanded:")
        container(prefix, "expanded_limit", limit_code(m), m, objects)
        # Spread over three laps, so that no lap passes 216,000 rows first.
        wide = dict(first_ref, rows=4096, columns=256)
        m = copy(base)
        m["laps"][0]["blocks"] = [wide] * 52
        m["laps"][1]["blocks"] = [wide] * 52
        m["laps"][2]["blocks"] = [wide] * 18 + [dict(first_ref, rows=4096, columns=19)]
        assert limit_code(m).startswith("record_limit_cells:")
        container(prefix, "cells_limit", limit_code(m), m, objects)
        m = copy(base)
        m["laps"][0]["blocks"] = [dict(first_ref, rows=4096)] * 52 + [dict(first_ref, rows=3009)]
        container(prefix, "lap_rows_216001", "invalid_record", m, objects)
        m = copy(base)
        m["laps"][0]["blocks"] = [dict(first_ref, rows=4096)] * 52 + [dict(first_ref, rows=3008)]
        container(prefix, "lap_rows_216000_reaches_the_objects", "invalid_record", m, objects)

with open(os.path.join(out, "cases.json"), "w") as f:
    json.dump(cases, f, indent=1)
