#!/usr/bin/env python3
"""Writes the keyed-archive fixtures of the folder-list tests.

An implementation of its own, with Python's plistlib and plistlib.UID, so the
tests hold our reader against archives that our writer did not make. Run it in
this folder and commit what it writes; the tests only read the files.
"""

import plistlib
import struct
import unicodedata
import urllib.parse
from plistlib import UID

ARRAY = {"$classname": "NSArray", "$classes": ["NSArray", "NSObject"]}
MUTABLE_ARRAY = {"$classname": "NSMutableArray", "$classes": ["NSMutableArray", "NSArray", "NSObject"]}
WATCHER = {"$classname": "Watcher", "$classes": ["Watcher", "NSObject"]}
URL = {"$classname": "NSURL", "$classes": ["NSURL", "NSObject"]}

# The folders of the platform-shaped list; the test expects these paths back.
CAFE_NFC = unicodedata.normalize("NFC", "/Users/river/Projects/Caf\u00e9 Men\u00fc")
CAFE_NFD = unicodedata.normalize("NFD", "/Users/river/Projects/Caf\u00e9 Men\u00fc")
PERCENT_HASH = "/Users/river/100% pure #1"
BLANKS_AND_KANJI = "/Users/river/ spaced out /\u65e5\u672c\u8a9e"


def archive(objects, root=1, archiver="NSKeyedArchiver", version=100000):
    return {"$archiver": archiver, "$version": version, "$top": {"root": UID(root)}, "$objects": objects}


def write(name, value, fmt=plistlib.FMT_BINARY):
    with open(name, "wb") as out:
        out.write(plistlib.dumps(value, fmt=fmt, sort_keys=False))


def file_url(path, host="", final_slash=True):
    text = "file://" + host + urllib.parse.quote(path.encode(), safe="/")
    return text + "/" if final_slash else text


def platform_shaped():
    """As the platform's archiver writes a list: an immutable array, objects in
    the order it numbers them (a class description right after the first object
    of that class is complete), "localhost", no final "/", NS.base absent, two
    records sharing one URL object and two URL objects sharing one string."""
    return archive([
        "$null",
        {"NS.objects": [UID(2), UID(7), UID(8), UID(11), UID(13), UID(16)], "$class": UID(19)},
        # 2: a record whose URL object the next record shares
        {"url": UID(3), "$class": UID(6)},
        {"NS.relative": UID(4), "$class": UID(5)},
        file_url(CAFE_NFC, host="localhost", final_slash=False),
        URL,
        WATCHER,
        # 7: the same folder again, through the very same URL object
        {"url": UID(3), "$class": UID(6)},
        # 8, 11: two URL objects sharing one string, with a final "/" and a null base
        {"url": UID(9), "$class": UID(6)},
        {"NS.base": UID(0), "NS.relative": UID(10), "$class": UID(5)},
        file_url(PERCENT_HASH),
        {"url": UID(12), "$class": UID(6)},
        {"NS.base": UID(0), "NS.relative": UID(10), "$class": UID(5)},
        # 13: the accents decomposed
        {"url": UID(14), "$class": UID(6)},
        {"NS.relative": UID(15), "$class": UID(5)},
        file_url(CAFE_NFD, host="localhost", final_slash=False),
        # 16: blanks at both ends of a name, and letters outside Latin
        {"url": UID(17), "$class": UID(6)},
        {"NS.relative": UID(18), "$class": UID(5)},
        file_url(BLANKS_AND_KANJI, host="localhost"),
        ARRAY,
    ])


def xml_form(value):
    """The XML form of a keyed archive writes each UID as {"CF$UID": n}."""
    if isinstance(value, UID):
        return {"CF$UID": value.data}
    if isinstance(value, dict):
        return {key: xml_form(item) for key, item in value.items()}
    if isinstance(value, list):
        return [xml_form(item) for item in value]
    return value


