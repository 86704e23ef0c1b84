"""Reads the cameras of the lensfun database for the build's table generators.

The database is Debian's liblensfun-data-v1 (/usr/share/lensfun/version_1/
*.xml). Each camera gives its maker, its model name and a sensor width in
millimetres: the 35 mm diagonal divided by the camera's crop factor, split by
the aspect ratio of the camera (or of its fixed lens; 3:2 when neither names
one). Cameras without a model or a positive crop factor, and the film formats
that the database lists as cameras, are left out.

Only the Python standard library is used.
"""
import glob
import math
import os
import xml.etree.ElementTree as ET

DEFAULT_DIRECTORY = "/usr/share/lensfun/version_1"
FULL_FRAME_DIAGONAL_MM = math.hypot(36.0, 24.0)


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


def cameras(directory):
    """(maker, model, sensor width mm) of every camera, in file order."""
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
            rows.append((maker, model, width))
    return rows
