-- The metric tables of the replicated cluster "qevdrk_replicated" (replicated.xml): two shards
-- of two replicas. Run on EACH of the four servers:
--   clickhouse-client --multiquery < /usr/share/qevdrk/clickhouse/replicated.sql
-- Each replica holds its shard in qevdrk.metrics_local; qevdrk.metrics, a Distributed table,
-- spreads the rows inserted into it over both shards and reads from both. Give every shipper
-- the Distributed table of one of the servers (spread the panels over them):
--   https://HOST:8443/?query=INSERT%20INTO%20qevdrk.metrics%20FORMAT%20JSONEachRow&input_format_skip_unknown_fields=1&insert_distributed_sync=1
--
-- Exactly once: a shipper sends each part of a rotated file as one POST with the same bytes
-- every time (parts of at most 4 MiB, lines in file order, far below max_insert_block_size),
-- so each shard gets the same block for it every time. A Replicated*MergeTree table drops a
-- block identical to one of its last replicated_deduplication_window inserted blocks, so a
-- part sent again (a reply lost after the store had it, a shipper killed before it could
-- note it) adds nothing: counts are exact without FINAL. The sharding key is a hash of the
-- row, never rand(), so that the same part splits into the same blocks per shard;
-- insert_distributed_sync=1 makes the 2xx wait until every shard has stored its block (a
-- shard that is down fails the POST, which is retried; the shards that had their block drop
-- it the second time).
--
-- A client that sends the same metric twice (its reply was lost: a 5xx from the web server, a
-- dropped connection) sends it with the same "id": ReplacingMergeTree keeps one row per
-- (name, host, time, id) when it merges, and the sharding key puts both copies on the same
-- shard. Until the merge, count those with FINAL:
--   SELECT count() FROM qevdrk.metrics FINAL
--
-- No column takes a default that differs between two inserts (now(), generateUUIDv4()): a
-- part sent again would then be another block and be stored twice. Clients send "time" and
-- "id" (the page in www/ does).
--
-- No PARTITION BY: the table is one partition. The only time in a row is the client's "time",
-- which any caller with a token sets to any second from 1970 to 2106. Partitioned by it, one
-- request could open a partition per month, each with parts that never merge with the
-- others' (nor its repeated metrics with their first copies, in another month), and a
-- shipper's part whose rows span more months than max_partitions_per_insert_block (100) would
-- be refused whole ("Code: 252 ... Too many partitions for single INSERT block"). The time of
-- the insert, a column DEFAULT now(), is no way out: a part sent again would be another
-- block, stored twice. Old rows go with, on one replica of each shard,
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
ENGINE = ReplicatedReplacingMergeTree('/clickhouse/tables/qevdrk/{shard}/metrics_local', '{replica}')
ORDER BY (name, host, time, id)
-- The last 1000 blocks per table (the default, 100, is a minute of inserts from a few dozen
-- shippers): a part sent again within them is dropped.
SETTINGS replicated_deduplication_window = 1000, index_granularity = 8192;

CREATE TABLE IF NOT EXISTS qevdrk.metrics AS qevdrk.metrics_local
ENGINE = Distributed(qevdrk_replicated, qevdrk, metrics_local, cityHash64(name, host, time, id));
