#!/usr/bin/env python3
"""Builds the export archives the import tests read, into OUTDIR.

Valid archives come from real producers (python's zipfile, Info-ZIP zip,
bsdtar, 7-Zip); damaged ones are those archives with a few bytes changed, found
through the producers' own structures. Nothing here is committed as a blob.

    make_export_zips.py OUTDIR [--sparse]

--sparse adds the archives above 4 GiB (sparse files: they take no disk).
"""
import json
import os
import random
import struct
import subprocess
import sys
import zipfile
import zlib

OUT = sys.argv[1]
SPARSE = "--sparse" in sys.argv[2:]
WORK = os.path.join(OUT, "src")
os.makedirs(WORK, exist_ok=True)

EOCD_SIG = b"PK\x05\x06"
CENTRAL_SIG = b"PK\x01\x02"
LOCAL_SIG = b"PK\x03\x04"


def path(name):
    return os.path.join(OUT, name)


RANDOM = random.Random(15)


def letters(n):
    """Text that compresses like prose, not like a run of one letter."""
    return "".join(RANDOM.choices("abcdefghijklmnopqrstuvwxyz     ", k=n))


def conversation(i, valid=True, pad=0):
    obj = {"title": f"chat {i} \u0633\u0644\u0627\u0645", "id": f"conv-{i}", "create_time": 1700000000.5 + i}
    if valid:
        obj["mapping"] = {"root": {"id": "root", "children": ["a"], "message": None},
                          "a": {"id": "a", "message": {"content": {"parts": ["text " + str(i) + " with \"quotes\" ] }"]}}}}
    if pad:
        obj["pad"] = letters(pad)
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def conversation_list(objects):
    return ("[\n  " + ",\n  ".join(objects) + "\n]\n").encode()


def write_zipfile(name, files, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path(name), "w", method) as z:
        for entry, data in files:
            z.writestr(entry, data)


def run(args, cwd=None, stdin=None):
    subprocess.run(args, cwd=cwd, check=True, stdin=stdin, stdout=subprocess.DEVNULL)


def source_tree(name, files):
    root = os.path.join(WORK, name)
    for entry, data in files:
        full = os.path.join(root, entry)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
    return root


def read(name):
    with open(path(name), "rb") as f:
        return bytearray(f.read())


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)


def eocd_at(data):
    return data.rindex(EOCD_SIG)


def central_offset(data):
    return struct.unpack_from("<I", data, eocd_at(data) + 16)[0]


def edited(src, dst, edit):
    data = read(src)
    edit(data)
    write(dst, data)


def put(fmt, data, offset, *values):
    struct.pack_into(fmt, data, offset, *values)


# ------------------------------------------------------------------ valid

EXPORT = [
    ("conversations.json", conversation_list([conversation(1), conversation(2), conversation(3, valid=False)])),
    ("memory.json", json.dumps({"memories": ["likes tea", "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u062f"]})),
    ("user/custom_instructions.json", json.dumps({"about": "short answers"})),
    ("chat.html", "<html>ignored</html>"),
    ("files/picture.png", bytes(range(256)) * 8),
]
write_zipfile("valid_zipfile.zip", EXPORT)
write_zipfile("valid_zipfile_stored.zip", EXPORT, zipfile.ZIP_STORED)

tree = source_tree("zipcli", EXPORT)
run(["zip", "-q", "-r", "-X", path("valid_zipcli.zip"), "."], cwd=tree)
run(["zip", "-q", "-r", "-X", "-0", path("valid_zipcli_stored.zip"), "."], cwd=tree)
with open(os.path.join(tree, "conversations.json"), "rb") as f:
    # From a pipe zip writes data descriptors and zip64 local fields.
    run(["zip", "-q", "-X", path("valid_zipcli_stream.zip"), "-"], stdin=f)
run(["bsdtar", "--format", "zip", "-cf", path("valid_bsdtar.zip"), "."], cwd=tree)
run(["bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf", path("valid_bsdtar_stored.zip"), "."],
    cwd=tree)
