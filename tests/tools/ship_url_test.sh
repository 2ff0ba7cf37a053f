#!/bin/bash
# Which store URLs `qevdrk-spool ship` takes, run for real on a panel root with nothing to ship:
# credentials in the URL are refused, and with a header file a plain http:// URL is taken only
# for a host that is the loopback for certain (the host parsed, not a prefix of the text), and
# through a proxy only one that is the loopback too.
set -u
spool_tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/etc"
: >"$root/etc/qevdrk_tokens"
printf 'X-Key: secret-value-1\n' >"$work/h"
chmod 600 "$work/h"
failed=0

# header file (h or -) | URL | "ok" or the message pattern (exit status 2)
while IFS='|' read -r headers url want; do
  [ -n "$url" ] || continue
  args=()
  [ "$headers" = h ] && args+=(--header-file "$work/h")
  status=0
  out=$("$spool_tool" ship "${args[@]}" "$url" "$root" 2>&1) || status=$?
  if [ "$want" = ok ]; then
    [ "$status" = 0 ] || { echo "FAIL $headers $url: exit status $status ($out), wanted 0"; failed=1; }
  else
    [ "$status" = 2 ] || { echo "FAIL $headers $url: exit status $status, wanted 2"; failed=1; }
    grep -qE -e "$want" <<<"$out" || { echo "FAIL $headers $url: '$out' does not say '$want'"; failed=1; }
  fi
done <<'CASES'
h|http://127.0.0.1:8123/|ok
h|http://127.1.2.3/insert|ok
h|http://127.255.255.255|ok
h|http://localhost:8123/|ok
h|http://LOCALHOST/|ok
h|http://[::1]:8123/|ok
h|https://store.example/|ok
-|http://store.example/|ok
h|http://127.evil.example/|in clear over http://
h|http://127.0.0.1.evil.example/|in clear over http://
h|http://localhost.evil.example/|in clear over http://
h|http://localhostx/|in clear over http://
h|http://127/|in clear over http://
h|http://0177.0.0.1/|in clear over http://
h|http://128.0.0.1/|in clear over http://
h|http://[::2]/|in clear over http://
h|http://[::1/|in clear over http://
h|http://[::ffff:127.0.0.1]/|in clear over http://
h|http://192.0.2.1:8123/|in clear over http://
-|http://user:pw@127.0.0.1/|holds credentials; put them in a header file \(--header-file
-|https://user@store.example/|holds credentials
-|https://store.example/?password=b|holds credentials
-|https://store.example/?user=a&pass=b|holds credentials
-|https://store.example/?a=1&KEY=b|holds credentials
-|https://store.example/?token=b|holds credentials
-|https://store.example/?x=1;secret=b|holds credentials
-|https://store.example/?Secret|holds credentials
-|https://store.example/?passenger=1&keys=2&tokens=3|ok
-|https://store.example/path/password=x|ok
-|https://store.example/?a=1#token=x|ok
CASES

# Through a proxy the rule is the route's: over http:// the proxy sees every header.
# header file (h or -) | --proxy | URL | "ok" or the message pattern (exit status 2)
while IFS='|' read -r headers proxy url want; do
  [ -n "$url" ] || continue
  args=(--proxy "$proxy")
  [ "$headers" = h ] && args+=(--header-file "$work/h")
  [ "$headers" = hp ] && args+=(--header-file "$work/h" --plain-http)
  status=0
  out=$("$spool_tool" ship "${args[@]}" "$url" "$root" 2>&1) || status=$?
  if [ "$want" = ok ]; then
    [ "$status" = 0 ] || { echo "FAIL $headers $proxy $url: exit status $status ($out), wanted 0"; failed=1; }
  else
    [ "$status" = 2 ] || { echo "FAIL $headers $proxy $url: exit status $status, wanted 2"; failed=1; }
    grep -qE -e "$want" <<<"$out" || { echo "FAIL $headers $proxy $url: '$out' does not say '$want'"; failed=1; }
  fi
done <<'CASES'
h|http://127.0.0.1:3128|http://127.0.0.1:8123/|ok
h|http://localhost:3128|http://[::1]:8123/|ok
h|https://proxy.example:3128|https://store.example/|ok
h|http://proxy.example:3128|https://store.example/|ok
-|http://proxy.example:3128|http://store.example/|ok
hp|http://proxy.example:3128|http://127.0.0.1:8123/|ok
h|http://proxy.example:3128|http://127.0.0.1:8123/|in clear over http:// to the proxy
h|https://proxy.example:3128|http://127.0.0.1:8123/|in clear over http:// to the proxy
h|http://127.evil.example:3128|http://127.0.0.1:8123/|in clear over http:// to the proxy
h|http://127.0.0.1:3128|http://192.0.2.1:8123/|in clear over http://; use
-|http://user:pw@127.0.0.1:3128|https://store.example/|proxy's URL holds credentials
-|socks5://127.0.0.1:1080|https://store.example/|proxy's URL must start with http:// or https://
-|127.0.0.1:3128|https://store.example/|proxy's URL must start with http:// or https://
-|http://|https://store.example/|proxy's URL has no host
CASES
[ "$failed" = 0 ] && echo PASS
exit "$failed"
