#!/usr/bin/env python3
"""Writes a journal export as `journalctl -o json` prints it, and what its log analysis must say.

    diagnostics_gen.py EXPORT EXPECTED [LINES]

EXPORT gets LINES lines (default 1,000,000) of about 1 KB each, shaped like journald's: some
twenty fields around a MESSAGE. The mix is known: mostly plain messages, a share that match the
log patterns (each pattern, some several at once), messages as journald's byte arrays, lines that
are not JSON, messages with escapes, non-ASCII text and invalid UTF-8 bytes, CRLF ends, and a few
messages of 100 KB. EXPECTED gets the analysis as JSON (total_entries, error_count, warning_count,
pattern_counts, recent_errors), computed here with Python's own regular expressions and JSON
reader, independently of karvo.
"""

import json
import random
import re
import sys

PATTERNS = [
    ("connection_refused", r"(?i)connection refused|ECONNREFUSED"),
    ("connection_timeout", r"(?i)connection timed out|timeout|ETIMEDOUT"),
    ("connection_reset", r"(?i)connection reset|ECONNRESET"),
    ("out_of_memory", r"(?i)out of memory|OOM|cannot allocate"),
    ("disk_full", r"(?i)no space left|disk full|ENOSPC"),
    ("sync_stalled", r"(?i)sync stalled|sync stuck|not syncing"),
    ("fork_detected", r"(?i)fork detected|chain reorganization|reorg"),
    ("no_peers", r"(?i)no peers|peer count.*0|disconnected from all"),
    ("peer_banned", r"(?i)peer banned|blacklisted|misbehaving peer"),
    ("consensus_error", r"(?i)consensus error|invalid block|validation failed"),
    ("signature_invalid", r"(?i)invalid signature|signature verification failed"),
    ("database_error", r"(?i)database error|rocksdb|db corruption|storage error"),
    ("panic", r"(?i)panic|thread.*panicked|SIGSEGV|segmentation fault"),
]
COMPILED = [(name, re.compile(p)) for name, p in PATTERNS]

PLAIN = [
    "Imported block height={h} hash=0x{x} txs={n} in {ms}ms",
    "Committed round {n} of height {h} with {n2} votes",
    "Received proposal {x} from validator {x2}",
    "Applied {n} transactions, state root 0x{x}",
    "Gossip: relayed {n} messages to {n2} neighbours",
    "Mempool holds {n} transactions ({kb} KiB)",
    "Prover finished job {x} in {ms}ms",
    "Metrics pushed: {n} series",
    "Validator set changed at height {h}: {n} members",
    "Écrit {n} entrées dans le journal – état {x}",
]
TROUBLE = [
    "Connection refused by {ip}:4130",
    "dial {ip}:4130: ECONNREFUSED",
    "request to {ip} failed: connection timed out after {ms}ms",
    "RPC timeout waiting for block {h}",
    "read {ip}: ECONNRESET",
    "Connection reset by peer {ip}",
    "worker {n}: out of memory, cannot allocate {kb} KiB",
    "OOM killer selected pid {n}",
    "write /var/lib/karvo/ledger: no space left on device (ENOSPC)",
    "sync stalled at height {h}",
    "Node is not syncing: best peer at {h}",
    "Chain reorganization of depth {n} at height {h}",
    "fork detected at {h}, reorg pending",
    "no peers available, retrying in {n}s",
    "peer count: {n}0",
    "peer count: 7",
    "Disconnected from all peers",
    "peer banned: {ip} (misbehaving peer)",
    "{ip} blacklisted for {n}s",
    "consensus error: invalid block {x}",
    "block {x} validation failed: bad state root",
    "invalid signature from {x2}",
    "signature verification failed for tx {x}",
    "RocksDB: db corruption detected in {x}.sst",
    "storage error: database error code {n}",
    "thread 'main' panicked at 'index out of bounds', src/ledger.rs:{n}",
    "received SIGSEGV, segmentation fault at 0x{x}",
    "panic: runtime error",
    "joined the chat room",
    "peer {ip} blac\u212alisted",
    "\u017fync stalled (long s)",
]
# (PRIORITY value in JSON, weight): strings as journald writes them, and a few odd ones.
PRIORITIES = [('"6"', 50), ('"3"', 10), ('"4"', 10), ('"7"', 5), ('"2"', 2), ('"5"', 5), ("3", 2),
              ('"03"', 1), (None, 2)]


