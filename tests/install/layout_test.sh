#!/usr/bin/env bash
# `cmake --install` (what `make install` runs) into a scratch DESTDIR with the prefix
# /usr/local holds exactly the files docs/install.md lists, nothing outside the prefix, and
# each with its mode: programs 0755, everything else 0644.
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

[ "$failed" = 0 ] && echo "the installed files are the ones docs/install.md lists"
exit "$failed"
