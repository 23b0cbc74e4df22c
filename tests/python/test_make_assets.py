"""Checks of assets/make_assets.py and its committed outputs in assets/embedded/.

The build embeds the committed files, so these tests make sure they are exactly what the
generator draws (byte for byte) and that the formats hold what the editor reads."""

import json
import os
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "assets"))
import make_assets  # noqa: E402

EMBEDDED = os.path.join(ROOT, "assets", "embedded")
FONTS = "/usr/share/fonts/opentype/inter"


def committed(name):
    with open(os.path.join(EMBEDDED, name), "rb") as f:
        return f.read()


def frame_table(blob):
    count, width, height = struct.unpack_from("<Iii", blob, 4)
    return count, width, height, [struct.unpack_from("<II", blob, 16 + 8 * i) for i in range(count)]


class CommittedOutputsAreReproduced(unittest.TestCase):
    def test_small_items_match_byte_for_byte(self):
        fresh = {
            "layout.json": make_assets.layout_json(),
            "PowerButton.svg": make_assets.power_svg("0.40", ["#000000", "#FFFFFF"]),
            "PowerButtonOver.svg": make_assets.power_svg("0.72", ["#FFFFFF"]),
            "PowerButtonOn.svg": make_assets.power_svg("1.0", ["#000000", "#FF5846"]),
            "PowerButtonOnOver.svg": make_assets.power_svg("1.0", ["#FF8578"]),
            "ConfigButton.svg": make_assets.config_svg(over_state=False),
            "ConfigButtonOver.svg": make_assets.config_svg(over_state=True),
            "quality_lite.png": make_assets.png_bytes(make_assets.render_quality(FONTS, pro=False)),
            "quality_pro.png": make_assets.png_bytes(make_assets.render_quality(FONTS, pro=True)),
        }
        for name, data in fresh.items():
            with self.subTest(name=name):
                self.assertEqual(data, committed(name))

    def test_knob_frames_at_both_ends_and_the_middle_match(self):
        blob = committed("knob_filmstrip.bin")
        _, _, _, entries = frame_table(blob)
        for index in (0, 32, 64):
            with self.subTest(frame=index):
                offset, size = entries[index]
                png = make_assets.png_bytes(make_assets.render_knob(index / 64.0))
                self.assertEqual(png, blob[offset:offset + size])


class Formats(unittest.TestCase):
    def test_frame_set_blob_is_packed_in_frame_order(self):
        blob = committed("knob_filmstrip.bin")
        self.assertEqual(blob[:4], b"QFS1")
        count, width, height, entries = frame_table(blob)
        self.assertEqual((count, width, height), (65, 320, 320))
        expected = 16 + 8 * count
        for offset, size in entries:
            self.assertEqual(offset, expected)
            self.assertEqual(blob[offset:offset + 8], b"\x89PNG\r\n\x1a\n")
            expected += size
        self.assertEqual(expected, len(blob))

    def test_layout_description(self):
        text = committed("layout.json")
        self.assertNotIn(b"\n", text.replace(b"\r\n", b""))   # CR LF line ends only
        layout = json.loads(text)
        self.assertEqual(layout["source_image_size"], {"w": 1000, "h": 994})
        self.assertEqual(layout["wood_box"], {"x": 0, "y": 0, "w": 1000, "h": 994})
        self.assertEqual({k: layout["knob"][k] for k in ("cx", "cy", "size")}, {"cx": 501, "cy": 504, "size": 388})
        self.assertEqual(layout["filmstrip"], {"knob_frames": 65})
        self.assertEqual(layout["comment"], "Layout coordinates are in bk.png native pixels (1000 x 994).")
        self.assertTrue(layout["knob"]["comment"].startswith("size is the bounding-box side length."))

    def test_pictures_have_their_sizes(self):
        from PIL import Image
        import io
        cases = {"bk.png": (832, 827), "quality_lite.png": (240, 60), "quality_pro.png": (240, 60),
                 "about_logo.png": (600, 472)}
        for name, size in cases.items():
            with self.subTest(name=name):
                image = Image.open(io.BytesIO(committed(name)))
                self.assertEqual(image.size, size)
                self.assertEqual(image.mode, "RGBA")

    def test_power_drawings(self):
        ns = "{http://www.w3.org/2000/svg}"
        cases = {
            "PowerButton.svg": ("0.40", ["#000000", "#FFFFFF"]),
            "PowerButtonOver.svg": ("0.72", ["#FFFFFF"]),
            "PowerButtonOn.svg": ("1.0", ["#000000", "#FF5846"]),
            "PowerButtonOnOver.svg": ("1.0", ["#FF8578"]),
        }
        for name, (opacity, strokes) in cases.items():
            with self.subTest(name=name):
                svg = ET.fromstring(committed(name))
                self.assertEqual((svg.get("width"), svg.get("height"), svg.get("viewBox")), ("24px", "26px", "0 0 24 26"))
                group = svg.find(ns + "g")
                self.assertEqual(float(group.get("opacity")), float(opacity))
                self.assertEqual(group.get("stroke-width"), "2.75")
                self.assertEqual(group.get("stroke-linecap"), "round")
                self.assertEqual([g.get("stroke") for g in group.findall(ns + "g")], strokes)


if __name__ == "__main__":
    unittest.main()