run(["zip", "-q", "-r", "-X", "-fz", path("valid_zipcli_zip64.zip"), "."], cwd=tree)
run(["7z", "a", "-tzip", path("valid_7z.zip"), "."], cwd=tree)
run(["7z", "a", "-tzip", "-mx=0", path("valid_7z_stored.zip"), "."], cwd=tree)
with open(path("valid_7z_stream.zip"), "wb") as f:
    # To a pipe 7-Zip writes data descriptors.
    subprocess.run(["7z", "a", "-tzip", "-so", "."], cwd=tree, check=True, stdout=f, stderr=subprocess.DEVNULL)


def zip64_end(src, dst):
    """The producer's archive with its end rewritten as a zip64 end: a zip64
    record and locator in front of an EOCD whose count and offset say 'look
    in the zip64 record'."""
    data = read(src)
    eocd = eocd_at(data)
    disk, cd_disk, count_disk, count, cd_size, cd_offset, comment_len = struct.unpack_from("<HHHHIIH", data, eocd + 4)
    record_offset = eocd
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, cd_size, cd_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, record_offset, 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    write(dst, bytes(data[:eocd]) + record + locator + end)


zip64_end("valid_zipfile.zip", "valid_zip64_end.zip")

# ------------------------------------------------------- reader failures

write("too_small.zip", EOCD_SIG + bytes(17))
write_zipfile("empty.zip", [])
write("not_zip.zip", b"MZ" + bytes(200))
write("sfx.zip", b"#!/bin/sh\nexit 0\n" + bytes(read("valid_zipfile.zip")))
# An archive comment that is itself an end record (of an empty archive):
# the one nearer the end is the one read.
with zipfile.ZipFile(path("two_eocd.zip"), "w") as z:
    z.writestr("conversations.json", "[]")
    z.comment = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0)
write("eocd_out_of_tail.zip", bytes(read("valid_zipfile.zip")) + b"\x00" * 70000)
edited("valid_zipfile.zip", "no_eocd.zip", lambda d: put("<I", d, eocd_at(d), 0x06054B51))
edited("empty.zip", "zip64_no_locator.zip", lambda d: put("<H", d, 10, 0xFFFF))


def break_record(d):
    put("<I", d, d.rindex(b"PK\x06\x06"), 0x06064B51)


edited("valid_zip64_end.zip", "zip64_bad_record.zip", break_record)
edited("valid_zipfile.zip", "index_too_large.zip", lambda d: put("<I", d, eocd_at(d) + 12, 0xFFFFFFFF))
edited("valid_zipfile.zip", "index_bad_signature.zip", lambda d: put("<I", d, central_offset(d), 0x02014B51))
edited("valid_zipfile.zip", "index_name_past_end.zip", lambda d: put("<H", d, central_offset(d) + 28, 0xFFFF))
edited("valid_zipfile.zip", "local_offset_past_end.zip", lambda d: put("<I", d, central_offset(d) + 42, len(d) - 10))


def directory_past_end(d):
    # The directory claims to start near the end and run past it.
    put("<I", d, eocd_at(d) + 16, len(d) - 30)
    put("<I", d, eocd_at(d) + 12, 4096)


edited("valid_zipfile.zip", "directory_past_end.zip", directory_past_end)


def zip64_directory(offset=None, size=None):
    """Rewrites the zip64 record's directory offset and size."""
    def edit(d):
        record = d.rindex(b"PK\x06\x06")
        if size is not None:
            put("<Q", d, record + 40, size(d, struct.unpack_from("<Q", d, record + 40)[0]))
        if offset is not None:
            put("<Q", d, record + 48, offset(d))
    return edit


# The zip64 record's directory: starting past the end, starting inside the
# file and running past it, and an offset so large that offset + size wraps.
edited("valid_zip64_end.zip", "zip64_directory_past_end.zip", zip64_directory(offset=lambda d: len(d) + 100))
edited("valid_zip64_end.zip", "zip64_directory_runs_past_end.zip",
       zip64_directory(size=lambda d, was: was + len(d)))
