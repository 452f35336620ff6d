#!/usr/bin/python3
"""Writes the demo DTC documents that the DTC page's viewer opens.

For every make section of configs/config.json it writes {outdir}/{make}/{code}.pdf
for each code the simulated ECUs report (sim/ecu/scenarios/*.json) and
{outdir}/{make}/Wire.pdf, a wiring diagram of the bench with that make's relay
sensors. The descriptions come from the front end's table (ui/pages/dtc/dtc_map/*.inc).

The PDFs are written by hand (PDF 1.4, the standard Helvetica fonts, no
compression, no dates), so the same inputs always give the same bytes.

    make_dtc_docs.py [OUTDIR]          write the documents (default configs/dtc)
    make_dtc_docs.py --check [DIR]     regenerate into a temporary directory and
                                       fail unless DIR holds exactly those files,
                                       byte for byte, each a well-formed PDF
"""

import argparse
import filecmp
import json
import os
import re
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONFIG = os.path.join(REPO, "configs", "config.json")
SCENARIOS = os.path.join(REPO, "sim", "ecu", "scenarios")
DTC_MAP = os.path.join(REPO, "ui", "pages", "dtc", "dtc_map")

# Values "Engine_type" may take; used only when config.json has no make section.
KNOWN_MAKES = ["Mahindra", "Maruti", "Jeep"]
# Top-level members of config.json that are not make sections.
NOT_MAKES = {"can_port", "show_dtc", "live_page"}
CODE_RE = re.compile(r"[PCBU][0-9A-F]{4}")
MAP_ROW_RE = re.compile(r'\{"([^"]*)", "([^"]*)"\},')

PAGE_W, PAGE_H = 595, 842  # A4 in points
MARGIN = 56
TEAL = (0.129, 0.576, 0.690)  # #2193b0, the station's button colour
DARK = (0.15, 0.15, 0.15)
GREY = (0.45, 0.45, 0.45)
LIGHT = (0.91, 0.96, 0.98)

# Advance widths (1/1000 em) of the printable ASCII characters, 0x20-0x7E.
HELVETICA_W = [
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584,
]
HELVETICA_BOLD_W = [
    278, 333, 474, 556, 556, 889, 722, 238, 333, 333, 389, 584, 278, 333, 278, 278,
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 333, 333, 584, 584, 584, 611,
    975, 722, 722, 722, 722, 667, 611, 778, 722, 278, 556, 722, 611, 833, 722, 778,
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 333, 278, 333, 584, 556,
    333, 556, 611, 556, 611, 556, 333, 611, 611, 278, 278, 556, 278, 889, 611, 611,
    611, 611, 389, 556, 333, 611, 556, 778, 556, 556, 500, 389, 280, 389, 584,
]
FONTS = {"F1": ("Helvetica", HELVETICA_W), "F2": ("Helvetica-Bold", HELVETICA_BOLD_W)}

SYSTEMS = {"P": "Powertrain", "C": "Chassis", "B": "Body", "U": "Network"}

