#!/usr/bin/env python3
"""Release archives made by the real tools (GNU tar and gzip, Info-ZIP's zip, 7-Zip's 7zz, Python's
zipfile, zstd), each checked once by a reference reader (bsdtar, gzip -t, unzip -t, 7zz t), for the
update tests.

    python3 release_archives.py OUTDIR    # every fixture of the unit tests, into OUTDIR

The end-to-end tests import the helpers (tar_gz, info_zip) to build release assets.
"""

import gzip
import io
import os
import random
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib

# What the archives hold: an executable's bytes, long enough for every method to compress.
PAYLOAD = b"#!/bin/sh\necho lunoros 1.2.0\n" + b"".join(b"# line %d of the lunoros program\n" % i for i in range(400))
LONG_DIR = "lunoros-1.2.0-x86_64-unknown-linux-gnu/" + "d" * 90


def run(*argv, cwd=None, check=True):
    r = subprocess.run(list(argv), cwd=cwd, capture_output=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{argv!r} failed: {r.stderr.decode(errors='replace')}")
    return r


def _stage(directory, entries):
    """Writes entries (name -> bytes, or None for a directory) below `directory`."""
    for name, data in entries:
        path = os.path.join(directory, name)
        if data is None:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path) or directory, exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o755)


def tar_gz(path, entries, fmt="gnu"):
    """A tar.gz by GNU tar (--format=ustar, gnu or pax) and gzip, entries in the order given, checked
    by bsdtar: it lists every entry."""
    with tempfile.TemporaryDirectory() as staging:
        _stage(staging, entries)
        names = [name.rstrip("/") for name, _ in entries]
        tar = path[: -len(".gz")] if path.endswith(".gz") else path + ".tar"
        run("tar", f"--format={fmt}", "--no-recursion", "-cf", tar, "-C", staging, *names)
        run("gzip", "-n", "-f", tar)
        os.replace(tar + ".gz", path)
    listed = run("bsdtar", "-tf", path).stdout.decode().split()
    assert [n.rstrip("/") for n in listed] == names, listed
    return path


SPARSE_SIZE = 1 << 20


def sparse_tar_gz(path, name, layout, fmt="gnu", data=4096):
    """A tar.gz by GNU tar --sparse (--format=gnu: the old GNU map; "pax": PAX sparse 1.0) whose one
    member `name` is SPARSE_SIZE bytes with holes: "hole" all of it, "data-hole" `data` bytes of
    data then a hole, "hole-data" a hole then `data` bytes. Checked to be stored sparse; returns the
    bytes `tar -xzf` gives for the member."""
    with tempfile.TemporaryDirectory() as staging:
        item = os.path.join(staging, name)
        with open(item, "wb") as f:
            f.truncate(SPARSE_SIZE)
            if layout == "data-hole":
                f.write(b"#!/bin/sh\n" + b"d" * (data - 10))
            elif layout == "hole-data":
                f.seek(SPARSE_SIZE - data)
                f.write(b"e" * data)
        os.chmod(item, 0o755)
        options = ["--format=pax", "--sparse-version=1.0"] if fmt == "pax" else ["--format=gnu"]
        run("tar", "--sparse", *options, "-czf", path, "-C", staging, name)
        with tarfile.open(path) as t:
            assert t.getmember(name).issparse(), (path, layout)
        out = os.path.join(staging, "out")
        os.mkdir(out)
        run("tar", "-xzf", path, "-C", out)
        with open(os.path.join(out, name), "rb") as f:
            return f.read()


def _octal(n, width):
    return b"%0*o\0" % (width - 1, n)


def _base256(n, width):
    return bytes([0x80]) + n.to_bytes(width - 1, "big")


def _old_gnu_sparse_header(name, realsize, offset, length, offset_field):
    """An old GNU sparse ("S") header whose map holds one block: `length` bytes at `offset`."""
    h = bytearray(512)

    def put(at, field):
        h[at:at + len(field)] = field
    put(0, name.encode())
    for at, value in ((100, 0o755), (108, 0), (116, 0)):
        put(at, _octal(value, 8))
    put(124, _octal(length, 12))  # what is stored: the map's blocks
    put(136, _octal(0, 12))
    h[156] = ord("S")
    put(257, b"ustar  \0")
    put(265, b"root")
    put(297, b"root")
    put(386, offset_field(offset, 12))
    put(398, _octal(length, 12))
    put(483, _octal(realsize, 12))
    put(148, b" " * 8)
    put(148, b"%06o\0 " % sum(h))
    return bytes(h)


