#!/usr/bin/env bash
# `cmake --install` (what `make install` runs) into a scratch DESTDIR with the prefix
# /usr/local holds exactly the files docs/install.md lists, nothing outside the prefix, and
# each with its mode: programs 0755, everything else 0644; as root, also that the installed
# shipper runs as an unprivileged user on a panel root whose var/ is root's.
#   layout_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/qevdrk-layout.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# The list in docs/install.md: the first word of each line of the code block after the marker.
documented() {
  awk -v marker="<!-- $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside && NF { print $1 }' "$src/docs/install.md" | LC_ALL=C sort
}

DESTDIR=$work/dest cmake --install "$build" --prefix /usr/local >"$work/install.log" ||
  { cat "$work/install.log" >&2; exit 1; }
prefix=$work/dest/usr/local
installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
want=$(documented installed-files)
[ -n "$want" ] || fail "docs/install.md has no list of installed files"

missing=$(LC_ALL=C comm -23 <(echo "$want") <(echo "$installed"))
extra=$(LC_ALL=C comm -13 <(echo "$want") <(echo "$installed"))
[ -z "$missing" ] || fail "listed in docs/install.md but not installed:"$'\n'"$missing"
[ -z "$extra" ] || fail "installed but not listed in docs/install.md:"$'\n'"$extra"
outside=$(cd "$work/dest" && find . -path ./usr/local -prune -o ! -type d -print)
[ -z "$outside" ] || fail "installed outside the prefix:"$'\n'"$outside"

while read -r file; do
  case $file in
    bin/* | lib/qevdrk/qevdrk-*) want_mode=755 ;;
    *) want_mode=644 ;;
  esac
  mode=$(stat -c %a "$prefix/$file")
  [ "$mode" = "$want_mode" ] || fail "$file has mode $mode, wanted $want_mode"
done <<<"$installed"

# The settings file as docs/install.md shows it, and as installed.
shown=$(awk '$0 == "<!-- settings-file -->" { found = 1; next }
  found && /^```/ { if (inside) exit; inside = 1; next }
  inside { print }' "$src/docs/install.md")
[ "$shown" = "$(cat "$src/deploy/default/qevdrk")" ] ||
  fail "docs/install.md shows another settings file than deploy/default/qevdrk:"$'\n'"$(diff <(echo "$shown") "$src/deploy/default/qevdrk")"
cmp -s "$src/deploy/default/qevdrk" "$prefix/share/qevdrk/default/qevdrk" ||
  fail "share/qevdrk/default/qevdrk is not deploy/default/qevdrk"

[ "$failed" = 0 ] && echo "the installed files are the ones docs/install.md lists"

# The installed shipper as the plug-in's user on a panel root laid out as docs/shipping.md has
# it after `make install`: var/ root's, the spool and the shipper's directories the user's.
if [ "$(id -u)" -eq 0 ]; then
  panel=$work/panel
  user=nobody
  as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups)
  chmod 755 "$work"
  install -d -m 0755 "$panel" "$panel/var"
  install -d -o "$user" -g "$(id -g "$user")" -m 0750 "$panel/var/qevdrk_metric"
  printf '#METRIC_HEADER:2026-12-22 13:31:10.000 +0000\n{"ip":"192.0.2.1","n":1}\n' \
    >"$panel/var/qevdrk_metric/metric_100"
  chown "$user:" "$panel/var/qevdrk_metric/metric_100"
  store=$work/store
  mkdir -p "$store"
  python3 "$src/tests/ship/fake_store.py" "$store" 2>"$store/server.log" &
  store_pid=$!
  trap 'kill "$store_pid" 2>/dev/null; rm -rf "$work"' EXIT
  for _ in $(seq 100); do [ -s "$store/port" ] && break; sleep 0.1; done
  url=http://127.0.0.1:$(cat "$store/port")/
  # Without its directories it says which ones, and ships nothing.
  if "${as_user[@]}" "$prefix/bin/qevdrk-spool" ship "$url" "$panel" 2>"$work/ship.log"; then
    fail "the shipper ran without its directories"
  fi
  grep -q 'install -d -o USER -g USER -m 0750 var/qevdrk_ship var/qevdrk_rejected' "$work/ship.log" ||
    fail "the shipper does not name its directories: $(cat "$work/ship.log")"
  install -d -o "$user" -g "$(id -g "$user")" -m 0750 "$panel/var/qevdrk_ship" "$panel/var/qevdrk_rejected"
  "${as_user[@]}" "$prefix/bin/qevdrk-spool" ship "$url" "$panel" 2>"$work/ship.log" ||
    fail "the installed shipper as $user: $(cat "$work/ship.log")"
  [ "$(cat "$store/req-1.body" 2>/dev/null)" = '{"ip":"192.0.2.1","n":1}' ] || fail "the store got nothing"
  [ "$(stat -c %U "$panel/var/qevdrk_ship/state.json")" = "$user" ] || fail "no state of $user's"
  [ "$failed" = 0 ] && echo "the installed shipper runs as $user on a panel root whose var/ is root's"
fi
exit "$failed"