# What the documents say about each code: possible causes and diagnostic steps.
CODE_NOTES = {
    "P0171": (
        ["Vacuum leak after the mass air flow sensor",
         "Dirty or faulty mass air flow sensor",
         "Low fuel pressure: weak pump, clogged filter or faulty regulator",
         "Exhaust leak before the upstream oxygen sensor"],
        ["Read the short and long term fuel trims of bank 1 at idle and at 2500 rpm.",
         "Trims high at idle but normal at 2500 rpm point to a vacuum leak: check hoses "
         "and the intake gasket with a smoke tester.",
         "Trims high at all speeds point to fuel delivery: measure the fuel pressure "
         "against the value in the engine's service manual.",
         "Check the mass air flow reading against engine load; clean or replace the sensor."]),
    "P0301": (
        ["Worn or fouled spark plug of cylinder 1",
         "Faulty ignition coil or coil connector of cylinder 1",
         "Clogged or leaking injector of cylinder 1",
         "Low compression: valve, ring or head gasket fault"],
        ["Check the misfire counters with the engine at idle and under load.",
         "Swap the cylinder 1 coil with cylinder 2; if the misfire moves, replace the coil.",
         "Inspect and gap the spark plug; replace it when worn or oil fouled.",
         "Check the injector resistance and its connector; swap injectors to confirm.",
         "Run a compression test when ignition and fuel are good."]),
    "P0420": (
        ["Catalytic converter worn out or damaged",
         "Downstream oxygen sensor slow or faulty",
         "Exhaust leak near the oxygen sensors",
         "Engine misfire or rich running that overheated the converter"],
        ["Repair any misfire or fuel trim code first; they damage the converter.",
         "Compare the upstream and downstream oxygen sensor signals at 2500 rpm: the "
         "downstream signal should stay steady near 0.6 V.",
         "Check the exhaust for leaks between the manifold and the downstream sensor.",
         "When both sensors are good, the converter is below its efficiency threshold: "
         "replace it."]),
    "P0700": (
        ["Fault stored in the transmission control module",
         "Transmission fluid low or overheated",
         "Wiring or connector fault at the transmission control module"],
        ["This code only reports that the transmission control module has a fault: "
         "read the codes of the transmission control module itself.",
         "Check the transmission fluid level and condition.",
         "Inspect the transmission connector and harness for damage and corrosion.",
         "Repair the transmission codes, then clear both modules."]),
    "U0100": (
        ["Open or short on the CAN-H or CAN-L line to the engine control module",
         "Engine control module without power or ground",
         "Missing or wrong bus termination",
         "Faulty engine control module"],
        ["Check the fuses and the power and ground pins of the engine control module.",
         "With the ignition off, measure between CAN-H (pin 6) and CAN-L (pin 14) at "
         "the diagnostic connector: about 60 ohm with both terminations present.",
         "Check CAN-H and CAN-L for shorts to ground and to battery voltage.",
         "Inspect the engine control module connector; repair and read the codes again."]),
}
GENERIC_NOTES = (
    ["Faulty sensor or actuator of the monitored circuit",
     "Open, short or high resistance in the wiring",
     "Loose or corroded connector"],
    ["Read the freeze frame data and note the conditions when the code was set.",
     "Inspect the wiring and connectors of the circuit named in the description.",
     "Measure the circuit's supply, signal and ground against the service manual's values.",
     "Repair the fault, clear the code and confirm it does not return."])

AFTER_REPAIR = [
    "Press Clear DTC on the DTC page and confirm the clearing.",
    "Start the engine and drive the vehicle through the conditions that set the code "
    "(see the freeze frame data).",
    "Press Read DTC: the code must not show again as stored or pending.",
    "A permanent code stays until the ECU has seen the monitor pass on its own; it "
    "cannot be cleared by the tester.",
    "Note the repair and the mileage in the vehicle's service record.",
]


def text_width(text, font, size):
    widths = FONTS[font][1]
    total = 0
    for ch in text:
        o = ord(ch)
        total += widths[o - 32] if 32 <= o <= 126 else 556
    return total * size / 1000.0


def wrap(text, font, size, width):
    lines, line = [], ""
    for word in text.split():
        trial = word if not line else line + " " + word
        if line and text_width(trial, font, size) > width:
            lines.append(line)
            line = word
        else:
            line = trial
    if line:
        lines.append(line)
    return lines


def pdf_string(text):
    raw = text.encode("cp1252")  # the fonts use WinAnsiEncoding
    out = bytearray(b"(")
    for b in raw:
        if b in b"()\\":
            out += b"\\" + bytes([b])
        elif b < 32 or b > 126:
            out += b"\\%03o" % b
        else:
            out.append(b)
    return bytes(out + b")")


def num(v):
    s = "%.2f" % v
    return s.rstrip("0").rstrip(".") if "." in s else s