edited("valid_zip64_end.zip", "zip64_directory_offset_wraps.zip",
       zip64_directory(offset=lambda d: (1 << 64) - 16))

# A selected entry first in the archive, so local header 0 is conversations.json.
source_tree("password", [("conversations.json", conversation_list([conversation(1)]))])
run(["zip", "-q", "-X", "-P", "secret", path("password.zip"), "conversations.json"],
    cwd=os.path.join(WORK, "password"))
source_tree("ratio", [("conversations.json", b"[" + b" " * (1 << 20) + b"]")])
run(["zip", "-q", "-X", "-9", path("ratio.zip"), "conversations.json"], cwd=os.path.join(WORK, "ratio"))
write_zipfile("bzip2.zip", [("conversations.json", conversation_list([conversation(1)]))], zipfile.ZIP_BZIP2)

STORED_LIST = conversation_list([conversation(1), conversation(2)])
write_zipfile("stored_list.zip", [("conversations.json", STORED_LIST)], zipfile.ZIP_STORED)
write_zipfile("two_entries.zip", [("a.txt", "x"), ("conversations.json", STORED_LIST)], zipfile.ZIP_STORED)
with zipfile.ZipFile(path("two_entries.zip")) as z:
    second = z.getinfo("conversations.json").header_offset
edited("two_entries.zip", "local_bad_signature.zip", lambda d: put("<I", d, second, 0x04034B51))


def size_edit(delta_usize=0, csize=None):
    def edit(d):
        cd = central_offset(d)
        usize = struct.unpack_from("<I", d, cd + 24)[0]
        put("<I", d, cd + 24, usize + delta_usize)
        if csize is not None:
            put("<I", d, cd + 20, csize)
    return edit


edited("stored_list.zip", "larger_than_declared.zip", size_edit(-1))
edited("stored_list.zip", "shorter_than_declared.zip", size_edit(+1))
edited("stored_list.zip", "zero_compressed.zip", size_edit(0, csize=0))


def flip_title(d):
    at = d.index(b"chat 2")
    d[at + 5] = ord("7")


edited("stored_list.zip", "checksum.zip", flip_title)


def duplicate_record(copies):
    """Repeats the first central record: every copy points at the same local
    header and data."""
    def edit(d):
        eocd = eocd_at(d)
        cd = central_offset(d)
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", d, cd + 28)
        record = bytes(d[cd:cd + 46 + name_len + extra_len + comment_len])
        count, cd_size = struct.unpack_from("<HI", d, eocd + 10)
        d[cd + len(record):cd + len(record)] = record * copies
        eocd += len(record) * copies
        put("<HHI", d, eocd + 8, count + copies, count + copies, cd_size + len(record) * copies)
    return edit


def central_record(d, name):
    """The offset of the central record named `name`."""
    at = central_offset(d)
    while True:
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", d, at + 28)
        if bytes(d[at + 46:at + 46 + name_len]) == name.encode():
            return at
        at += 46 + name_len + extra_len + comment_len


# Thirty more records over one stored list: thirty more readings of it.
edited("stored_list.zip", "overlap_same_data.zip", duplicate_record(30))
# a.txt (never opened) said to run into conversations.json's local header.
edited("two_entries.zip", "overlap_next_entry.zip", lambda d: put("<I", d, central_offset(d) + 20, 40))
# The only entry said to run into the directory, still inside the file.
edited("stored_list.zip", "overlap_directory.zip", size_edit(0, csize=len(STORED_LIST) + 1))

# An export whose image.png record (never opened) is damaged: its header
# said to be the directory, its data said to run into the next header, or
# a second image record over the same header.
IMAGE = b"\x89PNG\r\n\x1a\n" + bytes(range(64))
write_zipfile("image_export.zip", [("image.png", IMAGE), ("conversations.json", conversation_list([conversation(1)])),
                                   ("memory.json", "{}")])