# Sparse maps that put their one block of data far past the size the member declares (SPARSE_SIZE):
# at 8 GiB - 1 in an old GNU header and in a PAX 1.0 map, at 2^50 as a base-256 number.
PAST_THE_SIZE = {"gnu": (8 << 30) - 1, "pax": (8 << 30) - 1, "base256": 1 << 50}


def sparse_past_size_tar_gz(path, name, kind):
    """A tar.gz (Python's gzip) whose one member `name` declares SPARSE_SIZE bytes and whose sparse
    map puts a 512-byte block at PAST_THE_SIZE[kind], which no tar writes: checked by bsdtar, which
    lists the declared size, and for the GNU headers by GNU tar, which refuses the member."""
    offset = PAST_THE_SIZE[kind]
    block = b"#!/bin/sh\n".ljust(512, b"x")
    if kind == "pax":
        body = (b"1\n%d\n%d\n" % (offset, len(block))).ljust(512, b"\0") + block
        info = tarfile.TarInfo(f"GNUSparseFile.0/{name}")
        info.size, info.mode = len(body), 0o755
        info.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0", "GNU.sparse.name": name,
                            "GNU.sparse.realsize": str(SPARSE_SIZE)}
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as t:
            t.addfile(info, io.BytesIO(body))
        data = out.getvalue()
    else:
        field = _base256 if kind == "base256" else _octal
        data = _old_gnu_sparse_header(name, SPARSE_SIZE, offset, len(block), field) + block + bytes(1024)
    with open(path, "wb") as f:
        f.write(gzip.compress(data, mtime=0))
    listed = run("bsdtar", "-tvf", path).stdout.decode().split()
    assert listed[4] == str(SPARSE_SIZE) and listed[-1] == name, listed
    if kind != "pax":
        refused = run("tar", "-tvzf", path, check=False)
        assert b"invalid sparse archive member" in refused.stderr, refused
    return path


def _gf2_times(matrix, vector):
    total, i = 0, 0
    while vector:
        if vector & 1:
            total ^= matrix[i]
        vector >>= 1
        i += 1
    return total


def crc32_zeros(crc, count):
    """zlib.crc32(bytes(count), crc) in a few hundred steps rather than `count` bytes' worth: the
    register fed zero bytes is a linear map, squared for each bit of the count (as zlib's
    crc32_combine does it)."""
    one_bit = [0xEDB88320] + [1 << i for i in range(31)]
    square = lambda m: [_gf2_times(m, m[n]) for n in range(32)]  # noqa: E731
    step = square(square(square(one_bit)))  # one zero byte
    register = crc ^ 0xFFFFFFFF
    while count:
        if count & 1:
            register = _gf2_times(step, register)
        count >>= 1
        if count:
            step = square(step)
    return register ^ 0xFFFFFFFF


