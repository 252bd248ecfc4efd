#!/usr/bin/env python3
"""Writes the files the RBA driver puts on a terminal: the forms of each
model class (card class and amount selection, card entry, idle screen), the
idle screen's image, the hardware parameter file and the default
contactless configuration. They are this project's own files; run this
script from its directory after changing it and commit what it writes (the
driver's RBA_MSD_CONFIG_CRC must then be set to the CRC-32 it prints).

    python3 make_files.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# Model classes: directory, display size, template, idle form template,
# selection buttons, image kind, forms present.
CLASSES = [
    # dir       w    h    template        idle template    buttons image  forms
    ("ipp320", 128, 64, "TEMPLLD.HTM", "TEMPLLD.HTM", 4, "png", (1, 2, 3, 4)),
    ("ipp350", 320, 240, "TEMPLLD.HTM", "TEMPLLD.HTM", 4, "png", (1, 2, 3, 4)),
    ("isc250", 480, 272, "TEMPLLD.HTM", "TEMPLLIMG.HTM", 5, "png", (1, 2, 3, 4)),
    ("isc350", 640, 480, "TEMPLLD.HTM", "TEMPLLD.HTM", 5, "png", (1, 2, 3, 4)),
    ("isc480", 800, 480, "TEMPLLD.HTM", "TEMPLLD.HTM", 5, "png", (1, 2, 3, 4)),
    ("imp350", 128, 64, "TEMPLLP.HTM", "TEMPLLP.HTM", 4, "png", (1, 2, 3, 4)),
    ("imp657", 320, 240, "TEMPLLD.HTM", "TEMPLLIMG.HTM", 4, "png", (1, 2, 3, 4)),
    ("iup250", 128, 64, "TEMPLLD.HTM", "TEMPLLIMG.HTM", 2, "bmp", (1, 3, 4)),
    ("iuc285", 128, 64, "TEMPLLD.HTM", "TEMPLLIMG.HTM", 2, "bmp", (3, 4)),
]


def form_head(w, h, template):
    return ('<Form x="0" y="0" width="%d" height="%d" template="%s" backgroundcolor="#FFFFFF">\n'
            % (w, h, template))


def text_line(ident, x, y, w, h, text, align="center"):
    return ('  <Text id="%s" x="%d" y="%d" width="%d" height="%d" align="%s">%s</Text>\n'
            % (ident, x, y, w, h, align, text))


def button(ident, key, x, y, w, h, text):
    return ('  <Button id="%s" key="%s" x="%d" y="%d" width="%d" height="%d" visible="yes">%s</Button>\n'
            % (ident, key, x, y, w, h, text))


def prompt_height(h):
    return max(12, h // 6)


def buttons_grid(w, h, names):
    """Buttons in two columns under the prompt line."""
    top = prompt_height(h) + 2
    rows = (len(names) + 1) // 2
    bh = max(10, (h - top - 2) // max(rows, 1) - 2)
    bw = w // 2 - 4
    out = ""
    for i, (ident, key, text) in enumerate(names):
        col, row = i % 2, i // 2
        out += button(ident, key, 2 + col * (w // 2), top + row * (bh + 2), bw, bh, text)
    return out


def card_class_form(w, h, template, buttons):
    names = [("btna", "A", "DEBIT"), ("btnb", "B", "CREDIT"), ("btnc", "C", "EBTCB"),
             ("btnd", "D", "EBTFS"), ("btne", "E", "GIFT")][:buttons]
    return (form_head(w, h, template) + text_line("PROMPTLINE1", 0, 0, w, prompt_height(h), "SELECT CARD TYPE")
            + buttons_grid(w, h, names) + "</Form>\n")


def amount_form(w, h, template, buttons):
    names = [("btna", "A", "15%"), ("btnb", "B", "18%"), ("btnc", "C", "20%")]
    if buttons > 4:
        names.append(("btnn", "N", "NO"))
    names.append(("btno", "O", "OTHER"))
    return (form_head(w, h, template) + text_line("PROMPTLINE1", 0, 0, w, prompt_height(h), "TIP PERCENT?")
            + buttons_grid(w, h, names) + "</Form>\n")


def card_entry_form(w, h, template):
    ph = prompt_height(h)
    return (form_head(w, h, template)
            + text_line("PROMPTLINE1", 0, 0, w, ph * 2, "SWIPE, INSERT OR TAP CARD")
            + text_line("PROMPTLINE2", 0, ph * 2 + 2, w, ph, "")
            + '  <Input id="account" x="4" y="%d" width="%d" height="%d" mask="*" maxlength="19"/>\n'
            % (ph * 3 + 4, w - 8, ph)
            + "</Form>\n")


def idle_form(w, h, template):
    ph = prompt_height(h)
    return (form_head(w, h, template)
            + '  <Image id="logo" x="0" y="0" width="%d" height="%d" file="PVAD.PNG"/>\n' % (w, h - ph)
            + text_line("PROMPTLINE1", 0, h - ph, w, ph, "WELCOME")
            + "</Form>\n")


def picture(w, h):
    """A 1-bit picture: a frame and a card in the middle (1 = black)."""
    rows = []
    cw, ch = w // 2, h // 2
    cx, cy = (w - cw) // 2, (h - ch) // 2
    for y in range(h):
        row = []
        for x in range(w):
            frame = x < 2 or y < 2 or x >= w - 2 or y >= h - 2
            inside = cx <= x < cx + cw and cy <= y < cy + ch
            edge = inside and (x in (cx, cx + cw - 1) or y in (cy, cy + ch - 1))
            stripe = inside and cy + ch // 4 <= y < cy + ch // 4 + max(2, ch // 8)
            chip = inside and cx + cw // 8 <= x < cx + cw // 8 + cw // 6 and cy + ch // 2 <= y < cy + ch // 2 + ch // 4
            row.append(1 if frame or edge or stripe or chip else 0)
        rows.append(row)
    return rows


def pack(row):
    out = bytearray()
    for i in range(0, len(row), 8):
        b = 0
        for j, bit in enumerate(row[i:i + 8]):
            b |= bit << (7 - j)
        out.append(b)
    return bytes(out)


def png(w, h):
    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)
    # Grayscale, 1 bit: 0 black, 1 white.
    raw = b"".join(b"\x00" + pack([1 - p for p in row]) for row in picture(w, h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 1, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bmp(w, h):
    stride = ((w + 31) // 32) * 4
    pixels = b""
    for row in reversed(picture(w, h)):  # bottom-up
        line = pack([1 - p for p in row])
        pixels += line + b"\x00" * (stride - len(line))
    palette = b"\x00\x00\x00\x00" + b"\xff\xff\xff\x00"
    offset = 14 + 40 + len(palette)
    header = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 1, 0, len(pixels), 2835, 2835, 2, 2)
    return header + info + palette + pixels


HWCNF = ("BLUETOOTH_WAKE_UP_MODE=1\nBLUETOOTH_WAKE_UP_GENERIC=1\nBLUETOOTH_WAKE_UP_APPLE_SPP=1\n"
         "BLUETOOTH_WAKE_UP_APPLE_IAP_BT=1\nBLUETOOTH_WAKE_UP_BASE=1\nBLUETOOTH_WAKE_UP_OPENBT=1\n"
         "BLUETOOTH_SET_SEC_MODE=3\nECO_MODE_SET=600\nSTANDBY_DELAY=11\n")


# ------------------------------------------------------------- EMVCLESS.XML

def node(depth, tag, value=None, children=None, attrs=""):
    pad = "  " * depth
    if children is not None:
        if not children:
            return '%s<node tag="%s"%s />\n' % (pad, tag, attrs)
        return ('%s<node tag="%s"%s>\n' % (pad, tag, attrs) + "".join(children)
                + "%s</node>\n" % pad)
    return '%s<node tag="%s"%s>%s</node>\n' % (pad, tag, attrs, value)


def nodes(depth, pairs):
    return [node(depth, t, v) for t, v in pairs]


TERMCAPS = "E0F8C8"
B1, B2, B3 = 0xE0, 0xF8, 0xC8


def visa(aid):
    return [("0x9F06", aid), ("0x9F928101", "0003"), ("0x9F928100", "05010000"),
            ("0x9F92810D", "000000999999"), ("0x9F92810F", "000000000000"), ("0x9F92810E", "000000005000"),
            ("0x9F66", "B6204000"), ("0x9F918709", "FC500C8800"), ("0x9F91870A", "0000000000"),
            ("0x9F91870B", "FC500C8800"), ("0x9F91841D", "656E66726573"), ("0x9FA15D", "56495341"),
            ("0x9F91831E", "01")]


def mastercard(aid):
    debit = aid in ("A0000000042203", "A0000000043060")
    risk = "%02X%02X%02X0000000000" % ((B2 & 0x60) | 0x04, B2 & 0xF8, 0x80 if debit else 0)
    return [("0x9F06", aid), ("0x9F928101", "0002"), ("0x9F928100", "05010000"),
            ("0x9F92810F", "000000000000"), ("0x9F92810E", "000000000000"), ("0x9F918502", "9F6A04"),
            ("0x9F918709", "FC500C8800"), ("0x9F91870A", "0000000000"), ("0x9F91870B", "FC500C8800"),
            ("0x9F918706", "9F0802"), ("0x9F91841D", "656E66726573"), ("0x9FA15D", "4D43"),
            ("0x9F918504", "%02X%02X%02X" % (B1, B2 & 0xF7, B3)), ("0x9F918505", "%02X%02X%02X" % (B1, B2 & 0x08, B3)),
            ("0x9F92810D", "000000999999"), ("0x9F918503", "01"), ("0x9F91850D", "010602010206"),
            ("0x9F918511", "010502000205"), ("0x9F91851B", "01"), ("0x9F918523", "%02X" % B1),
            ("0x9F918524", "%02X" % B3), ("0x9F918525", "%02X" % (B2 & 0xF7)), ("0x9F918526", "%02X" % (B2 & 0x08)),
            ("0x9F918527", "10"), ("0x9F918528", "00"), ("0x9F91851C", "000000999999"),
            ("0x9F91851D", "000000999999"), ("0x9F918522", "A0" if debit else "20"), ("0x9F6D", "0001"),
            ("0x9F09", "0002"), ("0x9F918565", "012C"), ("0x9F918561", "00"), ("0x9F91852B", "000013"),
            ("0x9F918568", "0D"), ("0x9F91854C", "2EE0"), ("0x9F1D", risk), ("0x9F53", "52")]


def interac(aid):
    return [("0x9F06", aid), ("0x9F928101", "0101"), ("0x9F928100", "05010000"),
            ("0x9F92810D", "000000999999"), ("0x9F92810F", "000000000000"), ("0x9F92810E", "000000005000"),
            ("0x9F918709", "FC500C8800"), ("0x9F91870A", "0000000000"), ("0x9F91870B", "FC500C8800"),
            ("0x9F1A", "0124"), ("0x9F33", TERMCAPS)]


def discover(aid):
    return [("0x9F06", aid), ("0x9F928101", "0006"), ("0x9F928100", "05010000"),
            ("0x9F92810D", "000000999999"), ("0x9F92810F", "000000000000"), ("0x9F92810E", "000000005000"),
            ("0x9F66", "B6604000"), ("0x9F09", "0001"), ("0x9F33", "E02888")]


def amex(aid):
    return [("0x9F06", aid), ("0x9F928101", "0004"), ("0x9F928100", "05030000"),
            ("0x9F92810D", "000001000000"), ("0x9F92810F", "000000000000"), ("0x9F92810E", "000000005000"),
            ("0x9F1B", "00000000"), ("0x9F918200", "003C"), ("0x9F91820A", "0001"),
            ("0x9F918709", "DC50840000"), ("0x9F91870A", "0000000000"), ("0x9F91870B", "C400000000"),
            ("0x9F918706", "9F0802"), ("0x9F91841D", "656E66726573"), ("0x9F33", "E02888"), ("0x9F6D", "40"),
            ("0x9F91820F", "00002710"), ("0x9F6E", "C8B00000")]


DEFAULT_AIDS = [("A0000000031010", visa), ("A0000000032010", visa), ("A0000000041010", mastercard),
                ("A0000000043060", mastercard), ("A0000002771010", interac), ("A0000001523010", discover),
                ("A00000002501", amex)]


def emvcless():
    aids = [node(3, "0x1000", children=nodes(4, fn(aid))) for aid, fn in DEFAULT_AIDS]
    terminal = nodes(4, [("0x9F928210", "03000000"), ("0x9F928212", "00001770"), ("0x9F928214", "01"),
                         ("0x9F918804", "03A980"), ("0x9F1A", "0840"), ("0x5F2A", "0840"), ("0x5F36", "02"),
                         ("0x9F35", "22"), ("0x9F01", "012345678901"), ("0x9F15", "0000"),
                         ("0x9F16", "313132323333343435353636373738"), ("0x9F1C", "3132333435363738")])
    kernels = [node(3, "0x1000", children=nodes(4, [("0x9F928101", k)])) for k in ("0001", "0002")]
    kernels.append(node(3, "0x1000", children=nodes(4, [("0x9F928101", "0003"), ("0x9F918307", "0001"),
                                                         ("0x9F33", TERMCAPS)])))
    kernels += [node(3, "0x1000", children=nodes(4, [("0x9F928101", k)])) for k in ("0004", "0101", "0102")]
    kernels += [node(3, "0x9F918802", '"%s"' % t, attrs=' format="ascii"')
                for t in ("EUR9782,.1", "MYR4582,.1", "CAD1242,.1", "USD8402,.1")]
    body = [node(2, "0x9F918801", "44656661756C7420506172616D6574657273"),
            node(2, "0xBF918800", children=aids), node(2, "0xBF918801", children=[]),
            node(2, "0xBF918802", children=[]), node(2, "0xBF918803", children=[node(3, "0x1000", children=terminal)]),
            node(2, "0xBF918804", children=kernels)]
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<tlvtree ver="1.0">\n'
            + node(1, "0x0", children=body) + "</tlvtree>\n")


def write(path, data):
    full = os.path.join(HERE, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("ascii"))


def main():
    for d, w, h, template, idle, buttons, image, forms in CLASSES:
        if 1 in forms:
            write("%s/PVCSEL.K3Z" % d, card_class_form(w, h, template, buttons))
        if 2 in forms:
            write("%s/PVASEL.K3Z" % d, amount_form(w, h, template, buttons))
        write("%s/PVCCOD.K3Z" % d, card_entry_form(w, h, template))
        write("%s/PVAD.K3Z" % d, idle_form(w, h, idle))
        if image == "png":
            write("%s/PVAD.PNG" % d, png(w, h))
        else:
            write("%s/PVAD.BMP" % d, bmp(w, h))
    write("common/HWCNF.PAR", HWCNF)
    xml = emvcless()
    write("EMVCLESS.XML", xml)
    print("EMVCLESS.XML: %d bytes, CRC-32 0x%08X" % (len(xml), zlib.crc32(xml.encode("ascii")) & 0xFFFFFFFF))


if __name__ == "__main__":
    main()