def set_central(name, fmt, field, value):
    def edit(d):
        at = central_record(d, name)
        put(fmt, d, at + field, value(d, at) if callable(value) else value)
    return edit


edited("image_export.zip", "image_at_directory.zip", set_central("image.png", "<I", 42, lambda d, at: central_offset(d)))
edited("image_export.zip", "image_runs_on.zip",
       set_central("image.png", "<I", 20, lambda d, at: struct.unpack_from("<I", d, at + 20)[0] + 8))


def image_twice(d):
    at = central_record(d, "image.png")
    name_len, extra_len, comment_len = struct.unpack_from("<HHH", d, at + 28)
    record = bytes(d[at:at + 46 + name_len + extra_len + comment_len])
    eocd = eocd_at(d)
    count, cd_size = struct.unpack_from("<HI", d, eocd + 10)
    d[at:at] = record
    eocd += len(record)
    put("<HHI", d, eocd + 8, count + 1, count + 1, cd_size + len(record))


edited("image_export.zip", "image_twice.zip", image_twice)


def list_at_directory(d):
    # Small enough a compressed size that the header still lies in the file.
    at = central_record(d, "conversations.json")
    put("<I", d, at + 42, central_offset(d))
    put("<I", d, at + 20, 10)


edited("image_export.zip", "list_at_directory.zip", list_at_directory)


def local_runs_on(field):
    """The list's local header says its name or extra field is 8 bytes longer
    than it is: what follows the header then reaches into memory.json's."""
    def edit(d):
        at = central_record(d, "conversations.json")
        offset = struct.unpack_from("<I", d, at + 42)[0]
        put("<H", d, offset + field, struct.unpack_from("<H", d, offset + field)[0] + 8)
    return edit


edited("image_export.zip", "list_name_runs_on.zip", local_runs_on(26))
edited("image_export.zip", "list_extra_runs_on.zip", local_runs_on(28))

# ------------------------------------------------------- scan failures

GOOD = conversation_list([conversation(1)])
write_zipfile("only_memory.zip", [("memory.json", "{}")])
write_zipfile("empty_list.zip", [("conversations.json", "[]"), ("memory.json", "{}")])
write_zipfile("no_mapping.zip", [("conversations.json", conversation_list([conversation(1, False), conversation(2, False)]))])
write_zipfile("bad_memory.zip", [("conversations.json", GOOD), ("memory.json", "{nope")])
write_zipfile("bad_conversation.zip", [("conversations.json", '[{"id":"a","mapping":{}, nope}]')])
write_zipfile("ends_early.zip", [("conversations.json", "[" + conversation(1))])
write_zipfile("null_list.zip", [("conversations.json", "null")])
write_zipfile("too_many_files.zip", [("conversations.json", GOOD)] +
              [(f"memories/memory-{i}.json", "{}") for i in range(1001)])
write_zipfile("one_valid.zip", [("conversations.json",
                                 conversation_list([conversation(i, i == 5) for i in range(10)]))])
write_zipfile("trailing_checked.zip", [("conversations.json", GOOD + b"  trailing text")], zipfile.ZIP_STORED)


def break_trailing(d):
    at = d.index(b"trailing text")
    d[at] = ord("T")


edited("trailing_checked.zip", "trailing_checksum.zip", break_trailing)

# -------------------------------------------------------- scan results

write_zipfile("ordered.zip", [("b/conversations.json", GOOD), ("a/Conversations-1.JSON", GOOD),
                              ("conversations-.json", "{"), ("conversations-1a.json", "{"),
                              ("old_conversations.json", "{"), ("conversation_instructions.json", "{"),
                              ("memories-2024.json", "[1]"), ("custom_instructions.json", "\"x\"")])
write_zipfile("batches.zip", [("export/conversations.json",
                               conversation_list([conversation(i, pad=400000 - 9 - len(conversation(i).encode()))
                                                  for i in range(10)]))])
