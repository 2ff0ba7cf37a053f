#!/usr/bin/env bash
# QEVDRK_MAX_MEMORY through the CGI runner with the real plug-in, run as a web server runs it
# (settings in its environment, the body on standard input): a body whose parse needs more
# than the ceiling is answered by the plug-in, not by the runner's 500, stores nothing, and the
# process's peak stays near the ceiling; without a ceiling the same body takes far more.
#   ceiling_test.sh RUNNER PLUGIN TOKEN_TOOL SANITIZED(ON|OFF)
set -uo pipefail

runner=$1 plugin=$2 token_tool=$3 sanitized=$4
work=$(mktemp -d /tmp/qevdrk-ceiling.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/panel
mkdir -p "$root/etc" "$root/var" "$work/bin"
cp "$runner" "$plugin" "$work/bin/"
token=$("$token_tool" --root "$root" --user "$(id -un)" add 2 ceiling 2>/dev/null)
[ -n "$token" ] || { echo "FAIL: no token"; exit 1; }

# One metric whose value is 4190 arrays nested 500 deep, 4 MiB decoded, 13 KiB as gzip: the
# JSON reader's tree of it takes more than 300 MiB. The plug-in's value budget, which would
# refuse it before any tree is built, is lifted (QEVDRK_MAX_VALUES below): the ceiling is the
# bound for what the budget does not catch.
nest=$(printf '%500s' | tr ' ' '[')$(printf '%500s' | tr ' ' ']')
{
  printf '{"a":['
  printf -- "$nest,%.0s" $(seq 4189)
  printf '%s' "$nest"
  printf ']}'
} | gzip -9 >"$work/deep.gz"
printf '{"name":"sound","value":1}' | gzip -9 >"$work/sound.gz"
fail_reply=$(printf 'Status: 500 Internal Server Error\nContent-Type: text/plain\n\nInternal Server Error')

stored() { cat "$root"/var/qevdrk_metric/metric.tmp 2>/dev/null | grep -vc '^#METRIC_HEADER:'; }
failures=0
# name | QEVDRK_MAX_MEMORY | body | stored metrics after it | peak KiB at most, or at least
# (>N) | stderr (ERE; empty: none)
while IFS='|' read -r name ceiling body want_stored want_peak want_err; do
  if [ "$sanitized" = ON ]; then
    # AddressSanitizer's shadow memory counts as private memory: no ceiling in such a build,
    # and its peaks are its own.
    if [[ $want_err == *"met QEVDRK"* || $want_peak == '>'* ]]; then
      echo "skip $name (sanitizer build: no ceiling)"
      continue
    fi
    want_peak='>0'
  fi
  env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST REMOTE_ADDR=127.0.0.1 \
    CONTENT_LENGTH="$(stat -c %s "$work/$body")" HTTP_CONTENT_ENCODING=gzip \
    HTTP_AUTHORIZATION="Bearer $token" QEVDRK_ROOT="$root" QEVDRK_MAX_MEMORY="$ceiling" \
    QEVDRK_MAX_VALUES=1000000000 \
    /usr/bin/time -o "$work/peak" -f %M "$work/bin/qevdrk-cgi" <"$work/$body" >"$work/out" 2>"$work/err"
  status=$?
  peak=$(tail -1 "$work/peak") # after "Command exited with non-zero status N"
  problems=()
  if [ "$want_stored" = runner ]; then
    [ "$(cat "$work/out")" = "$fail_reply" ] || problems+=("reply '$(head -c 300 "$work/out")', wanted the runner's 500")
  else
    # The plug-in's own reply, whatever its status: a status line or a content type of its own,
    # never the runner's 500.
    [ "$status" = 0 ] || problems+=("exit status $status")
    [ "$(cat "$work/out")" != "$fail_reply" ] && grep -q '^Content-Type: ' "$work/out" ||
      problems+=("reply '$(head -c 300 "$work/out")'")
    [ "$(stored)" = "$want_stored" ] || problems+=("$(stored) metrics stored, wanted $want_stored")
  fi
  case $want_peak in
    '>'*) [ "$peak" -gt "${want_peak#>}" ] || problems+=("peak $peak KiB, wanted more than ${want_peak#>}") ;;
    *) [ "$peak" -le "$want_peak" ] || problems+=("peak $peak KiB, wanted at most $want_peak") ;;
  esac
  if [ -z "$want_err" ]; then
    [ -s "$work/err" ] && problems+=("stderr '$(cat "$work/err")'")
  else
    grep -Eq "^qevdrk-cgi: $want_err" "$work/err" || problems+=("stderr '$(cat "$work/err")'")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok   $name (peak $peak KiB)"
  else
    echo "FAIL $name: ${problems[*]}"
    failures=$((failures + 1))
  fi
done <<CASES
sound metric|64M|sound.gz|1|65536|
deep metric past 64M|64M|deep.gz|1|$((64 * 1024 + 16384))|the request met QEVDRK_MAX_MEMORY \(64 MiB\): an allocation was refused$
deep metric past the old form's 64 (MiB)|64|deep.gz|1|$((64 * 1024 + 16384))|the request met QEVDRK_MAX_MEMORY \(64 MiB\): an allocation was refused$
deep metric past the default 256M||deep.gz|1|$((256 * 1024 + 16384))|the request met QEVDRK_MAX_MEMORY \(256 MiB\): an allocation was refused$
sound metric after them|64M|sound.gz|2|65536|
deep metric without a ceiling (it would cross 64M)|0|deep.gz|3|>$((128 * 1024))|
a ceiling below the least|12M|sound.gz|runner|65536|QEVDRK_MAX_MEMORY '12M' is less than 16 MiB \(0 for no ceiling\)$
a ceiling that is not a number|lots|sound.gz|runner|65536|QEVDRK_MAX_MEMORY 'lots' is no number of bytes \(with an optional K, M or G\)$
CASES
[ "$failures" = 0 ]