class Page:
    """Collects the drawing operators of one page."""

    def __init__(self):
        self.ops = []

    def color(self, rgb, stroke=False):
        self.ops.append("%s %s %s %s" % (num(rgb[0]), num(rgb[1]), num(rgb[2]),
                                         "RG" if stroke else "rg"))

    def text(self, x, y, text, font="F1", size=11, rgb=DARK):
        self.color(rgb)
        self.ops.append("BT /%s %s Tf %s %s Td %s Tj ET" % (
            font, num(size), num(x), num(y), pdf_string(text).decode("latin-1")))

    def text_centered(self, cx, y, text, font="F1", size=11, rgb=DARK):
        self.text(cx - text_width(text, font, size) / 2, y, text, font, size, rgb)

    def line(self, x1, y1, x2, y2, width=1.0, rgb=DARK):
        self.color(rgb, stroke=True)
        self.ops.append("%s w %s %s m %s %s l S" % (num(width), num(x1), num(y1),
                                                   num(x2), num(y2)))

    def rect(self, x, y, w, h, fill=None, stroke=None, width=1.0):
        if fill:
            self.color(fill)
        if stroke:
            self.color(stroke, stroke=True)
            self.ops.append("%s w" % num(width))
        op = "B" if fill and stroke else ("f" if fill else "S")
        self.ops.append("%s %s %s %s re %s" % (num(x), num(y), num(w), num(h), op))

    def box(self, x, y, w, h, title, lines=(), fill=LIGHT):
        """A labelled box: bold title centred near the top, smaller lines below."""
        self.rect(x, y, w, h, fill=fill, stroke=TEAL, width=1.2)
        self.text_centered(x + w / 2, y + h - 16, title, "F2", 10)
        for i, line in enumerate(lines):
            self.text_centered(x + w / 2, y + h - 30 - 11 * i, line, "F1", 8, GREY)

    def content(self):
        return ("\n".join(self.ops) + "\n").encode("latin-1")


def build_pdf(title, pages):
    """Serialises the pages into a PDF 1.4 file with a correct xref table."""
    objects = []  # bodies; object n is objects[n - 1]

    def add(body):
        objects.append(body)
        return len(objects)

    catalog = add(None)
    pages_obj = add(None)
    font_ids = {}
    for key, (base, _) in FONTS.items():
        font_ids[key] = add(("<< /Type /Font /Subtype /Type1 /BaseFont /%s "
                             "/Encoding /WinAnsiEncoding >>" % base).encode())
    fonts = " ".join("/%s %d 0 R" % (k, v) for k, v in font_ids.items())
    kids = []
    for page in pages:
        data = page.content()
        stream = add(b"<< /Length %d >>\nstream\n" % len(data) + data + b"endstream")
        kids.append(add(("<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %d %d] "
                         "/Resources << /Font << %s >> >> /Contents %d 0 R >>"
                         % (pages_obj, PAGE_W, PAGE_H, fonts, stream)).encode()))
    objects[catalog - 1] = b"<< /Type /Catalog /Pages %d 0 R >>" % pages_obj
    objects[pages_obj - 1] = ("<< /Type /Pages /Kids [%s] /Count %d >>" % (
        " ".join("%d 0 R" % k for k in kids), len(kids))).encode()
    info = add(b"<< /Title " + pdf_string(title) +
               b" /Producer (scripts/make_dtc_docs.py) >>")

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for n, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root %d 0 R /Info %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, catalog, info, xref)
    return bytes(out)


def header(page, left, right, subtitle):
    page.rect(0, PAGE_H - 96, PAGE_W, 96, fill=TEAL)
    page.text(MARGIN, PAGE_H - 56, left, "F2", 30, (1, 1, 1))
    page.text(MARGIN, PAGE_H - 80, subtitle, "F1", 11, (1, 1, 1))
    page.text(PAGE_W - MARGIN - text_width(right, "F2", 14), PAGE_H - 52, right, "F2", 14,
              (1, 1, 1))


def footer(page, number, count):
    page.line(MARGIN, 56, PAGE_W - MARGIN, 56, 0.5, GREY)
    page.text(MARGIN, 42, "Sample document for the bench demo", "F1", 8, GREY)
    label = "Page %d of %d" % (number, count)
    page.text(PAGE_W - MARGIN - text_width(label, "F1", 8), 42, label, "F1", 8, GREY)


def paragraph_list(page, y, heading, items, numbered):
    """Writes a heading and a bulleted or numbered list; returns the next baseline."""
    width = PAGE_W - 2 * MARGIN - 22
    page.text(MARGIN, y, heading, "F2", 14, TEAL)
    y -= 22
    for i, item in enumerate(items, start=1):
        mark = "%d." % i if numbered else "-"
        page.text(MARGIN + 4, y, mark, "F2" if numbered else "F1", 11)
        for line in wrap(item, "F1", 11, width):
            page.text(MARGIN + 22, y, line, "F1", 11)
            y -= 15
        y -= 5
    return y - 12


