#!/usr/bin/env python3
"""Packs the speech worker into the voice runtime's component archives and writes the built-in
manifest that names them. Each component is one zip archive; `core` carries the worker program,
every component a small description of itself. The archives are reproducible (fixed times and
modes), so the manifest changes only when the worker does.

usage: pack_components.py WORKER OUT_DIR MANIFEST HOST ASSET_DIR"""
import hashlib
import io
import json
import os
import shutil
import sys
import zipfile

COMPONENTS = ["core", "torch", "silero", "phonemes", "kokoro", "onnx", "piper"]
ENGINES = {"silero": ["core", "torch", "silero"],
           "kokoro": ["core", "torch", "phonemes", "kokoro"],
           "piper": ["core", "phonemes", "onnx", "piper"]}
LANGUAGES = {"ru": "silero", "uk": "silero", "en": "kokoro", "es": "kokoro", "fr": "kokoro",
             "it": "kokoro", "pt": "kokoro", "de": "piper"}


def entry(zf, name, data, mode):
    info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    info.create_system = 3
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    zf.writestr(info, data, compresslevel=6)


def write_if_changed(path, data):
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(worker, out_dir, manifest_path, host, asset_dir):
    os.makedirs(out_dir, exist_ok=True)
    with open(worker, "rb") as f:
        worker_bytes = f.read()
    components = {}
    for name in COMPONENTS:
        files = [("components/%s.json" % name,
                  (json.dumps({"component": name, "engines": sorted(
                      e for e, c in ENGINES.items() if name in c)}) + "\n").encode(), 0o644)]
        if name == "core":
            files.insert(0, ("quillstep-voice", worker_bytes, 0o755))
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as zf:
            for fname, data, mode in files:
                entry(zf, fname, data, mode)
        data = buf.getvalue()
        digest = hashlib.sha256(data).hexdigest()
        filename = "quillstep-voice-windows-x64-%s.zip" % digest[:16]
        write_if_changed(os.path.join(out_dir, filename), data)
        components[name] = {
            "filename": filename,
            "url": "https://%s/download/components/%s" % (host, filename),
            "sha256": digest,
            "size": len(data),
            "unpacked_size": sum(len(d) for _, d, _ in files),
        }
    keep = {c["filename"] for c in components.values()}
    for old in os.listdir(out_dir):
        if old.startswith("quillstep-voice-windows-x64-") and old not in keep:
            os.remove(os.path.join(out_dir, old))
    # The catalogue's model files travel beside the archives for offline installs.
    for name in os.listdir(asset_dir):
        src = os.path.join(asset_dir, name)
        with open(src, "rb") as f:
            write_if_changed(os.path.join(out_dir, name), f.read())
    manifest = {"protocol": 2, "native_models": True, "runtime": "espeak-ng-native",
                "components": components, "engines": ENGINES, "languages": LANGUAGES}
    write_if_changed(manifest_path, (json.dumps(manifest, separators=(",", ":")) + "\n").encode())


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
