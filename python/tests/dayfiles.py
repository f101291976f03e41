"""Measuring days written and read record by record, for the tests.

The layouts are those of the instrument's two files (lib/include/nimbo/
format.h): little-endian records back to back in the particle file, each
starting with a leading word and len_prev; the header file's minute index
and main headers.  The writer makes small days of chosen particles; the
reader walks a whole particle file and decodes every particle record's
fields by the same description, so that what the module gives can be
compared with a reading that shares no code with the library.
"""

import struct
from dataclasses import dataclass, field

MAIN_LEN = {1: 64, 2: 64, 3: 72, 4: 74}
PIX_LEN = {1: 24, 2: 26, 3: 26, 4: 30}
QUARTER_LEN = 24
NOMINAL_RATE = 34090.857142857145


@dataclass
class Main:
    main_time: int
    line_frequ: float = 32000.0
    delta_h: tuple = (12.5, 12.5, 12.5)
    half_width: int = 256
    gate1: int = 0
    gate2: int = 1023
    oeu_nr: int = 0


@dataclass
class Drop:
    """A particle record.  runs_a / runs_b: per scan line the first and the
    last column as offsets from min_a / min_b."""
    tim: float
    runs_a: list
    runs_b: list
    type: int = 1
    eq_diam: int = 150      # 1/100 mm (not read in format 1)
    diff_lins: int = 10
    y_scal: int = 1000      # 1/10000 mm (no such field in format 1)
    x_scale_a: int = 1000   # 1/10000 mm; 1/1000 mm in format 1
    x_scale_b: int = 1000
    min_a: int = 100
    min_b: int = 100


@dataclass
class Quarter:
    timeinfo: int = 0


@dataclass
class Raw:
    data: bytes


def pack(values, width):
    """Values of `width` bits from the least significant bit of the first
    little-endian 16-bit word upward, padded to a whole word."""
    acc, bits = 0, 0
    for k, v in enumerate(values):
        assert 0 <= v < (1 << width)
        acc |= v << (k * width)
        bits += width
    words = (bits + 15) // 16
    return acc.to_bytes(2 * words, "little")


def main_bytes(m, fmt, prev_len):
    n = MAIN_LEN[fmt]
    pix_name = b"TESTDAY".ljust(14, b"\0")
    if n == 64:
        head = struct.pack("<hH14sidf", -64, prev_len & 0x7FF, pix_name, m.main_time, m.line_frequ, m.delta_h[0])
    elif n == 72:
        head = struct.pack("<hH14sid3f", -72, prev_len & 0x7FF, pix_name, m.main_time, m.line_frequ, *m.delta_h)
    else:
        head = struct.pack("<hH14sid3fh", -74, prev_len & 0x7FF, pix_name, m.main_time, m.line_frequ, *m.delta_h,
                           m.half_width)
    tail = struct.pack("<hh4f5h", m.gate1, m.gate2, 0.1, 0.1, 1.0, 1.0, m.oeu_nr, 0, 0, 0, 0)
    rec = head + tail
    assert len(rec) == n
    return rec


def drop_bytes(d, fmt, prev_len):
    la, lb = len(d.runs_a), len(d.runs_b)
    values = [r[0] for r in d.runs_a] + [r[1] for r in d.runs_a] + [r[0] for r in d.runs_b] + [r[1] for r in d.runs_b]
    width = max(1, max(values).bit_length())
    data = pack(values, width)
    length = PIX_LEN[fmt] + len(data)
    lead = length | (width << 11)
    len_prev = (prev_len & 0x7FF) | (d.type << 11)
    if fmt == 1:
        head = struct.pack("<hHIHhbxhhhHH", lead, len_prev, int(d.tim), d.eq_diam, la - 1, lb - la, d.diff_lins,
                           d.min_a, d.min_b, d.x_scale_a, d.x_scale_b)
    elif fmt in (2, 3):
        head = struct.pack("<hHIHhhhhhHHH", lead, len_prev, int(d.tim), d.eq_diam, la, lb - la, d.diff_lins,
                           d.min_a, d.min_b, d.y_scal, d.x_scale_a, d.x_scale_b)
    else:
        head = struct.pack("<hHdHhhhhhHHH", lead, len_prev, float(d.tim), d.eq_diam, la, lb - la, d.diff_lins,
                           d.min_a, d.min_b, d.y_scal, d.x_scale_a, d.x_scale_b)
    assert len(head) == PIX_LEN[fmt]
    return head + data


