#!/usr/bin/env python3
"""Writes native/data/phrase-tables.json, the call-out phrase tables of the eight voice languages
(ru, uk, en, de, es, fr, it, pt, in that order). Number words come from each language's grammar
(below); sentences come from the per-language template files in tools/phrase_tables/*.json, where
"{n}" stands for a number word, "{ord}" for an ordinal and "{laps}" for "<n> laps" with the
language's plural form. English is the reference wording."""
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEMPLATES = os.path.join(ROOT, "tools", "phrase_tables")
LANGS = ["ru", "uk", "en", "de", "es", "fr", "it", "pt"]
sys.path.insert(0, TEMPLATES)
import grammar  # noqa: E402  (number words, ordinals and plurals per language)

STATIC_KINDS = ["test", "connection", "race_start", "race_finish", "paused", "refueled",
                "cold_tires", "warm_tires", "hot_tires", "encourage_pit", "fast_lap", "crash",
                "goal_completed"]


def build(lang):
    with open(os.path.join(TEMPLATES, lang + ".json"), encoding="utf-8") as f:
        t = json.load(f)
    g = grammar.Language(lang)
    base = [g.number(n, False) for n in range(1000)]
    fem = [g.number(n, True) for n in range(1000)]

    def fill(s, n, context="base"):
        return (s.replace("{n}", g.number(n, context == "fem"))
                 .replace("{N}", g.capital(g.number(n, context == "fem")))
                 .replace("{ord}", g.ordinal(n))
                 .replace("{laps}", g.laps(n))
                 .replace("{Laps}", g.capital(g.laps(n))))

    table = {"numbers": [base, fem]}
    table["static"] = {k: t["static"][k] for k in STATIC_KINDS}
    table["fuel"] = {k: t["fuel"][k] for k in ("1", "2")}
    table["range"] = {str(n): [fill(s, n, t.get("range_number", "base")) for s in t["range"]]
                      for n in range(1, 100)}
    table["remaining"] = {k: t["remaining"][k] for k in ("1", "3", "5")}
    position = {}
    for n in range(1, 100):
        p = {}
        for key in ("starting", "lap", "gain", "loss"):
            if (key == "loss" and n == 1) or (key == "gain" and n == 99):
                continue
            p[key] = fill(t["position"][key], n)
        position[str(n)] = p
    table["position"] = position
    table["lap_number"] = [""] + [fill(t["lap_number"], n, t.get("lap_number_form", "base"))
                                  for n in range(1, 1000)]
    table["lap_time"] = t["lap_time"]
    table["sector"] = {str(k): [s.replace("{sector}", g.sector(k)).replace("{Sector}", g.capital(g.sector(k)))
                                for s in t["sector"]] for k in (1, 2, 3)}
    table["lap_best"] = t["lap_best"]
    table["lap_delta"] = t["lap_delta"]
    table["pit_average"] = t["pit_average"]
    if lang in ("de", "es", "fr", "it", "pt"):
        table["minute"] = [""] + [g.minutes(n) + ", " for n in range(1, 100)]
        table["decimal"] = g.decimal
        table["seconds_unit"] = g.seconds_unit
    return table


def main():
    doc = {lang: build(lang) for lang in LANGS}
    out = os.path.join(ROOT, "native", "data", "phrase-tables.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    sys.exit(main())