def code_document(make, code, description):
    causes, steps = CODE_NOTES.get(code, GENERIC_NOTES)
    # The second character tells SAE generic codes (0) from the maker's own (1).
    kind = {"0": ", generic", "1": ", manufacturer specific"}.get(code[1], "")
    subtitle = "%s code%s" % (SYSTEMS[code[0]], kind)

    first = Page()
    header(first, code, make, subtitle)
    y = PAGE_H - 140
    for line in wrap(description, "F2", 18, PAGE_W - 2 * MARGIN):
        first.text(MARGIN, y, line, "F2", 18)
        y -= 24
    y -= 18
    y = paragraph_list(first, y, "Possible causes", causes, numbered=False)
    y = paragraph_list(first, y, "Diagnostic steps", steps, numbered=True)
    footer(first, 1, 2)

    second = Page()
    header(second, code, make, "After the repair")
    y = paragraph_list(second, PAGE_H - 140, "Confirming the repair", AFTER_REPAIR,
                       numbered=True)
    second.text(MARGIN, y, "The wiring diagram of this make opens with the Wire button.",
                "F1", 11, GREY)
    footer(second, 2, 2)
    return build_pdf("%s %s - %s" % (make, code, description), [first, second])


def wire_document(make, sensors):
    page = Page()
    header(page, "Wire", make, "Wiring diagram of the bench: supply, CAN bus and relay outputs")

    # Supply chain on the left: battery, fuse, ignition switch.
    page.box(MARGIN, 600, 130, 56, "Battery", ["+12 V"])
    page.box(MARGIN, 500, 130, 56, "Main fuse", ["15 A"])
    page.box(MARGIN, 400, 130, 56, "Ignition switch", ["IGN / ACC"])
    cx = MARGIN + 65
    page.line(cx, 600, cx, 556, 1.5)
    page.line(cx, 500, cx, 456, 1.5)
    # Ignition feed into the engine control module.
    ecm_x, ecm_y, ecm_w, ecm_h = 226, 360, 134, 320
    page.line(MARGIN + 130, 428, ecm_x, 428, 1.5)
    page.text(MARGIN + 136, 432, "IGN", "F1", 8, GREY)
    page.box(ecm_x, ecm_y, ecm_w, ecm_h, "ECM", ["Engine control module", "CAN ID 0x7E0 / 0x7E8"])

    # Relay board on the right: one row per relay output, fed to the ECM's inputs.
    relay_x = 396
    relay_w = PAGE_W - MARGIN - relay_x
    rows = max(len(sensors), 1)
    row_h = min(24.0, (ecm_h - 40) / rows)
    page.rect(relay_x, ecm_y, relay_w, ecm_h, fill=LIGHT, stroke=TEAL, width=1.2)
    page.text_centered(relay_x + relay_w / 2, ecm_y + ecm_h - 16, "Relay board", "F2", 10)
    for i, name in enumerate(sensors):
        y = ecm_y + ecm_h - 40 - row_h * i
        label = "DO%d  %s" % (i + 1, name)
        size = 8
        while size > 5 and text_width(label, "F1", size) > relay_w - 12:
            size -= 0.5
        page.text(relay_x + 8, y - 3, label, "F1", size)
        page.line(ecm_x + ecm_w, y, relay_x, y, 0.8, GREY)
    if not sensors:
        page.text(relay_x + 8, ecm_y + ecm_h - 40, "no relay sensors", "F1", 8, GREY)

    # CAN bus along the bottom, terminated at both ends.
    can_h, can_l = 300, 284
    left, right = MARGIN, PAGE_W - MARGIN
    page.line(left, can_h, right, can_h, 1.5, (0.8, 0.3, 0.1))
    page.line(left, can_l, right, can_l, 1.5, (0.1, 0.3, 0.8))
    page.text(left, can_h + 5, "CAN-H", "F2", 8, (0.8, 0.3, 0.1))
    page.text(left, can_l - 11, "CAN-L", "F2", 8, (0.1, 0.3, 0.8))
    for x in (left - 10, right + 2):
        page.rect(x, can_l, 8, can_h - can_l, fill=(1, 1, 1), stroke=DARK, width=0.8)
    page.text(right - 32, can_h + 5, "120 ohm", "F1", 7, GREY)
    page.text(left + 36, can_h + 5, "120 ohm", "F1", 7, GREY)
    for x in (ecm_x + 50, ecm_x + 90):
        page.line(x, ecm_y, x, can_h if x == ecm_x + 50 else can_l, 1.0)
    page.text(left + 128, can_l - 11, "500 kbit/s, 11-bit identifiers", "F1", 8, GREY)

    # Diagnostic connector and transmission module hang on the bus.
    dlc_x, dlc_y, dlc_w, dlc_h = MARGIN, 110, 190, 120
    page.box(dlc_x, dlc_y, dlc_w, dlc_h, "OBD-II connector (DLC)",
             ["pin 4  chassis ground", "pin 5  signal ground", "pin 6  CAN-H",
              "pin 14  CAN-L", "pin 16  battery +12 V"], fill=(1, 1, 1))
    page.line(dlc_x + 60, dlc_y + dlc_h, dlc_x + 60, can_h, 1.0)
    page.line(dlc_x + 120, dlc_y + dlc_h, dlc_x + 120, can_l, 1.0)
    tcm_x, tcm_y, tcm_w, tcm_h = 360, 150, 180, 80
    page.box(tcm_x, tcm_y, tcm_w, tcm_h, "TCM", ["Transmission control module",
                                                 "CAN ID 0x7E1 / 0x7E9"])
    page.line(tcm_x + 60, tcm_y + tcm_h, tcm_x + 60, can_h, 1.0)
    page.line(tcm_x + 120, tcm_y + tcm_h, tcm_x + 120, can_l, 1.0)
    for x, y in ((tcm_x + 60, can_h), (tcm_x + 120, can_l), (dlc_x + 60, can_h),
                 (dlc_x + 120, can_l), (ecm_x + 50, can_h), (ecm_x + 90, can_l)):
        page.rect(x - 2, y - 2, 4, 4, fill=DARK)

    # Ground symbol under the battery's return.
    gx, gy = MARGIN + 150, 620
    page.line(MARGIN + 130, 628, gx, 628, 1.0)
    page.line(gx, 628, gx, gy, 1.0)
    for i, half in enumerate((10, 6, 2)):
        page.line(gx - half, gy - 4 * i, gx + half, gy - 4 * i, 1.0)
    page.text_centered(gx, gy - 20, "GND", "F1", 8, GREY)

    footer(page, 1, 1)
    return build_pdf("%s wiring diagram" % make, [page])


