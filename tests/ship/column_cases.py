#!/usr/bin/env python3
"""Holds the table of tests/data/column_cases.tsv to a real ClickHouse server: for each row, a
table of one column of that type gets one JSONEachRow row, {"c": VALUE} (the normalised value
for a normalised row), and what the server stores (toString of the column) or its refusal must
be the table's fourth column.

    column_cases.py HTTP_PORT TABLE_FILE

Prints one line per row that does not hold, and exits 1 when any does not.
"""
import json
import sys
import urllib.error
import urllib.parse
import urllib.request

port, table_file = sys.argv[1], sys.argv[2]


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


failures = 0
rows = 0
for number, line in enumerate(open(table_file, encoding="utf-8"), 1):
    line = line.rstrip("\n")
    if not line or line.startswith("#"):
        continue
    fields = line.split("\t")
    column_type, value, verdict, expected = fields[:4]
    sent = fields[4] if verdict == "normalised" else value
    rows += 1
    got = stored(column_type, sent)
    if got != expected:
        failures += 1
        print(f"{table_file}:{number}: {column_type} {sent} ({verdict}): the server: {got!r}, "
              f"the table: {expected!r}")
    elif verdict == "normalised":
        print(f"{column_type} {value} as sent: {stored(column_type, value)!r}; normalised "
              f"{sent}: {got!r}")
print(f"{rows} rows, {failures} that do not hold")
sys.exit(1 if failures else 0)
