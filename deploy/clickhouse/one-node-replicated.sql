-- The metric table on one ClickHouse server with ZooKeeper (one-node-replicated.xml). Run
-- once:
--   clickhouse-client --multiquery < /usr/share/qevdrk/clickhouse/one-node-replicated.sql
-- and give the shipper (docs/shipping.md):
--   https://HOST:8443/?query=INSERT%20INTO%20qevdrk.metrics%20FORMAT%20JSONEachRow&input_format_skip_unknown_fields=1
--
-- Exactly once with one replica: the shipper sends each part of a rotated file as one POST
-- with the same bytes every time, and a Replicated*MergeTree table drops a block identical to
-- one of its last replicated_deduplication_window inserted blocks, whose hashes ZooKeeper
-- keeps. A part sent again (a reply lost after the insert, a shipper killed before it noted
-- it) adds nothing, at once: counts need no FINAL for it.
--
-- A client that sends the same metric twice (its reply was lost) sends it with the same
-- "id": ReplacingMergeTree keeps one row per (name, host, time, id) when it merges; until then
--   SELECT count() FROM qevdrk.metrics FINAL
-- counts it once. No column takes a default that differs between two inserts (now(),
-- generateUUIDv4()): a part sent again would be another block and be stored twice. Clients
-- send "time" and "id" (the page in www/ does).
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
    id String,                 -- the client's unique id of this metric, the same on a resend
    time DateTime,             -- when the client measured it: "2026-12-22 13:31:10" (server's zone)
    name String,               -- what was measured, "panel.request"
    host String,               -- where
    value Float64,             -- the measurement
    status UInt16,
    path String,
    ip String                  -- added by the plug-in: the caller's address
)
ENGINE = ReplicatedReplacingMergeTree('/clickhouse/tables/qevdrk/{shard}/metrics', '{replica}')
ORDER BY (name, host, time, id)
SETTINGS replicated_deduplication_window = 1000, index_granularity = 8192;
