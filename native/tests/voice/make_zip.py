#!/usr/bin/env python3
"""Writes a zip archive for the voice installation tests from a JSON list of entries:
[{"name": ..., "data": text, "repeat": n, "random": bytes, "mode": unix mode}], so that tests can make the
names, links and sizes that a real archive might carry. usage: make_zip.py OUT SPEC_JSON"""
import json
import os
import sys
import zipfile

out, spec = sys.argv[1], json.loads(sys.argv[2])
with zipfile.ZipFile(out, "w") as zf:
    for e in spec:
        info = zipfile.ZipInfo("x", date_time=(1980, 1, 1, 0, 0, 0))
        info.filename = e["name"]  # kept exactly, even where zipfile would tidy it
        info.orig_filename = e["name"]
        info.create_system = 3
        info.external_attr = e.get("mode", 0o100644) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        data = e.get("data", "").encode() * e.get("repeat", 1) + os.urandom(e.get("random", 0))
        zf.writestr(info, data)
