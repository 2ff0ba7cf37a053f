-- The table of syslog-ng's messages as JSON (deploy/clients/syslog-ng.conf), on one ClickHouse
-- server. Run once:
--   clickhouse-client --multiquery < deploy/clickhouse/syslog-ng.sql
-- and give the shipper of the panel root that syslog-ng posts to (docs/shipping.md):
--   https://HOST:8443/?query=INSERT%20INTO%20qevdrk.syslog%20FORMAT%20JSONEachRow&input_format_skip_unknown_fields=1
-- A panel root's spool goes to one table: syslog-ng posts to a panel root of its own.
--
-- The columns are the names of syslog-ng's own macros, as its template function
-- $(format-json --scope rfc5424 --key ISODATE) writes them (with --scope selected-macros,
-- also SOURCEIP, SEQNUM and TAGS), so that a configuration that already sends JSON keeps its
-- template:
--   {"PROGRAM":"sshd","PRIORITY":"info","PID":"812","MESSAGE":"Accepted publickey for ...",
--    "ISODATE":"2026-12-31T23:59:53+01:00","HOST":"web-1","FACILITY":"auth"}
-- syslog-ng 3.38 writes every value as a JSON string, and ClickHouse reads a string column
-- only from a JSON string (18.16: "Cannot parse JSON string: expected opening quote" for
-- 812): hence PID and SEQNUM are strings here too. A member the template has and the table
-- lacks (DATE, LEGACY_MSGHDR, the nv-pairs scope's names) is skipped; a column the message
-- lacks (PID of a kernel message, MSGID) is "".
--
-- ISODATE is ISO 8601 with the sender's offset, which ClickHouse 18.16 does not read into a
-- DateTime ("Cannot parse input: expected \" before: +01:00"): the shipper reads the table's
-- columns and sends integer seconds for a DateTime column (docs/shipping.md, "Times").
-- syslog-ng sends no "id": the shipper gives each line one made of its file's identity and
-- its place in it, so two messages of one second never merge and a resent file still does.
-- No column takes a default that differs between two inserts, and no PARTITION BY, for the
-- reasons one-node.sql gives; old rows go with
--   ALTER TABLE qevdrk.syslog DELETE WHERE ISODATE < now() - INTERVAL 90 DAY
CREATE DATABASE IF NOT EXISTS qevdrk;

CREATE TABLE IF NOT EXISTS qevdrk.syslog
(
    id String,           -- made by the shipper: syslog-ng sends none
    ISODATE DateTime,    -- the message's date, "2026-12-31T23:59:53+01:00" sent
    HOST String,         -- the host the message came from
    PROGRAM String,      -- "sshd", "cron", ...
    PID String,          -- "812"; "" when the message names none
    FACILITY String,     -- "auth", "daemon", "user", ...
    PRIORITY String,     -- the severity: "err", "warning", "notice", "info", ...
    MSGID String,        -- RFC 5424's MSGID; "" for most messages
    MESSAGE String,      -- the message's text
    SOURCEIP String,     -- with --scope selected-macros: the sender's address
    SEQNUM String,       -- with --scope selected-macros: syslog-ng's sequence number
    TAGS String,         -- with --scope selected-macros: ".source.s_src", ...
    ip String            -- added by the plug-in: syslog-ng's address
)
ENGINE = ReplacingMergeTree
ORDER BY (HOST, PROGRAM, ISODATE, id);