def relative_url():
    """A URL relative to a base URL, as the platform keeps URLs made that way."""
    return archive([
        "$null",
        {"NS.objects": [UID(2)], "$class": UID(9)},
        {"url": UID(3), "$class": UID(8)},
        {"NS.base": UID(4), "NS.relative": UID(7), "$class": UID(6)},
        {"NS.base": UID(0), "NS.relative": UID(5), "$class": UID(6)},
        "file:///Users/river/",
        URL,
        "Sites/blog%20drafts/",
        WATCHER,
        MUTABLE_ARRAY,
    ])


def empty_list():
    return archive(["$null", {"NS.objects": [], "$class": UID(2)}, MUTABLE_ARRAY])


def records_without_url():
    """Seven elements, of which only the first and the last name a folder."""
    return archive([
        "$null",
        {"NS.objects": [UID(2), UID(7), UID(8), UID(9), UID(11), UID(14), UID(15)], "$class": UID(17)},
        {"url": UID(3), "$class": UID(6)},
        {"NS.base": UID(0), "NS.relative": UID(4), "$class": UID(5)},
        "file:///srv/first/",
        URL,
        WATCHER,
        {"$class": UID(6)},                   # 7: no "url" at all
        {"url": UID(0), "$class": UID(6)},    # 8: "url" is the null object
        {"url": UID(10), "$class": UID(6)},   # 9: "url" is a string, not a URL
        "file:///srv/string/",
        {"url": UID(12), "$class": UID(6)},   # 11: a URL, but not of a file
        {"NS.base": UID(0), "NS.relative": UID(13), "$class": UID(5)},
        "https://example.org/srv/",
        "just a string",                      # 14: not a record
        {"url": UID(16), "$class": UID(6)},   # 15
        {"NS.base": UID(0), "NS.relative": UID(4), "$class": UID(5)},
        MUTABLE_ARRAY,
    ])


def one_record(url_text):
    return [
        "$null",
        {"NS.objects": [UID(2)], "$class": UID(7)},
        {"url": UID(3), "$class": UID(6)},
        {"NS.base": UID(0), "NS.relative": UID(4), "$class": UID(5)},
        url_text,
        URL,
        WATCHER,
        MUTABLE_ARRAY,
    ]


TRAILER = struct.Struct(">6xBBQQQ")  # offset size, reference size, count, top, table offset


def binary_plist(objects, top=0, size=2):
    """Objects already encoded, framed as the format frames them: the header,
    the objects, the offset table and the trailer, offsets and references of
    size bytes each."""
    data = b"bplist00"
    offsets = []
    for encoded in objects:
        offsets.append(len(data))
        data += encoded
    table = len(data)
    data += b"".join(offset.to_bytes(size, "big") for offset in offsets)
    return data + TRAILER.pack(size, size, len(objects), top, table)


def marker(kind, length):
    # A length of 15 or more follows the marker as an integer object.
    if length < 15:
        return bytes([kind << 4 | length])
    return bytes([kind << 4 | 0xF, 0x11]) + length.to_bytes(2, "big")


def array_object(references, size=2):
    return marker(0xA, len(references)) + b"".join(r.to_bytes(size, "big") for r in references)


def dict_object(keys, values, size=2):
    return marker(0xD, len(keys)) + b"".join(r.to_bytes(size, "big") for r in keys + values)


def ascii_object(text):
    return marker(0x5, len(text)) + text.encode("ascii")


def binary_cycle():
    """A binary property list whose only object, an array, holds itself."""
    return binary_plist([array_object([0], size=1)], size=1)


def deep_nesting(levels=1000):
    """Arrays inside arrays, far deeper than any folder list: a library that
    recurses once a level runs out of stack long before the end."""
    return binary_plist([array_object([i + 1]) for i in range(levels)] + [array_object([])])


def reference_cycle():
    """A dictionary whose value leads back to it through two arrays."""
    return binary_plist([dict_object([1], [2]), ascii_object("root"), array_object([3]), array_object([0])])