def plain_component(name):
    return (isinstance(name, str) and name not in ("", ".", "..") and "/" not in name
            and "\\" not in name and "\0" not in name)


def load_makes(config_path):
    """The make sections of config.json with their relay sensor names, in file order."""
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)
    makes = {}
    for key, value in config.items():
        if key in NOT_MAKES or not isinstance(value, dict):
            continue
        sensors = value.get("sensors")
        if not isinstance(sensors, list):
            continue
        if not plain_component(key):
            raise SystemExit("make_dtc_docs: make %r is not a plain folder name" % key)
        makes[key] = [str(s.get("name", "")) for s in sensors if isinstance(s, dict)]
    if not makes:
        makes = {m: [] for m in KNOWN_MAKES}
    return makes


def load_codes(scenario_dir):
    """Every code the simulated ECUs report, sorted."""
    codes = set()
    for name in sorted(os.listdir(scenario_dir)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(scenario_dir, name), encoding="utf-8") as f:
            scenario = json.load(f)
        for ecu in scenario.get("ecus", []):
            for kind_codes in ecu.get("dtcs", {}).values():
                for code in kind_codes:
                    if not CODE_RE.fullmatch(code):
                        raise SystemExit("make_dtc_docs: %s: bad code %r" % (name, code))
                    codes.add(code)
    return sorted(codes)


def load_descriptions(map_dir):
    table = {}
    for name in sorted(os.listdir(map_dir)):
        if name.endswith(".inc"):
            with open(os.path.join(map_dir, name), encoding="utf-8") as f:
                for code, text in MAP_ROW_RE.findall(f.read()):
                    table[code] = text
    return table


def generate(outdir):
    """Writes every document under outdir; returns the relative paths written."""
    makes = load_makes(CONFIG)
    codes = load_codes(SCENARIOS)
    descriptions = load_descriptions(DTC_MAP)
    written = []
    for make, sensors in makes.items():
        folder = os.path.join(outdir, make)
        os.makedirs(folder, exist_ok=True)
        docs = [(code, code_document(make, code, descriptions.get(
            code, "Please refer DTC Document"))) for code in codes]
        docs.append(("Wire", wire_document(make, sensors)))
        for stem, data in docs:
            path = os.path.join(folder, stem + ".pdf")
            with open(path, "wb") as f:
                f.write(data)
            written.append(os.path.join(make, stem + ".pdf"))
    return written


