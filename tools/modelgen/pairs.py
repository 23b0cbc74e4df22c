"""The eight shipped pairs: four sample-rate families x LITE/PRO, the resource files each pair's
two networks go into and the key names they are enciphered under (the engine's order of
AURELINE_RESOURCE_NAMES in core/resources/ModelFiles.cmake)."""

# (family rate, LITE hypernet, LITE audio, PRO hypernet, PRO audio, key name 1, key name 2)
FAMILIES = [
    (44100, "common1.rsc", "table.rsc", "common3.rsc", "tableL.rsc", "common1", "table"),
    (48000, "common2.rsc", "style.rsc", "common4.rsc", "styleL.rsc", "common2", "style"),
    (88200, "sec1.rsc", "paramAtt.rsc", "sec3.rsc", "paramIn.rsc", "sec1", "paramAtt"),
    (96000, "sec2.rsc", "paramRel.rsc", "sec4.rsc", "paramOut.rsc", "sec2", "paramRel"),
]
QUALITIES = ["LITE", "PRO"]

def pair_files():
    """(rate, quality, hypernet file, audio file, key name 1, key name 2) for all 8 pairs."""
    out = []
    for rate, l1, l2, p1, p2, k1, k2 in FAMILIES:
        out.append((rate, "LITE", l1, l2, k1, k2))
        out.append((rate, "PRO", p1, p2, k1, k2))
    return out