def fill(rng, template):
    return template.format(
        h=rng.randrange(1, 10_000_000), n=rng.randrange(1, 1000), n2=rng.randrange(1, 100),
        ms=rng.randrange(1, 5000), kb=rng.randrange(1, 100000), x="%016x" % rng.getrandbits(64),
        x2="%08x" % rng.getrandbits(32), ip="10.%d.%d.%d" % (rng.randrange(256), rng.randrange(256),
                                                          rng.randrange(256)))


def level_of(priority):
    if priority is None or not priority.startswith('"'):
        return "Info"
    value = json.loads(priority)
    if len(value) != 1:
        return "Debug"
    return {"0": "Fatal", "1": "Fatal", "2": "Fatal", "3": "Error", "4": "Warn", "5": "Info",
            "6": "Info"}.get(value, "Debug")


def hits(message):
    return [name for name, rx in COMPILED if rx.search(message)]


class Line:
    """One journal line: its text, and what it means to the analysis (None: not JSON)."""

    def __init__(self, text, level=None, message=None):
        self.text = text
        self.level = level
        self.message = message
        self.hits = hits(message) if message is not None else []


def journald_line(rng, message_json, priority, seq):
    hexid = lambda: "%032x" % rng.getrandbits(128)
    fields = [
        ("__CURSOR", json.dumps(f"s={hexid()};i={seq:x};b={hexid()};m={seq * 7:x};t={1700000000000000 + seq:x};"
                                f"x={rng.getrandbits(64):016x}")),
        ("__REALTIME_TIMESTAMP", f'"{1700000000000000 + seq * 1000}"'),
        ("__MONOTONIC_TIMESTAMP", f'"{seq * 1000 + 12345}"'),
        ("_BOOT_ID", f'"{hexid()}"'),
        ("_MACHINE_ID", f'"{hexid()}"'),
        ("_HOSTNAME", '"node-a.example.net"'),
        ("_TRANSPORT", '"stdout"'),
        ("_UID", '"998"'), ("_GID", '"998"'),
        ("_CAP_EFFECTIVE", '"0"'),
        ("_SELINUX_CONTEXT", '"unconfined\\n"'),
        ("_SYSTEMD_SLICE", '"system.slice"'),
        ("_SYSTEMD_CGROUP", '"/system.slice/karvo-bench.service"'),
        ("_SYSTEMD_UNIT", '"karvo-bench.service"'),
        ("_SYSTEMD_INVOCATION_ID", f'"{hexid()}"'),
        ("_STREAM_ID", f'"{hexid()}"'),
        ("SYSLOG_IDENTIFIER", '"lunoros"'),
        ("_COMM", '"lunoros"'),
        ("_EXE", '"/usr/local/bin/lunoros"'),
        ("_CMDLINE", '"/usr/local/bin/lunoros --config /home/karvo/.karvo/bench.toml --data-dir /var/lib/karvo/bench"'),
        ("_PID", f'"{rng.randrange(1000, 99999)}"'),
    ]
    if priority is not None:
        fields.insert(8, ("PRIORITY", priority))
    fields.insert(rng.randrange(len(fields) + 1), ("MESSAGE", message_json))
    fields.append(("__SEQNUM", f'"{seq}"'))
    fields.append(("__SEQNUM_ID", f'"{hexid()}"'))
    return "{" + ", ".join(f'"{k}" : {v}' for k, v in fields) + " }"


def pick_priority(rng):
    return rng.choices([p for p, _ in PRIORITIES], weights=[w for _, w in PRIORITIES])[0]


