#!/usr/bin/env python3
"""Holds the table of tests/data/column_cases.tsv to a real ClickHouse server.

    column_cases.py server HTTP_PORT TABLE_FILE
        For each row, a table of one column of that type gets one JSONEachRow row,
        {"c": VALUE} (the normalised value for a normalised row), and what the server stores
        (toString of the column) or its refusal must be the table's fourth column.
    column_cases.py ship HTTP_PORT TABLE_FILE SPOOL_TOOL WORK_DIR [RUN_AS...]
        The shipper itself: for each type, a rotated spool file of one line per row,
        {"k": N, "c": VALUE}, shipped (as RUN_AS, a command prefix) into a table (k UInt32,
        c TYPE): each row the table calls as-sent or normalised is stored as its fourth column
        says, each refused row is set aside in var/qevdrk_rejected/ and not stored.

Prints one line per row that does not hold, and exits 1 when any does not.
"""
import collections
import json
import os
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request

mode, port, table_file = sys.argv[1], sys.argv[2], sys.argv[3]


def query(sql, body=None):
    """Runs `sql` (with `body` as its data; without a body, the query is the body). Answers
    (True, text) or (False, the server's error)."""
    if body is None:
        url, data = f"http://127.0.0.1:{port}/", sql.encode()
    else:
        url, data = f"http://127.0.0.1:{port}/?query=" + urllib.parse.quote(sql), body.encode()
    try:
        with urllib.request.urlopen(urllib.request.Request(url, data=data), timeout=30) as r:
            return True, r.read().decode()
    except urllib.error.HTTPError as e:
        return False, e.read().decode(errors="replace").strip()


def stored(column_type, value):
    """What the server does with a row {"c": value} for a column of column_type."""
    ok, text = query("DROP TABLE IF EXISTS cases")
    ok, text = query(f"CREATE TABLE cases (c {column_type}) ENGINE = Memory")
    if not ok:
        return "cannot make the table: " + text[:200]
    ok, text = query("INSERT INTO cases FORMAT JSONEachRow", '{"c":%s}\n' % value)
    if not ok:
        return "refused"
    ok, text = query("SELECT toString(c) AS s FROM cases FORMAT JSONEachRow")
    if not ok:
        return "cannot read back: " + text[:200]
    s = json.loads(text)["s"]
    return "\\N" if s is None else s.replace("\0", "\\0")


def rows_of(path):
    """The table's rows: (line number, type, value, verdict, stored, normalised or None)."""
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t")
        yield (number, *fields[:4], fields[4] if len(fields) > 4 else None)


def check_server():
    failures = rows = 0
    for number, column_type, value, verdict, expected, normalised in rows_of(table_file):
        sent = normalised if verdict == "normalised" else value
        rows += 1
        got = stored(column_type, sent)
        if got != expected:
            failures += 1
            print(f"{table_file}:{number}: {column_type} {sent} ({verdict}): the server: "
                  f"{got!r}, the table: {expected!r}")
        elif verdict == "normalised":
            print(f"{column_type} {value} as sent: {stored(column_type, value)!r}; normalised "
                  f"{sent}: {got!r}")
    return rows, failures


def check_ship(spool_tool, work, run_as):
    by_type = collections.defaultdict(list)
    for row in rows_of(table_file):
        by_type[row[1]].append(row)
    failures = rows = 0
    for t, (column_type, cases) in enumerate(by_type.items()):
        table = f"default.ship_cases_{t}"
        query(f"DROP TABLE IF EXISTS {table}")
        ok, text = query(f"CREATE TABLE {table} (k UInt32, c {column_type}) ENGINE = Memory")
        if not ok:
            print(f"{column_type}: cannot make the table: {text[:200]}")
            failures += 1
            continue
        root = os.path.join(work, f"cases-{t}")
        spool = os.path.join(root, "var", "qevdrk_metric")
        os.makedirs(spool)
        with open(os.path.join(spool, "metric_1797946330"), "w", encoding="utf-8") as f:
            f.write("#METRIC_HEADER:2026-12-22 13:31:10.000 +0000\n")
            for number, _, value, *_ in cases:
                f.write('{"k":%d,"c":%s}\n' % (number, value))
        if os.getuid() == 0:
            subprocess.run(["chown", "-R", "nobody:", os.path.join(root, "var")], check=True)
        url = (f"http://127.0.0.1:{port}/?query=" +
               urllib.parse.quote(f"INSERT INTO {table} FORMAT JSONEachRow"))
        with open(root + ".ship.log", "w") as log:
            status = subprocess.run(run_as + [spool_tool, "ship", url, root], stderr=log).returncode
        if status != 0:
            print(f"{column_type}: ship exited with {status}: see {root}.ship.log")
            failures += 1
            continue
        ok, text = query(f"SELECT k, toString(c) AS s FROM {table} FORMAT JSONEachRow")
        got = {}
        for line in text.splitlines():
            row = json.loads(line)
            got[int(row["k"])] = "\\N" if row["s"] is None else row["s"]
        set_aside = set()
        rejected = os.path.join(root, "var", "qevdrk_rejected", "metric_1797946330")
        if os.path.exists(rejected):
            for line in open(rejected, encoding="utf-8").read().splitlines()[1:]:
                set_aside.add(json.loads(line)["k"])
        for number, _, value, verdict, expected, _ in cases:
            rows += 1
            if verdict == "refused":
                good = number in set_aside and number not in got
                seen = "set aside" if number in set_aside else f"stored {got.get(number)!r}"
            else:
                good = got.get(number) == expected and number not in set_aside
                seen = (f"stored {got[number]!r}" if number in got else
                        "set aside" if number in set_aside else "lost")
            if not good:
                failures += 1
                print(f"{table_file}:{number}: {column_type} {value} ({verdict}, {expected!r}): "
                      f"the shipper: {seen}")
    return rows, failures


if mode == "server":
    rows, failures = check_server()
else:
    rows, failures = check_ship(sys.argv[4], sys.argv[5], sys.argv[6:])
print(f"{rows} rows, {failures} that do not hold")
sys.exit(1 if failures else 0)
