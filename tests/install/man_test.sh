#!/usr/bin/env bash
# The manual pages against the programs: for each program, every setting (QEVDRK_*
# variable), every long option and every command that `PROGRAM --help` prints is in its page,
# and every one the page documents is in --help, so that neither can gain one the other lacks.
# Each page also has the sections an operator looks for and renders without a warning.
#   man_test.sh MAN_DIR NAME=PROGRAM ...
# --help itself (and its -h) is not compared: the test runs it. QEVDRK_LOG_LEVEL, which the
# plug-in's code reads in every process that loads it, may be in a page without being in the
# --help of a tool that does not name it.
set -euo pipefail
man_dir=$1
shift
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# Roff source as words: escapes and fonts gone, \- a plain hyphen; without the EXAMPLES
# section, whose commands are other programs' too.
plain_page() {
  sed -e '/^\.SH "\{0,1\}EXAMPLES/,/^\.SH/{/^\.SH "\{0,1\}EXAMPLES/d;/^\.SH/!d;}' \
    -e 's/\\-/-/g; s/\\f[BIRP]//g; s/\\(dq/"/g; s/\\&//g' "$1"
}

variables() { grep -oE 'QEVDRK_[A-Z_]+' | sort -u; }
options() {
  grep -oE '(^|[][ ,(|])--[a-z][a-z0-9-]*' | sed -E 's/^[][ ,(|]//' | grep -vx -e '--help' |
    sort -u || true
}
# Commands: in --help the first word after the program's name and any [...] groups in a usage
# line; in the page the first word of each .SS heading.
help_commands() {
  sed -nE 's/^.*qevdrk-[a-z]+ (\[[^]]*\] )*([a-z][a-z-]*)( .*)?$/\2/p' | sort -u
}
page_commands() { sed -nE 's/^\.SS "?([a-z][a-z-]*).*/\1/p' | sort -u; }

compare() {
  local what=$1 name=$2 help=$3 page=$4 extra
  extra=$(comm -23 <(printf '%s\n' "$help") <(printf '%s\n' "$page") | sed '/^$/d')
  [ -z "$extra" ] || fail "$name: $what in --help but not in the page: $(tr "\n" " " <<<"$extra")"
  extra=$(comm -13 <(printf '%s\n' "$help") <(printf '%s\n' "$page") | sed '/^$/d')
  if [ "$what" = variables ]; then extra=$(printf '%s\n' "$extra" | grep -vx QEVDRK_LOG_LEVEL || true); fi
  [ -z "$extra" ] || fail "$name: $what in the page but not in --help: $(tr "\n" " " <<<"$extra")"
}

for pair in "$@"; do
  name=${pair%%=*} program=${pair#*=}
  page=$(ls "$man_dir/$name".[18] 2>/dev/null | head -1)
  if [ -z "$page" ]; then
    fail "$name: no manual page in $man_dir"
    continue
  fi
  help=$(env -u GATEWAY_INTERFACE "$program" --help) || fail "$name: --help failed"
  text=$(plain_page "$page")
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
    grep -qE "^\.SH \"?$section\"?\$" "$page" || fail "$name: the page has no $section section"
  done
  compare variables "$name" "$(variables <<<"$help")" "$(variables <<<"$text")"
  compare options "$name" "$(options <<<"$help")" "$(options <<<"$text")"
  compare commands "$name" "$(help_commands <<<"$help")" "$(page_commands <"$page")"
  warnings=$(groff -man -ww -z "$page" 2>&1; LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$name: the page does not render cleanly: $warnings"
done
[ "$failed" = 0 ] && echo "manual pages agree with --help"
exit "$failed"
