#!/usr/bin/env bash
# Installs the Debian packages that a make target needs, when any is missing.
#   scripts/deps.sh build|test|serve|fast|bench|fuzz|package ...
set -euo pipefail

packages=()
for group in "$@"; do
  case "$group" in
    build) packages+=(cmake ninja-build g++ pkg-config libjsoncpp-dev nettle-dev zlib1g-dev libzstd-dev libfcgi-dev libmicrohttpd-dev libcurl4-openssl-dev rapidjson-dev) ;;
    # syslog-ng's http() destination and collectd's write_http, with the libraries its
    # plug-ins load, are the other makers' clients of tests/e2e/clients.sh.
    test) packages+=(googletest libgtest-dev faketime curl lighttpd nginx-light fcgiwrap apache2-bin chromium clickhouse-server clickhouse-client zookeeper python3 openssl strace time prometheus prometheus-node-exporter
      syslog-ng-core syslog-ng-mod-http collectd-core libcurl3-gnutls libyajl2) ;;
    serve) packages+=(lighttpd curl) ;;
    fast) packages+=(nginx-light libfcgi-dev curl) ;;
    bench) packages+=(libbenchmark-dev zstd gzip wrk hyperfine gnuplot-nox nginx-light fcgiwrap lighttpd curl valgrind strace clickhouse-server clickhouse-client zookeeper) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    # make deb and the install tests: dpkg-shlibdeps, lintian, systemd-analyze, man and groff.
    package) packages+=(dpkg-dev lintian systemd man-db groff-base adduser) ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "deps.sh: missing packages ${missing[*]}; install them as root" >&2; exit 1; }
  sudo=sudo
fi
echo "Installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
