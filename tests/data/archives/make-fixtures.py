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


def binary_cycle():
    """A binary property list whose only object, an array, holds itself."""
    offset_table = 10
    trailer = struct.pack(">6xBBQQQ", 1, 1, 1, 0, offset_table)
    return b"bplist00" + bytes([0xA1, 0x00]) + bytes([8]) + trailer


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
    with open("not-readable-binary-cycle.archive", "wb") as out:
        out.write(binary_cycle())


if __name__ == "__main__":
    main()
