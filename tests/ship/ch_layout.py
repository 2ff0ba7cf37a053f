#!/usr/bin/env python3
"""A ClickHouse configuration file of deploy/clickhouse/ with the tests' hosts and ports.

    ch_layout.py SRC DST [--zookeeper HOST:PORT]... [--replica HOST:PORT]... [--macro NAME=VALUE]...

Writes SRC to DST with its ZooKeeper nodes replaced by the --zookeeper ones, the host and port
of each <replica> of its clusters, in the order of the file, by the --replica ones (as many as
the file has), and each --macro's value set. Everything else stays as deploy/ has it.
"""
import argparse
import sys
import xml.etree.ElementTree as ET

parser = argparse.ArgumentParser()
parser.add_argument("src")
parser.add_argument("dst")
parser.add_argument("--zookeeper", action="append", default=[])
parser.add_argument("--replica", action="append", default=[])
parser.add_argument("--macro", action="append", default=[])
args = parser.parse_args()

tree = ET.parse(args.src)
root = tree.getroot()

zookeeper = root.find("zookeeper")
if args.zookeeper:
    if zookeeper is None:
        sys.exit("%s has no <zookeeper>" % args.src)
    for node in zookeeper.findall("node"):
        zookeeper.remove(node)
    for i, address in enumerate(args.zookeeper):
        host, port = address.rsplit(":", 1)
        node = ET.Element("node", index=str(i + 1))
        ET.SubElement(node, "host").text = host
        ET.SubElement(node, "port").text = port
        zookeeper.insert(i, node)

replicas = root.findall("./remote_servers/*/shard/replica")
if args.replica:
    if len(replicas) != len(args.replica):
        sys.exit("%s has %d replicas, %d given" % (args.src, len(replicas), len(args.replica)))
    for replica, address in zip(replicas, args.replica):
        host, port = address.rsplit(":", 1)
        replica.find("host").text = host
        replica.find("port").text = port

for setting in args.macro:
    name, value = setting.split("=", 1)
    element = root.find("./macros/" + name)
    if element is None:
        sys.exit("%s has no macro %s" % (args.src, name))
    element.text = value

tree.write(args.dst, encoding="unicode", xml_declaration=True)