def make_pool(rng, size):
    """A pool of distinct lines; the export samples it (each line's meaning computed once)."""
    pool = []
    for i in range(size):
        kind = rng.random()
        priority = pick_priority(rng)
        level = level_of(priority)
        if kind < 0.74:
            msg = fill(rng, rng.choice(PLAIN))
            pool.append(Line(journald_line(rng, json.dumps(msg, ensure_ascii=rng.random() < 0.5), priority, i),
                             level, msg))
        elif kind < 0.90:
            msg = fill(rng, rng.choice(TROUBLE))
            if rng.random() < 0.3:
                msg = msg.upper() if rng.random() < 0.5 else msg + ' with "quotes" and \\ and \t tab'
            pool.append(Line(journald_line(rng, json.dumps(msg, ensure_ascii=rng.random() < 0.5), priority, i),
                             level, msg))
        elif kind < 0.94:
            # journald's form of a message that is not text: an array of its bytes.
            data = fill(rng, rng.choice(TROUBLE)).encode() + b"\x00\x01"
            pool.append(Line(journald_line(rng, json.dumps(list(data)), priority, i), level, ""))
        elif kind < 0.97:
            # Not JSON: a truncated line, a boot marker, a trailing comma.
            whole = journald_line(rng, json.dumps(fill(rng, rng.choice(TROUBLE))), priority, i)
            bad = rng.choice([whole[: len(whole) // 2], "-- Boot " + "%032x" % rng.getrandbits(128) + " --",
                              whole[:-1] + ", }"])
            pool.append(Line(bad))
        else:
            # Invalid UTF-8 inside the message: one stray byte, read as U+FFFD.
            msg = fill(rng, rng.choice(TROUBLE + PLAIN))
            cut = rng.randrange(len(msg) + 1)
            raw = json.dumps(msg[:cut]).encode()[:-1] + b"\xff" + json.dumps(msg[cut:]).encode()[1:]
            text = journald_line(rng, "\x00", priority, i).replace('"MESSAGE" : \x00', '"MESSAGE" : @@')
            line = Line(text.encode().replace(b"@@", raw).decode("utf-8", errors="surrogateescape"), level,
                        msg[:cut] + "\ufffd" + msg[cut:])
            pool.append(line)
    return pool


def big_lines(rng):
    """A few messages of 100 KB: repeated words, one ending in a panic."""
    out = []
    for i, (body, priority) in enumerate([("thread " * 14600 + "panicked", '"3"'), ("thread " * 14600, '"6"'),
                                          ("peer count " * 9300 + "1", '"4"'), ("x" * 100_000 + " timeout", '"3"')]):
        out.append(Line(journald_line(rng, json.dumps(body), priority, 10_000_000 + i), level_of(priority), body))
    return out


def main():
    export, expected = sys.argv[1], sys.argv[2]
    lines = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000
    rng = random.Random(20240501)
    pool = make_pool(rng, 4000)
    big = big_lines(rng)
    counts = {name: 0 for name, _ in PATTERNS}
    total = errors = warnings = 0
    recent = []
    with open(export, "wb") as f:
        chunk = []
        for n in range(lines):
            line = big[n % len(big)] if n % (lines // 8 or 1) == 7 else pool[rng.randrange(len(pool))]
            end = "\r\n" if n % 50 == 3 else "\n"
            chunk.append(line.text + end)
            if line.level is not None:
                total += 1
                if line.level in ("Error", "Fatal"):
                    errors += 1
                    recent.append(line.message)
                    if len(recent) > 10:
                        recent.pop(0)
                elif line.level == "Warn":
                    warnings += 1
                for name in line.hits:
                    counts[name] += 1
            if len(chunk) >= 4096:
                f.write("".join(chunk).encode("utf-8", errors="surrogateescape"))
                chunk = []
        f.write("".join(chunk).encode("utf-8", errors="surrogateescape"))
    result = {
        "total_entries": total,
        "error_count": errors,
        "warning_count": warnings,
        "pattern_counts": {k: v for k, v in counts.items() if v},
        "recent_errors": list(reversed(recent)),
        "period_hours": 24,
    }
    with open(expected, "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=False, indent=2)


if __name__ == "__main__":
    main()
