#!/usr/bin/env python3
"""Writes the C++ source of the camera specs table.

  generate_camera_specs.py OUTPUT.cc [LENSFUN_DIR]

Every make's list starts with the rows fixed below, in their order. The rest
of each list comes from the lensfun camera database (Debian package
liblensfun-data-v1, /usr/share/lensfun/version_1/*.xml): the sensor width is
the 35 mm diagonal divided by the camera's crop factor, split by the aspect
ratio of the camera (or of its fixed lens; 3:2 when neither names one).
Without the database the table holds only the fixed rows.

Only the Python standard library is used.
"""
import glob
import math
import os
import re
import sys
import xml.etree.ElementTree as ET

# The makes in the order their lists are built.
MAKES = [
    "acer", "agfaphoto", "benq", "canon", "casio", "concord", "contax", "epson",
    "fujifilm", "ge", "hp", "jenoptik", "jvc", "kodak", "konica", "konica-minolta",
    "kyocera", "leica", "minolta", "minox", "nikon", "nokia", "olympus",
    "panasonic", "pentax", "praktica", "ricoh", "rollei", "samsung", "sanyo",
    "sigma", "sony", "toshiba", "vivitar", "yakumo",
]

# Rows that every build carries, in list order within each make. The lookup
# depends on their order (a longer key ahead of the keys it contains).
FIXED_ROWS = [
    ("acer", "ce5330", 5.75),
    ("acer", "ci6330", 7.11),
    ("canon", "eos5dmarkiii", 36),
    ("canon", "eos5dmarkii", 36),
    ("canon", "eos5dsr", 36),
    ("canon", "eos5ds", 36),
    ("canon", "eos5d", 35.8),
    ("canon", "eosrebelt2i/550d", 22.3),
    ("canon", "powershotsx130is", 6.16),
    ("fujifilm", "xt1", 23.6),
    ("leica", "s(type007)", 45),
    ("nikon", "d800e", 35.9),
    ("nikon", "d800", 35.9),
    ("nikon", "d80", 23.6),
    ("olympus", "m:robemr500i", 3.2),
    ("pentax", "*istds", 23.5),
    ("pentax", "qs1", 7.53),
    ("pentax", "q10", 6.16),
    ("pentax", "q7", 7.53),
    ("pentax", "q", 6.16),
    ("sony", "alpha7r", 35.9),
]

FULL_FRAME_DIAGONAL_MM = math.hypot(36.0, 24.0)
MODEL_KEY = re.compile(r"^[a-z0-9./()*:!]+$")


def clean(text):
    return text.replace(" ", "").replace("-", "").lower()


def make_key(maker):
    """The table make of a lensfun maker name, or None."""
    lowered = maker.lower()
    if "konica" in lowered and "minolta" in lowered:
        return "konica-minolta"
    if "kodak" in lowered:
        return "kodak"
    words = re.split(r"[\s,]+", lowered.strip())
    first = words[0] if words else ""
    return first if first in MAKES else None


def model_key(make, maker, model):
    key = clean(model)
    for prefix in (clean(make), clean(maker)):
        if prefix:
            key = key.replace(prefix, "")
    return key


def parse_ratio(text):
    if text is None:
        return None
    text = text.strip()
    try:
        if ":" in text:
            a, b = text.split(":", 1)
            return float(a) / float(b)
        return float(text)
    except (ValueError, ZeroDivisionError):
        return None


def lensfun_rows(directory):
    """(make, model key, width) rows of the database, in file order."""
    rows = []
    files = sorted(glob.glob(os.path.join(directory, "*.xml")))
    for path in files:
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError:
            continue
        # Compact cameras name their aspect ratio on their fixed lens, which
        # shares the camera's mount.
        mount_ratio = {}
        for lens in root.findall("lens"):
            ratio = parse_ratio(lens.findtext("aspect-ratio"))
            for mount in lens.findall("mount"):
                if ratio and mount.text:
                    mount_ratio.setdefault(mount.text.strip(), ratio)
        for camera in root.findall("camera"):
            maker = (camera.findtext("maker") or "").strip()
            make = make_key(maker)
            if make is None:
                continue
            model = None
            for element in camera.findall("model"):
                if "lang" not in element.attrib:
                    model = element.text
                    break
            crop = parse_ratio(camera.findtext("cropfactor"))
            if not model or not crop or crop <= 0:
                continue
            # Film "cameras" of the database describe film formats, not
            # digital sensors.
            if "film" in model.lower():
                continue
            ratio = parse_ratio(camera.findtext("aspect-ratio"))
            if not ratio:
                ratio = mount_ratio.get((camera.findtext("mount") or "").strip(), 1.5)
            ratio = max(ratio, 1.0 / ratio)
            diagonal = FULL_FRAME_DIAGONAL_MM / crop
            width = round(diagonal * ratio / math.hypot(ratio, 1.0), 2)
            rows.append((make, model_key(make, maker, model), width))
    return rows


def build_table(directory):
    table = {make: [] for make in MAKES}
    seen = {make: set() for make in MAKES}
    for make, key, width in FIXED_ROWS:
        table[make].append((key, float(width)))
        seen[make].add(key)
    extra = {make: [] for make in MAKES}
    if directory and os.path.isdir(directory):
        for make, key, width in lensfun_rows(directory):
            if not key or not MODEL_KEY.match(key) or key in seen[make]:
                continue
            seen[make].add(key)
            extra[make].append((key, width))
    else:
        sys.stderr.write("camera specs: no lensfun database at %r; only the fixed rows\n"
                         % directory)
    for make in MAKES:
        # Longer keys first, so that a key is met before the keys it contains
        # and an exact match is not hidden behind two partial ones.
        extra[make].sort(key=lambda row: (-len(row[0]), row[0]))
        table[make].extend(extra[make])
    return table


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_source(table, out_path):
    lines = [
        "// Generated by sfmkit/sensor/generate_camera_specs.py; do not edit.",
        '#include "sfmkit/sensor/camera_specs.h"',
        "",
        "namespace sfmkit {",
        "namespace internal {",
        "",
        "// Make by make in build order, each make's rows in list order.",
        "const CameraSpecRow kCameraSpecRows[] = {",
    ]
    for make in MAKES:
        for key, width in table[make]:
            lines.append("    {%s, %s, %sf}," % (cpp_string(make), cpp_string(key),
                                               repr(float(width))))
    lines += [
        "};",
        "const size_t kNumCameraSpecRows = sizeof(kCameraSpecRows) / sizeof(kCameraSpecRows[0]);",
        "",
        "// Every make key, also those without rows, in build order.",
        "const char* const kCameraSpecMakes[] = {",
    ]
    lines += ["    %s," % cpp_string(make) for make in MAKES]
    lines += [
        "};",
        "const size_t kNumCameraSpecMakes = sizeof(kCameraSpecMakes) / sizeof(kCameraSpecMakes[0]);",
        "",
        "}  // namespace internal",
        "}  // namespace sfmkit",
        "",
    ]
    text = "\n".join(lines)
    tmp_path = out_path + ".tmp"
    with open(tmp_path, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp_path, out_path)


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    directory = argv[2] if len(argv) > 2 else "/usr/share/lensfun/version_1"
    write_source(build_table(directory), argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
