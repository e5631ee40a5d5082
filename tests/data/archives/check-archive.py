#!/usr/bin/env python3
"""Checks a folder-list archive object by object with Python's plistlib.

Usage: check-archive.py ARCHIVE [FOLDER ...]

The archive must hold exactly the given folders, in that order, in the object
graph the platform's keyed archiver writes for such a list. Prints every
mismatch and exits with 1 when there is one, else prints "ok".
"""

import os
import plistlib
import sys
import urllib.parse
from plistlib import UID

MUTABLE_ARRAY = {"$classname": "NSMutableArray", "$classes": ["NSMutableArray", "NSArray", "NSObject"]}
WATCHER = {"$classname": "Watcher", "$classes": ["Watcher", "NSObject"]}
URL = {"$classname": "NSURL", "$classes": ["NSURL", "NSObject"]}


def expected_url(folder):
    # Every byte escaped but the unreserved characters and the sub-delimiters,
    # ":", "@" and "/" that a path may carry as they are.
    path = os.fsencode(folder)
    return "file://" + urllib.parse.quote(path, safe="!$&'()*+,=:@/") + "/"


class Checker:
    def __init__(self, archive):
        self.archive = archive
        self.objects = archive.get("$objects", [])
        self.problems = []
        self.reached = set()

    def fail(self, what):
        self.problems.append(what)

    def follow(self, where, reference):
        if not isinstance(reference, UID):
            self.fail(f"{where}: {reference!r} is not an object reference")
            return None
        if not 0 <= reference.data < len(self.objects):
            self.fail(f"{where}: reference {reference.data} is outside the {len(self.objects)} objects")
            return None
        self.reached.add(reference.data)
        return self.objects[reference.data]

    def expect_keys(self, where, value, keys):
        if not isinstance(value, dict) or set(value) != set(keys):
            self.fail(f"{where}: expected a dictionary with exactly {sorted(keys)}, got {value!r}")
            return False
        return True

    def expect_class(self, where, value, description):
        found = self.follow(f"{where} $class", value.get("$class"))
        if found != description:
            self.fail(f"{where}: class {found!r}, expected {description!r}")

    def check(self, folders):
        a = self.archive
        if not self.expect_keys("archive", a, ["$archiver", "$version", "$top", "$objects"]):
            return
        if a["$archiver"] != "NSKeyedArchiver":
            self.fail(f"$archiver is {a['$archiver']!r}")
        if type(a["$version"]) is not int or a["$version"] != 100000:
            self.fail(f"$version is {a['$version']!r}")
        if a["$top"] != {"root": UID(1)}:
            self.fail(f"$top is {a['$top']!r}")
        if not self.objects or self.objects[0] != "$null":
            self.fail("object 0 is not \"$null\"")
        self.reached.add(0)

        array = self.follow("root", UID(1))
        if not self.expect_keys("root array", array, ["NS.objects", "$class"]):
            return
        self.expect_class("root array", array, MUTABLE_ARRAY)
        members = array["NS.objects"]
        if not isinstance(members, list) or len(members) != len(folders):
            self.fail(f"root array holds {members!r}, expected {len(folders)} records")
            return
        if len({m.data for m in members if isinstance(m, UID)}) != len(members):
            self.fail("two elements of the list are the same object")

        for position, (member, folder) in enumerate(zip(members, folders)):
            where = f"record {position}"
            record = self.follow(where, member)
            if not self.expect_keys(where, record, ["url", "$class"]):
                continue
            self.expect_class(where, record, WATCHER)
            url = self.follow(f"{where} url", record["url"])
            if not self.expect_keys(f"{where} url", url, ["NS.base", "NS.relative", "$class"]):
                continue
            self.expect_class(f"{where} url", url, URL)
            if url["NS.base"] != UID(0):
                self.fail(f"{where}: NS.base is {url['NS.base']!r}")
            relative = self.follow(f"{where} NS.relative", url["NS.relative"])
            if relative != expected_url(folder):
                self.fail(f"{where}: URL {relative!r}, expected {expected_url(folder)!r}")

        stray = set(range(len(self.objects))) - self.reached
        if stray:
            self.fail(f"objects {sorted(stray)} are not part of the list")


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as source:
        data = source.read()
    if not data.startswith(b"bplist00"):
        print("not a binary property list")
        return 1
    checker = Checker(plistlib.loads(data, fmt=plistlib.FMT_BINARY))
    checker.check(sys.argv[2:])
    for problem in checker.problems:
        print(problem)
    if checker.problems:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
