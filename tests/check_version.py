#!/usr/bin/env python3
"""Checks the version resource of a Windows DLL or EXE: objdump -p lists a version resource
(type 16), and its fixed part and its strings carry the project's version and the file's name.
    check_version.py FILE VERSION"""
import re
import struct
import subprocess
import sys

path, version = sys.argv[1], sys.argv[2]
name = path.replace("\\", "/").rsplit("/", 1)[-1]


def fail(why):
    sys.exit("check_version: %s: %s" % (path, why))


dump = subprocess.run(["objdump", "-p", path], capture_output=True, text=True, check=True).stdout
section = dump.split("The .rsrc Resource Directory section:", 1)
# Entries of the type table are indented by three blanks; the version's (16) may follow others,
# such as a message table's (11).
if len(section) < 2 or not re.search(r"^[0-9a-f]+ {3}Entry: ID: 0x000010,", section[1], re.M):
    fail("no version resource in the resource directory")

data = open(path, "rb").read()
fixed = data.find(struct.pack("<I", 0xFEEF04BD))  # VS_FIXEDFILEINFO's signature
if fixed < 0:
    fail("no fixed version information")
ms, ls = struct.unpack_from("<II", data, fixed + 8)
numbers = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
wanted = tuple(int(n) for n in (version.split(".") + ["0", "0", "0"])[:4])
if numbers != wanted:
    fail("file version %s, not %s" % (".".join(map(str, numbers)), version))


def string_value(key):
    """The value of a StringFileInfo entry: the key, null, padding, then the value."""
    at = data.find((key + "\0").encode("utf-16-le"))
    if at < 0:
        return None
    at += 2 * (len(key) + 1)
    at += (4 - at % 4) % 4
    end = data.find(b"\0\0", at)
    while end >= 0 and (end - at) % 2:
        end = data.find(b"\0\0", end + 1)
    return data[at:end].decode("utf-16-le")


for key, expected in (("FileVersion", version), ("ProductVersion", version),
                      ("OriginalFilename", name), ("ProductName", "Tarvimo")):
    if string_value(key) != expected:
        fail("%s is %r, not %r" % (key, string_value(key), expected))
print("%s: version %s" % (name, version))