class _ZeroRunGzip:
    """One gzip member written piece by piece, in which a run of zeros costs next to nothing to make:
    each piece is a self-contained stretch of DEFLATE blocks (a full flush ends it, so nothing
    after refers back to it), and the stretch for a MiB of zeros is made once and repeated."""

    MIB = 1 << 20

    def __init__(self, out):
        self.out, self.crc, self.size = out, 0, 0
        self.out.write(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff")
        self.mib_of_zeros = self._deflated(bytes(self.MIB))

    @staticmethod
    def _deflated(data):
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush(zlib.Z_FULL_FLUSH)

    def data(self, data):
        self.out.write(self._deflated(data))
        self.crc = zlib.crc32(data, self.crc)
        self.size += len(data)

    def zeros(self, count):
        whole, rest = divmod(count, self.MIB)
        for _ in range(whole):
            self.out.write(self.mib_of_zeros)
        if rest:
            self.out.write(self._deflated(bytes(rest)))
        self.crc = crc32_zeros(self.crc, count)
        self.size += count

    def close(self):
        self.out.write(b"\x03\x00")  # the last block, empty
        self.out.write(struct.pack("<II", self.crc, self.size & 0xFFFFFFFF))


def _member_header(name, size):
    info = tarfile.TarInfo(name)
    info.size, info.mode = size, 0o755
    return info.tobuf(format=tarfile.GNU_FORMAT)


def zeros_tar_gz(path, name, payload, wanted_first, members=3, member_zeros=(1 << 30) - 512):
    """A tar.gz holding `name` (`payload`) and `members` members of `member_zeros` zero bytes each
    ("zeros-0", ...), `name` first or last: gigabytes of tar in a few MB, made in well under a second.
    Returns how many bytes the tar data holds."""
    pad = lambda n: bytes(-n % 512)  # noqa: E731
    with open(path, "wb") as f:
        z = _ZeroRunGzip(f)
        wanted = _member_header(name, len(payload)) + payload + pad(len(payload))
        if wanted_first:
            z.data(wanted)
        for i in range(members):
            z.data(_member_header(f"zeros-{i}", member_zeros))
            z.zeros(member_zeros + len(pad(member_zeros)))
        if not wanted_first:
            z.data(wanted)
        z.zeros(1024)
        z.close()
        return z.size


def check_zeros_tar_gz(directory):
    """The same construction at a size GNU tar and gzip read in a moment, checked by them."""
    path = os.path.join(directory, "zeros-check.tar.gz")
    size = zeros_tar_gz(path, "lunoros", PAYLOAD, False, members=2, member_zeros=3 * _ZeroRunGzip.MIB + 1000)
    run("gzip", "-t", path)
    listed = [line.split() for line in run("tar", "-tvzf", path).stdout.decode().splitlines()]
    assert [(f[2], f[-1]) for f in listed] == [(str(3 * _ZeroRunGzip.MIB + 1000), "zeros-0"),
                                               (str(3 * _ZeroRunGzip.MIB + 1000), "zeros-1"),
                                               (str(len(PAYLOAD)), "lunoros")], listed
    assert int(run("sh", "-c", f"gzip -dc '{path}' | wc -c").stdout) == size
    os.remove(path)


def cut_tar_gz(path, source, keep):
    """`source` (a tar.gz) with its tar data cut after `keep` bytes, in a whole gzip stream."""
    tar = run("gzip", "-dc", source).stdout
    assert keep < len(tar) - 1024, (keep, len(tar))
    with open(path, "wb") as f:
        f.write(subprocess.run(["gzip", "-n", "-c"], input=tar[:keep], capture_output=True, check=True).stdout)


def info_zip(path, entries, *options):
    """A ZIP by Info-ZIP's zip (-0 stored, -Z bzip2, -P password...), checked by unzip -t."""
    with tempfile.TemporaryDirectory() as staging:
        _stage(staging, entries)
        run("zip", "-X", "-D", "-q", *options, os.path.abspath(path), *[n for n, _ in entries], cwd=staging)
    password = list(options[options.index("-P"):options.index("-P") + 2]) if "-P" in options else []
    run("unzip", "-tq", *password, path)
    return path


def seven_zip(path, entries, method):
    """A ZIP by 7zz with -mm=<method> (Deflate64, LZMA, XZ, PPMd), checked by 7zz t."""
    with tempfile.TemporaryDirectory() as staging:
        _stage(staging, entries)
        run("7zz", "a", "-tzip", f"-mm={method}", "-bd", "-y", os.path.abspath(path), *[n for n, _ in entries],
            cwd=staging)
    run("7zz", "t", "-bd", path)
    return path


def _patch(path, old, new):
    with open(path, "rb") as f:
        data = f.read()
    assert data.count(old) >= 1 and len(old) == len(new)
    with open(path, "wb") as f:
        f.write(data.replace(old, new))


def raw_zip(path, entries, zip64=False):
    """A ZIP written field by field, for what no tool here writes: entries (name, method, compressed,
    data) as given, sizes and offsets saturated with ZIP64 records when `zip64` is set."""
    out = bytearray()
    central = bytearray()
    needed = 45 if zip64 else 20
    for name, method, compressed, data in entries:
        name_b = name.encode()
        crc = zlib.crc32(data)
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, needed, 0, method, 0, 0x21, crc, len(compressed), len(data),
                           len(name_b), 0) + name_b + compressed
        extra = b""
        sizes = (len(compressed), len(data), offset)
        if zip64:
            extra = struct.pack("<HHQQQ", 1, 24, len(data), len(compressed), offset)
            sizes = (0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, needed, 0, method, 0, 0x21, crc, sizes[0],
                               sizes[1], len(name_b), len(extra), 0, 0, 0, 0o100755 << 16, sizes[2]) + name_b + extra
    cd_offset, cd_size, count = len(out), len(central), len(entries)
    out += central
    if zip64:
        z64 = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 0x031E, needed, 0, 0, count, count, cd_size, cd_offset)
        out += struct.pack("<IIQI", 0x07064B50, 0, z64, 1)
        count, cd_size, cd_offset = 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, cd_size, cd_offset, 0)
    with open(path, "wb") as f:
        f.write(out)
    return path