big = json.dumps({"m": letters((2 << 20) - 9)})
assert len(big) == 2 << 20
write_zipfile("memory_limit.zip", [("conversations.json", GOOD), ("memory.json", big),
                                   ("memory-2.json", big + " ")])
write_zipfile("file_between_lists.zip", [("a/conversations.json", GOOD), ("b/memory.json", json.dumps(letters(5000))),
                                         ("c/conversations.json", GOOD)])

# ----------------------------------------------------- above 4 GiB (sparse)


def local_header(name, method, crc, csize, usize, extra=b""):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, method, 0, 0, crc, csize, usize, len(name),
                       len(extra)) + name + extra


def central_header(name, method, crc, csize, usize, offset, extra=b""):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, method, 0, 0, crc, csize, usize, len(name),
                       len(extra), 0, 0, 0, 0, offset) + name + extra


def zip64_extra(*values):
    return struct.pack("<HH", 1, 8 * len(values)) + b"".join(struct.pack("<Q", v) for v in values)


def write_end(f, entries_cd, count):
    cd_offset = f.tell()
    f.write(entries_cd)
    record = f.tell()
    f.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(entries_cd), cd_offset))
    f.write(struct.pack("<IIQI", 0x07064B50, 0, record, 1))
    f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0))


# A deflated list whose stream holds 1 GiB (one object that never closes)
# while its record declares 400 times the compressed size: an object past
# every bound of its own, ended only by the declared size.
with open(path("lying_size.zip"), "wb") as f:
    name = b"conversations.json"
    f.write(local_header(name, 8, 0, 0, 0))
    start = f.tell()
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    crc = 0
    head = b'[{"id":"c","mapping":{},"text":"'
    piece = b"x" * (1 << 20)
    f.write(deflate.compress(head))
    crc = zlib.crc32(head, crc)
    for _ in range(1024):
        f.write(deflate.compress(piece))
        crc = zlib.crc32(piece, crc)
    f.write(deflate.flush())
    csize = f.tell() - start
    f.seek(start - 30 - len(name))
    f.write(local_header(name, 8, crc, csize, 400 * csize))
    f.seek(0, os.SEEK_END)
    cd_offset = f.tell()
    cd = central_header(name, 8, crc, csize, 400 * csize, 0)
    f.write(cd)
    f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(cd), cd_offset, 0))


if SPARSE:
    with open(path("sparse_too_large.zip"), "wb") as f:
        f.write(LOCAL_SIG)
        f.truncate((8 << 30) + 1)
    with open(path("sparse_exactly_8g.zip"), "wb") as f:
        # A hole of exactly 8 GiB ending in an empty archive's end record.
        f.write(LOCAL_SIG)
        f.seek((8 << 30) - 22)
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0))

    # A 4.5 GiB stored padding entry (never opened: a hole), then a real
    # conversations.json whose local header lies above 4 GiB.
    pad_size = (9 << 29)
    body = conversation_list([conversation(1), conversation(2)])
    crc = zlib.crc32(body)
    with open(path("sparse_zip64.zip"), "wb") as f:
        pad = local_header(b"pad.bin", 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, zip64_extra(pad_size, pad_size))
        f.write(pad)
        f.seek(len(pad) + pad_size)
        offset = f.tell()
        f.write(local_header(b"conversations.json", 0, crc, len(body), len(body)))
        f.write(body)
        cd = central_header(b"pad.bin", 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, zip64_extra(pad_size, pad_size))
        cd += central_header(b"conversations.json", 0, crc, len(body), len(body), 0xFFFFFFFF, zip64_extra(offset))
        write_end(f, cd, 2)

    # conversations.json declared one byte above 4 GiB (its data a hole).
    big_size = (4 << 30) + 1
    with open(path("sparse_entry_too_large.zip"), "wb") as f:
        f.write(local_header(b"conversations.json", 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, zip64_extra(big_size, big_size)))
        f.seek(big_size, os.SEEK_CUR)
        cd = central_header(b"conversations.json", 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, zip64_extra(big_size, big_size))
        write_end(f, cd, 1)

print("ok")
