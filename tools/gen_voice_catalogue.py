#!/usr/bin/env python3
"""Writes native/data/voice-catalogue.json: the 14 voices (espeak-ng voice names), the model files
each language needs (our own small parameter files in tools/voice_worker/assets, with their sizes
and digests) and the speech request schema. Run it after changing an asset or a voice."""
import hashlib
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ASSETS = os.path.join(ROOT, "tools", "voice_worker", "assets")
HUB = "https://models.quillstep.invalid/voice/"

# id, language, display name; language order ru, uk, en, de, es, fr, it, pt.
VOICES = [
    ("ru", "ru", "Russian"), ("ru+f3", "ru", "Russian (female)"),
    ("uk", "uk", "Ukrainian"), ("uk+f3", "uk", "Ukrainian (female)"),
    ("en-gb", "en", "English (UK)"), ("en-us", "en", "English (US)"),
    ("de", "de", "German"),
    ("es", "es", "Spanish"), ("es-419", "es", "Spanish (Latin America)"),
    ("fr", "fr", "French"),
    ("it", "it", "Italian"), ("it+f3", "it", "Italian (female)"),
    ("pt", "pt", "Portuguese"), ("pt-br", "pt", "Portuguese (Brazil)"),
]
LANGS = ["ru", "uk", "en", "de", "es", "fr", "it", "pt"]
ENGINE = {"ru": "silero", "uk": "silero", "de": "piper"}


def asset_files(lang):
    engine = ENGINE.get(lang, "kokoro")
    voices = [v for v, l, _ in VOICES if l == lang]
    if engine == "silero":
        return ["v5_cis_base_nostress.pt"]
    if engine == "piper":
        return [voices[0] + ".onnx", voices[0] + ".onnx.json"]
    return ["kokoro-v1_0.pth", "kokoro-config.json"] + [v + ".pt" for v in voices]


def asset_content(name):
    # Our own model stand-ins: the espeak-ng parameters a voice file selects.
    return (json.dumps({"model": name, "format": "quillstep-voice-parameters", "version": 1},
                       sort_keys=True) + "\n").encode()


def nullable(schema):
    return {"anyOf": [schema, {"type": "null"}]}


def schema():
    kinds = ["test", "lap", "fuel", "fuel_estimate", "remaining_laps", "pit_average",
             "sector_delta", "position", "connection", "race_start", "race_finish", "paused",
             "refueled", "cold_tires", "warm_tires", "hot_tires", "encourage_pit", "fast_lap",
             "crash", "goal_completed"]
    p = {}

    def add(name, title, s, default=None, has_default=True):
        s = dict(s)
        if has_default:
            s["default"] = default
        p[name] = {"title": title, **s}

    add("voice", "Voice", {"type": "string", "enum": [v for v, _, _ in VOICES]}, has_default=False)
    add("kind", "Kind", {"type": "string", "enum": kinds}, has_default=False)
    add("seconds", "Seconds", nullable({"type": "number", "minimum": 0, "exclusiveMaximum": 5999.95}))
    add("best", "Best", {"type": "boolean"}, False)
    add("include_time", "Include Time", {"type": "boolean"}, True)
    add("include_lap_number", "Include Lap Number", {"type": "boolean"}, False)
    add("lap_number", "Lap Number", nullable({"type": "integer", "minimum": 1, "maximum": 999}))
    add("lap_delta", "Lap Delta", nullable({"type": "number", "minimum": -5999.95, "maximum": 5999.95}))
    add("laps", "Laps", nullable({"type": "integer", "enum": [1, 2]}))
    add("fuel_laps", "Fuel Laps", nullable({"type": "integer", "minimum": 0, "maximum": 99}))
    add("remaining_laps", "Remaining Laps", nullable({"type": "integer", "enum": [1, 3, 5]}))
    add("position", "Position", nullable({"type": "integer", "minimum": 1, "maximum": 99}))
    add("previous_position", "Previous Position", nullable({"type": "integer", "minimum": 1, "maximum": 99}))
    add("total_cars", "Total Cars", nullable({"type": "integer", "minimum": 2, "maximum": 99}))
    add("context", "Context", nullable({"type": "string", "enum": ["change", "starting", "lap"]}))
    add("sector", "Sector", nullable({"type": "integer", "enum": [1, 2, 3]}))
    add("delta", "Delta", nullable({"type": "number", "minimum": -5999.95, "maximum": 5999.95}))
    add("radio", "Radio", {"type": "boolean"}, True)
    add("speech_gain", "Speech Gain", {"type": "number", "minimum": 0, "maximum": 1}, 0.8)
    add("beep_gain", "Beep Gain", {"type": "number", "minimum": 0, "maximum": 1}, 0.8)
    add("driver_name", "Driver Name", nullable({"type": "string", "maxLength": 24}))
    add("variant", "Variant", {"type": "integer", "minimum": 0, "maximum": 2}, 0)
    return {"title": "SpeechRequest", "type": "object", "additionalProperties": False,
            "required": ["voice", "kind"], "properties": p}


def main():
    os.makedirs(ASSETS, exist_ok=True)
    assets = {}
    for lang in LANGS:
        entries = []
        for name in asset_files(lang):
            data = asset_content(name)
            with open(os.path.join(ASSETS, name), "wb") as f:
                f.write(data)
            entries.append({"name": name, "url": HUB + name, "size": len(data),
                            "sha256": hashlib.sha256(data).hexdigest(), "filename": name})
        assets[lang] = entries
    doc = {"voices": [{"id": v, "language": l, "name": n} for v, l, n in VOICES],
           "assets": assets, "schema": schema()}
    out = os.path.join(ROOT, "native", "data", "voice-catalogue.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    sys.exit(main())
