-- The metric table on one ClickHouse server. Run once:
--   clickhouse-client --multiquery < deploy/clickhouse/one-node.sql
-- and give the shipper (docs/shipping.md):
--   https://HOST:8443/?query=INSERT%20INTO%20qevdrk.metrics%20FORMAT%20JSONEachRow&input_format_skip_unknown_fields=1
-- Every spool line is one JSON object; JSONEachRow takes it as a row. Members without a
-- column are skipped (input_format_skip_unknown_fields=1), columns without a member get
-- their default. Adapt the columns to what your clients send.
--
-- Delivery is at least once: a shipper that stops after the store's 2xx and before it has
-- removed the file sends that file again. ReplacingMergeTree keeps one row per sorting key,
-- so a repeated metric is merged away, provided that the key identifies a metric: here the
-- client's own "id" (a UUID it makes per metric) with its name, host and time. Until the
-- background merge has run, count with FINAL (or GROUP BY the key) to see each metric once:
--   SELECT count() FROM qevdrk.metrics FINAL
--
-- No PARTITION BY: the table is one partition. The only time in a row is the client's "time",
-- which any caller with a token sets to any second from 1970 to 2106. Partitioned by it, one
-- request could open a partition per month, each with parts that never merge with the
-- others' (nor its repeated metrics with their first copies, in another month), and a
-- shipper's part whose rows span more months than max_partitions_per_insert_block (100) would
-- be refused whole ("Code: 252 ... Too many partitions for single INSERT block"). The time of
-- the insert, a column DEFAULT now(), is no way out: a part sent again would be another
-- block, stored twice. Old rows go with
--   ALTER TABLE qevdrk.metrics DELETE WHERE time < now() - INTERVAL 1 YEAR
-- A table made by an earlier version of this file (PARTITION BY toYYYYMM(time)) stays as it
-- is, readable and written as before; docs/shipping.md ("Partitions") says how to move it.
CREATE DATABASE IF NOT EXISTS qevdrk;

CREATE TABLE IF NOT EXISTS qevdrk.metrics
(
    id String,                 -- the client's unique id of this metric
    time DateTime,             -- when the client measured it: "2026-12-22 13:31:10" (server's zone)
    name String,               -- what was measured, "panel.request"
    host String,               -- where
    value Float64,             -- the measurement
    status UInt16,
    path String,
    ip String                  -- added by the plug-in: the caller's address
)
ENGINE = ReplacingMergeTree
ORDER BY (name, host, time, id);