def zstd_frame(data):
    return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, capture_output=True, check=True).stdout


def deflate64_stream(out_dir, name, data):
    """The raw Deflate64 stream 7zz writes for `data`: <name>.raw and the data as <name>.out; returns
    the stream's size."""
    z = seven_zip(os.path.join(out_dir, name + ".zip"), [("data", data)], "Deflate64")
    with zipfile.ZipFile(z) as zf:
        info = zf.getinfo("data")
        assert info.compress_type == 9, info.compress_type
    with open(z, "rb") as f:
        blob = f.read()
    start = info.header_offset
    name_len, extra_len = struct.unpack_from("<HH", blob, start + 26)
    begin = start + 30 + name_len + extra_len
    with open(os.path.join(out_dir, name + ".raw"), "wb") as f:
        f.write(blob[begin:begin + info.compress_size])
    with open(os.path.join(out_dir, name + ".out"), "wb") as f:
        f.write(data)
    os.remove(z)
    return info.compress_size


def make_all(out):
    p = lambda name: os.path.join(out, name)  # noqa: E731
    tree = [(LONG_DIR + "/", None), ("bin/lunoros-cli", b"the cli\n"), (LONG_DIR + "/lunoros", PAYLOAD),
            ("later/lunoros", b"a later copy\n")]
    for fmt in ("ustar", "gnu", "pax"):
        tar_gz(p(f"t-{fmt}.tar.gz"), tree, fmt)
    tar_gz(p("t-upper.tar.gz"), [("LUNOROS", PAYLOAD)])
    tar_gz(p("t-sdk.tar.gz"), [("sdk", b"not the sdk\n"), ("pkg/pravik", PAYLOAD)])
    # A wrong CRC-32 in the trailer: gzip -t refuses it, which is what the reader must do too.
    with open(p("t-gnu.tar.gz"), "rb") as f:
        good = f.read()
    with open(p("t-badcrc.tar.gz"), "wb") as f:
        f.write(good[:-8] + bytes(b ^ 0xFF for b in good[-8:-4]) + good[-4:])
    assert run("gzip", "-t", p("t-badcrc.tar.gz"), check=False).returncode != 0
    with open(p("t-truncated.tar.gz"), "wb") as f:
        f.write(good[: len(good) // 2])
    # Sparse members, tar -xzf's output of each beside it; members whose data the stream cuts short.
    for fmt in ("gnu", "pax"):
        for layout in ("hole", "data-hole", "hole-data"):
            name = f"t-sparse-{fmt}-{layout}"
            with open(p(name + ".out"), "wb") as f:
                f.write(sparse_tar_gz(p(name + ".tar.gz"), "lunoros", layout, fmt))
    for kind in PAST_THE_SIZE:
        sparse_past_size_tar_gz(p(f"t-sparse-past-{kind}.tar.gz"), "lunoros", kind)
    sparse_tar_gz(p("sparse-long-data.tar.gz"), "lunoros", "data-hole", "gnu", data=65536)
    cut_tar_gz(p("t-sparse-cut.tar.gz"), p("sparse-long-data.tar.gz"), 512 + 32768)
    os.remove(p("sparse-long-data.tar.gz"))
    tar_gz(p("plain.tar.gz"), [("lunoros", PAYLOAD)])
    cut_tar_gz(p("t-data-cut.tar.gz"), p("plain.tar.gz"), 512 + 4096)
    os.remove(p("plain.tar.gz"))
    with open(p("not-an-archive"), "wb") as f:
        f.write(b"<html>this is an error page, not an archive</html>\n" * 4)

    files = [("README", b"read me\n"), ("pkg/lunoros", PAYLOAD)]
    info_zip(p("z-stored.zip"), files, "-0")
    info_zip(p("z-deflate.zip"), files)
    info_zip(p("z-bzip2.zip"), files, "-Z", "bzip2")
    info_zip(p("z-encrypted.zip"), files, "-P", "secret")
    for method in ("Deflate64", "LZMA", "XZ", "PPMd"):
        seven_zip(p(f"z-{method.lower()}.zip"), files, method)

    # Unsafe names before the safe one, and a directory of the binary's name.
    with zipfile.ZipFile(p("z-unsafe.zip"), "w") as zf:
        zf.writestr("../lunoros", b"climbs out\n")
        zf.writestr("/usr/bin/lunoros", b"absolute\n")
        zf.writestr("pkg/lunoros/", b"")
        zf.writestr("a/../../lunoros", b"climbs out too\n")
        zf.writestr("./pkg/./lunoros", PAYLOAD)
    run("unzip", "-l", p("z-unsafe.zip"))

    # ZIP64: Python writes the ZIP64 end records past 65535 entries and, when forced, the entry's
    # ZIP64 local header; every central value saturated comes from the raw writer.
    with zipfile.ZipFile(p("z-zip64-count.zip"), "w") as zf:
        for i in range(65536):
            zf.writestr(f"e/{i}", b"")
        with zf.open("pkg/lunoros", "w", force_zip64=True) as f:
            f.write(PAYLOAD)
    run("unzip", "-tq", p("z-zip64-count.zip"))
    raw_zip(p("z-zip64.zip"), [("README", 0, b"read me\n", b"read me\n"), ("pkg/lunoros", 0, PAYLOAD, PAYLOAD)],
            zip64=True)
    run("unzip", "-tq", p("z-zip64.zip"))

    # Names: CP437 without the UTF-8 flag (bytes patched in, Python would flag them), UTF-8 with it.
    with zipfile.ZipFile(p("z-cp437.zip"), "w") as zf:
        zf.writestr("dir-XY/lunoros", PAYLOAD)
    _patch(p("z-cp437.zip"), b"dir-XY/", b"dir-\x81\x94/")
    run("unzip", "-tq", p("z-cp437.zip"))
    with zipfile.ZipFile(p("z-utf8.zip"), "w") as zf:
        zf.writestr("dir-é/lunoros", PAYLOAD)
    run("unzip", "-tq", p("z-utf8.zip"))

    # Zstandard (93): no tool here writes it into a ZIP, so a zstd frame goes in field by field.
    frame = zstd_frame(PAYLOAD)
    assert subprocess.run(["zstd", "-d", "-c"], input=frame, capture_output=True, check=True).stdout == PAYLOAD
    raw_zip(p("z-zstd.zip"), [("pkg/lunoros", 93, frame, PAYLOAD)], zip64=True)
    run("unzip", "-l", p("z-zstd.zip"))
    # The first entry has a method the reader does not know; the binary after it is stored.
    raw_zip(p("z-first-unknown.zip"), [("README", 98, b"ppmd?", b"read me\n"), ("pkg/lunoros", 0, PAYLOAD, PAYLOAD)])
    # A stored entry whose data does not match its CRC-32.
    raw_zip(p("z-badcrc.zip"), [("pkg/lunoros", 0, PAYLOAD, PAYLOAD)])
    _patch(p("z-badcrc.zip"), b"echo lunoros 1.2.0", b"echo lunoros 6.6.6")

    rng = random.Random(7)
    text = b"".join(b"%d: the quick brown fox jumps over the lazy dog\n" % (i % 97) for i in range(3000))
    # Random bytes of a small alphabet (all-random ones 7zz would store rather than compress).
    noise = bytes(rng.choice(b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/") for _ in range(20000))
    block = bytes(rng.getrandbits(8) for _ in range(40000))
    sizes = {
        "d64-text": deflate64_stream(out, "d64-text", text),
        "d64-random": deflate64_stream(out, "d64-random", noise),
        "d64-twice": deflate64_stream(out, "d64-twice", block + block),
    }
    # Only a 64 KiB window reaches back 40000 bytes: the second copy costs next to nothing.
    assert sizes["d64-twice"] < 45000, sizes


if __name__ == "__main__":
    make_all(sys.argv[1])
