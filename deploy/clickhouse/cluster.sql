-- The metric tables of the two-shard cluster "qevdrk_cluster" (cluster.xml). Run on EACH of
-- the two servers:
--   clickhouse-client --multiquery < deploy/clickhouse/cluster.sql
-- Each server holds its shard in qevdrk.metrics_local; qevdrk.metrics, a Distributed table,
-- spreads the rows inserted into it over both shards and reads from both. Give every shipper
-- the Distributed table of either server (spread the panels over both):
--   https://HOST:8443/?query=INSERT%20INTO%20qevdrk.metrics%20FORMAT%20JSONEachRow&input_format_skip_unknown_fields=1&insert_distributed_sync=1
-- insert_distributed_sync=1: the 2xx comes once every shard has stored its rows, so that the
-- shipper removes a file only when the rows are on their shards, not merely queued on the
-- server it spoke to.
--
-- Repeats (at-least-once delivery) are merged away per shard by ReplacingMergeTree; the
-- sharding key sends a repeated metric to the same shard as its first copy, because it hashes
-- the fields that identify a metric. Count each metric once with
--   SELECT count() FROM qevdrk.metrics FINAL
--
-- No PARTITION BY: the table is one partition. The only time in a row is the client's "time",
-- which any caller with a token sets to any second from 1970 to 2106. Partitioned by it, one
-- request could open a partition per month, each with parts that never merge with the
-- others' (nor its repeated metrics with their first copies, in another month), and a
-- shipper's part whose rows span more months than max_partitions_per_insert_block (100) would
-- be refused whole ("Code: 252 ... Too many partitions for single INSERT block"). The time of
-- the insert, a column DEFAULT now(), is no way out: a part sent again would be another
-- block, stored twice. Old rows go with, on each server,
--   ALTER TABLE qevdrk.metrics_local DELETE WHERE time < now() - INTERVAL 1 YEAR
-- A table made by an earlier version of this file (PARTITION BY toYYYYMM(time)) stays as it
-- is, readable and written as before; docs/shipping.md ("Partitions") says how to move it.
CREATE DATABASE IF NOT EXISTS qevdrk;

CREATE TABLE IF NOT EXISTS qevdrk.metrics_local
(
    id String,
    time DateTime,
    name String,
    host String,
    value Float64,
    status UInt16,
    path String,
    ip String
)
ENGINE = ReplacingMergeTree
ORDER BY (name, host, time, id);

CREATE TABLE IF NOT EXISTS qevdrk.metrics AS qevdrk.metrics_local
ENGINE = Distributed(qevdrk_cluster, qevdrk, metrics_local, cityHash64(name, host, time, id));
