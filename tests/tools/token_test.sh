#!/usr/bin/env bash
# The token tool, run as an operator runs it, on real token files.
#   token_test.sh TOKEN_TOOL RUNNER PLUGIN
set -uo pipefail

tool=$1 runner=$2 plugin=$(realpath "$3")
work=$(mktemp -d /tmp/qevdrk-token.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # check DESCRIPTION COMMAND...: passes when COMMAND succeeds
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

fresh_root() {
  root=$work/root-$1
  mkdir -p "$root"
  file=$root/etc/qevdrk_tokens
}

# The plug-in's reply to a metric posted with `token`, through the runner.
post() {
  local body='{"probe":1}'
  printf '%s' "$body" | env -i QEVDRK_ROOT="$root" QEVDRK_PLUGIN="$plugin" REQUEST_METHOD=POST \
    CONTENT_LENGTH=${#body} REMOTE_ADDR=127.0.0.1 HTTP_AUTHORIZATION="Bearer $1" "$runner"
}
accepted() { [ "$(post "$1")" = $'Content-Type: application/json\n\n{"status":"success"}' ]; }
refused() { post "$1" | grep '<error>metric_cgi: access_denied</error>' >/dev/null; }

echo "== add makes a random token and stores only its digest"
fresh_root add
token=$("$tool" --root "$root" add 2 ci 2>"$work/add.err")
check "add succeeds" [ $? = 0 ]
# 32 random bytes, base64url without padding.
check "token is 43 base64url characters" grep -Eqx '[A-Za-z0-9_-]{43}' <<<"$token"
other=$("$tool" --root "$root" add 2 ci2 2>/dev/null)
check "two tokens differ" [ "$token" != "$other" ]
digest=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
check "file holds 'digest level label'" grep -qx "$digest 2 ci" "$file"
check "file never holds the token" bash -c '! grep -qF -- "$1" "$2"' _ "$token" "$file"
check "file mode is 0600" [ "$(stat -c %a "$file")" = 600 ]
check "stderr names the label, not the token" \
  bash -c 'grep -q "ci" "$1" && ! grep -qF -- "$2" "$1"' _ "$work/add.err" "$token"
check "no temporary file is left" [ "$(ls -A "$root/etc")" = qevdrk_tokens ]
inode=$(stat -c %i "$file")
"$tool" --root "$root" add 5 third >/dev/null 2>&1
check "the file is replaced, not written in place" [ "$(stat -c %i "$file")" != "$inode" ]
label_default_token=$("$tool" --root "$root" add 3 2>/dev/null)
default_digest=$(printf '%s' "$label_default_token" | sha256sum | cut -d' ' -f1)
check "without a label, the label is the digest's start" \
  grep -qx "$default_digest 3 ${default_digest:0:12}" "$file"

echo "== list shows label, level and digest start, never a token"
"$tool" --root "$root" list >"$work/list" 2>&1
check "list names each token" \
  bash -c 'grep -Eq "^ci +2 +${1:0:12}$" "$2" && grep -Eq "^third +5 " "$2"' _ "$digest" "$work/list"
check "list shows no token" bash -c '! grep -qF -- "$1" "$2"' _ "$token" "$work/list"
check "list shows no whole digest" bash -c '! grep -qF -- "$1" "$2"' _ "$digest" "$work/list"

echo "== the plug-in accepts a token made by the tool, and refuses it once revoked"
check "accepted after add" accepted "$token"
"$tool" --root "$root" revoke ci 2>/dev/null
check "revoke succeeds" [ $? = 0 ]
check "refused after revoke" refused "$token"
check "the other token still works" accepted "$other"

echo "== other lines stay as they were"
fresh_root keep
mkdir -p "$root/etc"
printf '# tokens of the panel\n\n%s\t7   hand-made\npasted-secret-abc\n  # indented comment\n' \
  "$(printf x | sha256sum | cut -d' ' -f1)" >"$file"
cp "$file" "$work/original"
"$tool" --root "$root" add 2 temp >/dev/null 2>&1 && "$tool" --root "$root" revoke temp 2>/dev/null
check "add then revoke gives back the same bytes" cmp -s "$file" "$work/original"
"$tool" --root "$root" list >/dev/null 2>"$work/list.err"
check "list warns of the malformed line without quoting it" \
  bash -c 'grep -q "line 4 is not a token line" "$1" && ! grep -q "pasted-secret" "$1"' _ \
  "$work/list.err"

echo "== bad input is refused and changes nothing"
cp "$file" "$work/before"
# exit status | arguments, separated by ';'
while IFS='|' read -r want args; do
  IFS=';' read -r -a argv <<<"$args"
  "$tool" --root "$root" "${argv[@]}" >"$work/bad.out" 2>"$work/bad.err"
  status=$?
  check "'${argv[*]}' exits $want with a message" \
    bash -c '[ "$1" = "$2" ] && [ -s "$3" ] && [ ! -s "$4" ]' _ "$status" "$want" \
    "$work/bad.err" "$work/bad.out"
  check "'${argv[*]}' leaves the file alone" cmp -s "$file" "$work/before"
done <<CASES
2|add;x
2|add;1.5
2|add;2x
2|add; 2
2|add;99999999999
2|add;2;a b
2|add;2;a$(printf '\t')b
2|add;2;a$(printf '\r')b
2|revoke;a b
2|add
2|add;2;x;y
2|frob
2|list;extra
1|add;2;hand-made
1|revoke;nobody-has-this
CASES

echo "== concurrent adds lose nothing"
fresh_root parallel
pids=()
for i in $(seq 20); do
  "$tool" --root "$root" add 2 "p$i" >/dev/null 2>&1 &
  pids+=("$!")
done
for pid in "${pids[@]}"; do wait "$pid"; done
check "all 20 lines are there" [ "$(grep -c ' 2 p' "$file")" = 20 ]

if [ "$(id -u)" = 0 ]; then
  echo "== as root, the file keeps its owner"
  fresh_root owner
  mkdir -p "$root/etc"
  chown nobody: "$root/etc"
  "$tool" --root "$root" add 2 first >/dev/null 2>&1
  check "a new file takes the directory's owner" [ "$(stat -c %U "$file")" = nobody ]
  chown root: "$root/etc"
  "$tool" --root "$root" add 2 second >/dev/null 2>&1
  check "a rewritten file keeps its owner" [ "$(stat -c %U "$file")" = nobody ]
fi

[ "$failures" = 0 ]
