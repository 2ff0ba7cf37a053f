-- The table of collectd's write_http in Format "JSON" (deploy/clients/collectd.conf), on one
-- ClickHouse server. Run once:
--   clickhouse-client --multiquery < deploy/clickhouse/collectd.sql
-- and give the shipper of the panel root that collectd posts to (docs/shipping.md):
--   https://HOST:8443/?query=INSERT%20INTO%20qevdrk.collectd%20FORMAT%20JSONEachRow&input_format_skip_unknown_fields=1
-- A panel root's spool goes to one table: collectd posts to a panel root of its own, apart
-- from the pages and programs whose metrics go to qevdrk.metrics (one-node.sql).
--
-- collectd posts a JSON array, one object per value list, which the plug-in stores as a
-- batch, one line per object, with "ip" added:
--   {"values":[0.52,0.58,0.59],"dstypes":["gauge","gauge","gauge"],
--    "dsnames":["shortterm","midterm","longterm"],"time":1798761584.225,"interval":10.000,
--    "host":"web-1","plugin":"load","plugin_instance":"","type":"load","type_instance":""}
-- The three arrays go into array columns as they are, element for element. "time" is
-- seconds since the epoch with milliseconds, which ClickHouse does not read into a DateTime
-- (18.16: "Cannot parse input: expected , before: .225"): the shipper reads the table's
-- columns and sends integer seconds for a DateTime column, the fraction cut off
-- (docs/shipping.md, "Times"). collectd sends no "id": the shipper gives each line one made
-- of its file's identity and its place in it, the same when the file is sent again, so two
-- value lists never merge and a resent file still does.
--
-- A value is null where collectd has none yet (a rate's first reading of a counter or a
-- derive, with StoreRates true): Nullable keeps it as NULL, where Array(Float64) would store
-- nan. Every column is an ordinary one without DEFAULT now() or the like, so that a part
-- sent again is the same block (one-node.sql says why that matters for exactly once). No
-- PARTITION BY, for the reasons one-node.sql gives; old rows go with
--   ALTER TABLE qevdrk.collectd DELETE WHERE time < now() - INTERVAL 1 YEAR
-- A value with its name: SELECT host, plugin, type, name, value
--   FROM qevdrk.collectd FINAL ARRAY JOIN dsnames AS name, values AS value
CREATE DATABASE IF NOT EXISTS qevdrk;

CREATE TABLE IF NOT EXISTS qevdrk.collectd
(
    id String,                          -- made by the shipper: collectd sends none
    time DateTime,                      -- when collectd read the values (float seconds sent)
    host String,                        -- collectd's Hostname
    plugin String,                      -- "load", "cpu", "memory", "df", ...
    plugin_instance String,             -- "0" for the first CPU, "" when there is none
    type String,                        -- the types.db entry: "load", "cpu", "memory", ...
    type_instance String,               -- "idle", "used", ...
    interval Float64,                   -- seconds between two readings
    dsnames Array(String),              -- the data sources' names, one per value
    dstypes Array(String),              -- "gauge", "derive", "counter", "absolute"
    values Array(Nullable(Float64)),    -- the values, in the order of dsnames
    ip String                           -- added by the plug-in: collectd's address
)
ENGINE = ReplacingMergeTree
ORDER BY (host, plugin, plugin_instance, type, type_instance, time, id);
