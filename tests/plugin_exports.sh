#!/usr/bin/env bash
# The plug-in exports qevmain and nothing else, and loads no shared hashing or crypto
# library: nettle is linked in statically, and libcrypto would cost every request its loading.
set -euo pipefail
plugin=$1
exports=$(nm -D --defined-only "$plugin" | awk '{print $3}' | sort -u)
if [ "$exports" != "qevmain" ]; then
  echo "unexpected exports of $plugin:"; echo "$exports"; exit 1
fi
needed=$(readelf -d "$plugin" | awk '/NEEDED/ {print $5}')
if echo "$needed" | grep -Eq 'libnettle|libcrypto|libssl|libhogweed'; then
  echo "unexpected libraries needed by $plugin:"; echo "$needed"; exit 1
fi
echo "exports: $exports; needs: $(echo $needed)"