def write_day(fmt, records, hyd, hd):
    """Writes the particle file and a header file holding copies of its main
    headers; returns each record's byte position."""
    out, positions, mains = bytearray(), [], []
    index = [-1] * 1441
    prev, rate = 0, NOMINAL_RATE
    for r in records:
        positions.append(len(out))
        if isinstance(r, Main):
            b = main_bytes(r, fmt, prev)
            mains.append(b)
            rate = r.line_frequ
        elif isinstance(r, Drop):
            b = drop_bytes(r, fmt, prev)
            minute = int(r.tim // (rate * 60))
            if 1 <= minute <= 1441 and index[minute - 1] < 0:
                index[minute - 1] = len(out)
        elif isinstance(r, Quarter):
            b = struct.pack("<hHii4hI", -QUARTER_LEN, prev & 0x7FF, r.timeinfo, 0, 0, 0, 0, 0, 0)
        else:
            b = r.data
        out += b
        prev = len(b)
    with open(hyd, "wb") as f:
        f.write(out)
    with open(hd, "wb") as f:
        f.write(bytes(4) + struct.pack("<1441i", *index) + struct.pack("<h", 0) + b"".join(mains))
    return positions


def write_settings(path, lo_a, hi_a, lo_b, hi_b):
    """A DROPLIST.SET: key in column 1, value from column 61."""
    with open(path, "w") as f:
        f.write("camera windows\n")
        for key, v in (("USE_LO_A", lo_a), ("USE_HI_A", hi_a), ("USE_LO_B", lo_b), ("USE_HI_B", hi_b)):
            f.write(key.ljust(60) + str(v) + "\n")


@dataclass
class Record:
    """A particle record as the file holds it."""
    position: int
    type: int
    tim: float
    eq_diam: int
    lines_a: int
    lines_b: int
    diff_lins: int
    min_a: int
    min_b: int
    y_scal: int
    x_scale_a: int
    x_scale_b: int
    runs_a: list = field(default_factory=list)
    runs_b: list = field(default_factory=list)
    main: dict = None  # the main header read last before it


def unpack(data, width, count):
    acc = int.from_bytes(data, "little")
    mask = (1 << width) - 1
    return [(acc >> (k * width)) & mask for k in range(count)]


def read_records(fmt, hyd):
    """Every particle record of an intact particle file, in file order."""
    b = open(hyd, "rb").read()
    pos, main, out = 0, None, []
    mlen, plen = MAIN_LEN[fmt], PIX_LEN[fmt]
    while pos + 4 <= len(b):
        (lead,) = struct.unpack_from("<h", b, pos)
        if lead == -mlen:
            main = {"main_time": struct.unpack_from("<i", b, pos + 18)[0],
                    "line_frequ": struct.unpack_from("<d", b, pos + 22)[0],
                    "delta_h": struct.unpack_from("<f", b, pos + 30)[0],
                    "oeu_nr": struct.unpack_from("<h", b, pos + mlen - 10)[0]}
            pos += mlen
            continue
        if lead < 0:
            pos += -lead
            continue
        length, width = lead & 0x7FF, (lead >> 11) & 0xF
        (len_prev,) = struct.unpack_from("<H", b, pos + 2)
        if fmt == 1:
            tim, eq, up, loup, diff, mina, minb, xsa, xsb = struct.unpack_from("<IHhbxhhhHH", b, pos + 4)
            la, ysc, typ = up + 1, 0, (len_prev >> 11) & 0x7
        else:
            tim, eq, la, loup, diff, mina, minb, ysc, xsa, xsb = struct.unpack_from(
                "<dHhhhhhHHH" if fmt == 4 else "<IHhhhhhHHH", b, pos + 4)
            typ = len_prev >> 11
        lb = la + loup
        v = unpack(b[pos + plen:pos + length], width, 2 * la + 2 * lb)
        out.append(Record(pos, typ, tim, eq, la, lb, diff, mina, minb, ysc, xsa, xsb,
                          list(zip(v[:la], v[la:2 * la])), list(zip(v[2 * la:2 * la + lb], v[2 * la + lb:])), main))
        pos += length
    return out