def verify_pdf(data):
    """Checks the structure a reader relies on; returns a list of faults."""
    faults = []
    if not data.startswith(b"%PDF-1.4\n"):
        faults.append("no PDF 1.4 header")
    if not data.endswith(b"%%EOF\n"):
        faults.append("no %%EOF at the end")
    m = re.search(rb"startxref\n(\d+)\n%%EOF\n$", data)
    if not m:
        return faults + ["no startxref"]
    xref = int(m.group(1))
    head = re.compile(rb"xref\n0 (\d+)\n").match(data, xref)
    if not head:
        return faults + ["startxref %d does not point at the xref table" % xref]
    count = int(head.group(1))
    pos = head.end()
    entries = data[pos:pos + 20 * count]
    if entries[:20] != b"0000000000 65535 f \n":
        faults.append("xref entry 0 is not the free head")
    for n in range(1, count):
        entry = entries[20 * n:20 * n + 20]
        em = re.fullmatch(rb"(\d{10}) 00000 n \n", entry)
        if not em:
            faults.append("xref entry %d malformed: %r" % (n, entry))
            continue
        if not data.startswith(b"%d 0 obj\n" % n, int(em.group(1))):
            faults.append("xref entry %d points at offset %s, not at its object"
                          % (n, em.group(1).decode()))
    trailer = re.compile(rb"trailer\n<< /Size (\d+) /Root (\d+) 0 R").match(data, pos + 20 * count)
    if not trailer:
        faults.append("no trailer after the xref table")
    elif int(trailer.group(1)) != count:
        faults.append("trailer /Size %s but %d xref entries" % (trailer.group(1).decode(), count))
    objects = len(re.findall(rb"(?m)^\d+ 0 obj$", data))
    if objects != count - 1:
        faults.append("%d objects but %d xref entries" % (objects, count - 1))
    for sm in re.finditer(rb"<< /Length (\d+) >>\nstream\n", data):
        end = sm.end() + int(sm.group(1))
        if not data.startswith(b"endstream", end):
            faults.append("stream at %d: /Length %s does not end at endstream"
                          % (sm.start(), sm.group(1).decode()))
    pages = len(re.findall(rb"/Type /Page ", data))
    declared = re.search(rb"/Type /Pages /Kids \[[^\]]*\] /Count (\d+)", data)
    if not declared or int(declared.group(1)) != pages or pages == 0:
        faults.append("page tree count does not match the %d pages" % pages)
    return faults


def check(committed):
    faults = []
    with tempfile.TemporaryDirectory() as tmp:
        expected = sorted(generate(tmp))
        present = sorted(os.path.relpath(os.path.join(root, f), committed)
                         for root, _, files in os.walk(committed) for f in files)
        for rel in sorted(set(expected) - set(present)):
            faults.append("%s: missing (run scripts/make_dtc_docs.py)" % rel)
        for rel in sorted(set(present) - set(expected)):
            faults.append("%s: not made by the script" % rel)
        for rel in expected:
            path = os.path.join(committed, rel)
            if rel in present and not filecmp.cmp(path, os.path.join(tmp, rel), shallow=False):
                faults.append("%s: differs from what the script writes" % rel)
        for rel in present:
            with open(os.path.join(committed, rel), "rb") as f:
                data = f.read()
            faults.extend("%s: %s" % (rel, fault) for fault in verify_pdf(data))
    for fault in faults:
        print("dtc_docs: " + fault, file=sys.stderr)
    if not faults:
        print("dtc_docs: %d documents match the script and are well formed" % len(expected))
    return 1 if faults else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="compare DIR with a fresh generation instead of writing")
    parser.add_argument("outdir", nargs="?", default=os.path.join(REPO, "configs", "dtc"))
    args = parser.parse_args()
    if args.check:
        return check(args.outdir)
    for rel in generate(args.outdir):
        print(os.path.join(args.outdir, rel))
    return 0


if __name__ == "__main__":
    sys.exit(main())