def shared_fan_out(levels=40):
    """Each array refers twice to the next: a few hundred bytes that expand to
    2**40 values when every reference is copied out."""
    return binary_plist([array_object([i + 1, i + 1]) for i in range(levels)] + [array_object([])])


def reference_past_count():
    return binary_plist([array_object([1, 2]), ascii_object("first")])


def length_past_table():
    """A string that says it is longer than what stands before the offset table."""
    return binary_plist([array_object([1]), marker(0x5, 14) + b"abc"])


def with_trailer(data, **fields):
    """data with fields of its trailer replaced: offset_size, ref_size, count,
    top, table."""
    names = ["offset_size", "ref_size", "count", "top", "table"]
    values = dict(zip(names, TRAILER.unpack(data[-TRAILER.size:])))
    values.update(fields)
    return data[:-TRAILER.size] + TRAILER.pack(*(values[name] for name in names))


def with_offset(data, index, offset):
    """data with entry index of its offset table pointing at offset."""
    size, _, _, _, table = TRAILER.unpack(data[-TRAILER.size:])
    at = table + index * size
    return data[:at] + offset.to_bytes(size, "big") + data[at + size:]


def main():
    write("platform-shaped.archive", platform_shaped())
    write("relative-url.archive", relative_url())
    write("empty-list.archive", empty_list())
    write("records-without-url.archive", records_without_url())

    # Not readable, each for one reason.
    good = one_record("file:///srv/first/")
    write("not-readable-xml.archive", xml_form(archive(good)), fmt=plistlib.FMT_XML)
    write("not-readable-archiver.archive", archive(good, archiver="NSArchiver"))
    write("not-readable-version.archive", archive(good, version=100001))
    write("not-readable-version-string.archive", archive(good, version="100000"))
    write("not-readable-root-out-of-range.archive", archive(good, root=99))
    write("not-readable-root-not-a-list.archive", archive(good, root=2))
    write("not-readable-top-level-array.archive", good)
    write("not-readable-no-top.archive", {k: v for k, v in archive(good).items() if k != "$top"})
    dangling = one_record("file:///srv/first/")
    dangling[2] = {"url": UID(42), "$class": UID(6)}
    write("not-readable-url-out-of-range.archive", archive(dangling))
    dangling_class = one_record("file:///srv/first/")
    dangling_class[1] = {"NS.objects": [UID(2)], "$class": UID(4000000000)}
    write("not-readable-class-out-of-range.archive", archive(dangling_class))
    base_cycle = one_record("file:///srv/first/")
    base_cycle[3] = {"NS.base": UID(3), "NS.relative": UID(4), "$class": UID(5)}
    write("not-readable-base-cycle.archive", archive(base_cycle))
    root_cycle = one_record("file:///srv/first/")
    root_cycle[1] = {"NS.objects": [UID(2), UID(1)], "$class": UID(7)}
    write("not-readable-root-holds-itself.archive", archive(root_cycle))

    # Refused on the framing alone, before the property-list library sees them.
    good_bytes = plistlib.dumps(archive(good), fmt=plistlib.FMT_BINARY, sort_keys=False)
    _, _, count, _, table = TRAILER.unpack(good_bytes[-TRAILER.size:])
    raw = {
        "binary-cycle": binary_cycle(),
        "deep-nesting": deep_nesting(),
        "reference-cycle": reference_cycle(),
        "shared-fan-out": shared_fan_out(),
        "reference-past-count": reference_past_count(),
        "length-past-table": length_past_table(),
        "offset-table-past-end": with_trailer(good_bytes, table=len(good_bytes)),
        "top-past-count": with_trailer(good_bytes, top=count),
        "object-past-table": with_offset(good_bytes, count - 1, table + 1),
    }
    for name, data in raw.items():
        with open(f"not-readable-{name}.archive", "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
