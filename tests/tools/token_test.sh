#!/usr/bin/env bash
# The token tool, run as an operator runs it, on real token files.
#   token_test.sh TOKEN_TOOL RUNNER PLUGIN FAULT_SHIM
set -uo pipefail

tool=$1 runner=$2 plugin=$(realpath "$3") shim=$(realpath "$4")
work=$(mktemp -d /tmp/qevdrk-token.XXXXXX)
chmod 0755 "$work" # the plug-in's user (nobody) must reach the panel roots
trap 'rm -rf "$work"' EXIT
failures=0
check() { # check DESCRIPTION COMMAND...: passes when COMMAND succeeds
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

# A panel root: run as root, its spool directory belongs to the plug-in's user (here nobody),
# who is then the owner of a token file the tool creates.
fresh_root() {
  root=$work/root-$1
  mkdir -p "$root/var/qevdrk_metric"
  [ "$(id -u)" != 0 ] || chown nobody: "$root/var/qevdrk_metric"
  file=$root/etc/qevdrk_tokens
}

# The plug-in's reply to a metric posted with `token`, through the runner.
post() {
  local body='{"probe":1}'
  printf '%s' "$body" | env -i QEVDRK_ROOT="$root" QEVDRK_PLUGIN="$plugin" REQUEST_METHOD=POST \
    CONTENT_LENGTH=${#body} REMOTE_ADDR=127.0.0.1 HTTP_AUTHORIZATION="Bearer $1" "$runner"
}
# etc/ holds the token file and, beside it, the tool's lock file, nothing else (no temporary
# file).
etc_holds_the_file_alone() { [ "$(ls -A "$1" | grep -vx qevdrk_tokens.lock)" = qevdrk_tokens ]; }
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
check "no temporary file is left" etc_holds_the_file_alone "$root/etc"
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

echo "== a command waits for another's lock 10 s at most, and says what it waits for"
fresh_root lock
"$tool" --root "$root" add 2 first >/dev/null 2>&1
cp "$file" "$work/lock.before"
lock_file=$root/etc/qevdrk_tokens.lock
check "the lock file is the tool's user's, mode 0600" \
  [ "$(stat -c '%a %u' "$lock_file")" = "600 $(id -u)" ]
# Holds the lock as another command would, until killed by its pid.
hold_lock() {
  rm -f "$work/holder.out"
  (exec 9<"$lock_file" && flock 9 && echo held && exec sleep 300) >"$work/holder.out" &
  holder=$!
  until [ -s "$work/holder.out" ]; do sleep 0.05; done
}
hold_lock
"$tool" --root "$root" add 2 second >"$work/lock.out" 2>"$work/lock.err"
status=$?
check "a lock held throughout: exit 1" [ "$status" = 1 ]
check "the message names the lock, the limit and what holds it" grep -qF -- \
  "qevdrk-token: the lock '$lock_file' was not had within 10 s: another process holds it, such as a qevdrk-token command changing '$file'" \
  "$work/lock.err"
check "it said what it waited for while waiting" \
  grep -qF -- "qevdrk-token: waiting for the lock '$lock_file'" "$work/lock.err"
check "no token shown, the file unchanged" \
  bash -c '[ ! -s "$1" ] && cmp -s "$2" "$3"' _ "$work/lock.out" "$file" "$work/lock.before"
"$tool" --root "$root" add 2 second >"$work/lock.out" 2>"$work/lock.err" &
waiter=$!
# Let go once the waiting command has said so: it then goes on.
until grep -q "waiting for the lock" "$work/lock.err" || ! kill -0 "$waiter" 2>/dev/null; do
  sleep 0.05
done
kill "$holder"
wait "$holder" 2>/dev/null
wait "$waiter"
check "a lock let go meanwhile: the command goes on" [ $? = 0 ]
check "and stores its token" grep -q " 2 second$" "$file"

if [ "$(id -u)" = 0 ]; then
  echo "== another user holds every lock it can take: a revocation goes on at once"
  fresh_root nobody
  lock_file=$root/etc/qevdrk_tokens.lock
  "$tool" --root "$root" add 2 first >/dev/null 2>&1
  "$tool" --root "$root" add 2 second >/dev/null 2>&1
  rm -f "$work/nobody.out"
  # The directory etc/ (any user may open it) and the lock file, if nobody could open it.
  setpriv --reuid=nobody --regid=nogroup --clear-groups bash -c \
    'exec 8<"$1" && flock 8 && { exec 9<"$2" && flock 9 && echo file || echo dir; } && exec sleep 300' \
    _ "$root/etc" "$lock_file" >"$work/nobody.out" 2>/dev/null &
  holder=$!
  until [ -s "$work/nobody.out" ] || ! kill -0 "$holder" 2>/dev/null; do sleep 0.05; done
  check "nobody holds etc/ but cannot open the lock file" [ "$(cat "$work/nobody.out")" = dir ]
  "$tool" --root "$root" revoke first >"$work/nobody.rev" 2>&1
  check "revoke goes on while nobody holds what it can" [ $? = 0 ]
  check "without waiting for it" bash -c '! grep -q waiting "$1"' _ "$work/nobody.rev"
  check "the token is revoked" bash -c '! grep -q " 2 first$" "$1"' _ "$file"
  kill "$holder"
  wait "$holder" 2>/dev/null
  echo "== a lock file that others may open, or another user's, is refused"
  for fixture in "chmod 644" "chown nobody"; do
    $fixture "$lock_file"
    "$tool" --root "$root" add 2 third >"$work/open.out" 2>"$work/open.err"
    check "$fixture: add refused (exit 1)" [ $? = 1 ]
    check "$fixture: the message names the lock file" grep -qF "'$lock_file' is no regular file" "$work/open.err"
    check "$fixture: no token shown" [ ! -s "$work/open.out" ]
    chown root "$lock_file"
    chmod 600 "$lock_file"
  done
  rm -f "$lock_file"
  "$tool" --root "$root" add 2 third >/dev/null 2>&1
  check "a removed lock file is made again" [ "$(stat -c '%a %u' "$lock_file")" = "600 0" ]

  echo "== as root, the file keeps its owner"
  fresh_root owner
  mkdir -p "$root/etc"
  chown nobody: "$root/etc"
  rmdir "$root/var/qevdrk_metric"
  "$tool" --root "$root" add 2 first >/dev/null 2>&1
  check "a new file takes the directory's owner" [ "$(stat -c %U "$file")" = nobody ]
  chown root: "$root/etc"
  "$tool" --root "$root" add 2 second >/dev/null 2>&1
  check "a rewritten file keeps its owner" [ "$(stat -c %U "$file")" = nobody ]
fi

echo "== operator faults: each fixture, the command, its status, message and what it leaves"
# The plug-in's verdict on a token, run as the user the web server runs it as.
post_as() { # post_as USER TOKEN
  local body='{"probe":1}'
  printf '%s' "$body" | env -i QEVDRK_ROOT="$root" QEVDRK_PLUGIN="$plugin" REQUEST_METHOD=POST \
    CONTENT_LENGTH=${#body} REMOTE_ADDR=127.0.0.1 HTTP_AUTHORIZATION="Bearer $2" \
    setpriv --reuid="$1" --regid="$(id -g "$1")" --clear-groups "$runner"
}
accepted_as() { [ "$(post_as "$1" "$2")" = $'Content-Type: application/json\n\n{"status":"success"}' ]; }
owner_mode() { stat -c '%U:%G %a' "$1"; }
# A token file of `1` bytes exactly, comment lines around one token line.
sized_file() {
  local size=$1 line
  known=$(printf known | sha256sum | cut -d' ' -f1)
  line="$known 2 known"
  {
    echo "$line"
    while [ $((size - ${#line} - 1)) -gt 1000 ]; do
      printf '#%0998d\n' 0
      size=$((size - 1000))
    done
    printf '#%0*d\n' $((size - ${#line} - 1 - 2)) 0
  } >"$file"
}

# Fixtures: each makes the panel root $root that shows one fault.
fx_shared() { # the documented layout: etc/ root's, the file root:nogroup 0640
  mkdir -p "$root/etc" && sized_file 200 && chown root:nogroup "$file" && chmod 0640 "$file"
}
fx_first() { :; } # no etc/ yet; the spool directory is the plug-in's user's
fx_bare() { rm -rf "$root/var"; } # neither spool directory nor etc/: no owner to tell
fx_link() { # the token file is a symbolic link to a file elsewhere
  mkdir -p "$root/etc" "$root/elsewhere" && file=$root/elsewhere/tokens && sized_file 200 &&
    file=$root/etc/qevdrk_tokens && ln -s ../elsewhere/tokens "$file"
}
fx_dangling() { mkdir -p "$root/etc" && ln -s ../elsewhere/none "$file"; }
fx_etc_link() { # etc/ itself is a link
  mkdir -p "$root/elsewhere" && ln -s elsewhere "$root/etc" && file=$root/elsewhere/qevdrk_tokens &&
    sized_file 200 && file=$root/etc/qevdrk_tokens
}
fx_fifo() { mkdir -p "$root/etc" && mkfifo "$file"; }
fx_plain() { mkdir -p "$root/etc" && sized_file 200 && chown nobody: "$file"; }
# The line that `add 2 LABEL` makes is 64 + 3 + length of LABEL + 1 bytes.
fx_at_limit() { mkdir -p "$root/etc" && sized_file $((1048576 - 64 - 3 - 3 - 1)) && chown nobody: "$file"; }
fx_over_limit() { mkdir -p "$root/etc" && sized_file $((1048576 - 64 - 3 - 3)) && chown nobody: "$file"; }
fx_foreign() { # run as nobody, in an etc/ of its own, on a file that is root's
  mkdir -p "$root/etc" && chown nobody: "$root/etc" && sized_file 200 && chmod 0666 "$file"
}

# Verdicts: what the command must leave behind.
same_file() { cmp -s "$file" "$work/fault.before"; }
no_token_out() { [ ! -s "$work/fault.out" ]; }
vd_shared() {
  [ "$(owner_mode "$file")" = "root:nogroup 640" ] && accepted_as nobody "$(cat "$work/fault.out")"
}
vd_first() {
  [ "$(owner_mode "$file")" = "nobody:nogroup 600" ] && [ "$(owner_mode "$root/etc")" = "root:root 755" ] &&
    accepted_as nobody "$(cat "$work/fault.out")"
}
vd_user() { [ "$(owner_mode "$file")" = "nobody:nogroup 600" ]; }
vd_refused_new() { [ ! -e "$file" ] && no_token_out; }
vd_link() {
  [ -L "$file" ] && cmp -s "$root/elsewhere/tokens" "$work/fault.target" && no_token_out &&
    etc_holds_the_file_alone "$root/etc"
}
vd_dangling() { [ -L "$file" ] && [ ! -e "$root/elsewhere" ] && no_token_out; }
vd_etc_link() { [ -L "$root/etc" ] && cmp -s "$file" "$work/fault.target" && no_token_out; }
vd_fifo() { [ -p "$file" ] && no_token_out; }
vd_unchanged() { same_file && no_token_out && etc_holds_the_file_alone "$root/etc"; }
vd_at_limit() {
  [ "$(stat -c %s "$file")" = 1048576 ] && accepted_as nobody "$(cat "$work/fault.out")"
}

# name | root only | fixture | arguments (';') | status | stderr holds | verdict
while IFS='|' read -r name as_root fixture args want message verdict; do
  if [ "$as_root" = yes ] && [ "$(id -u)" != 0 ]; then
    echo "skip $name: needs root (chown, setpriv)"
    continue
  fi
  fresh_root "fault-$name"
  "$fixture" || { echo "FAIL $name: fixture"; failures=$((failures + 1)); continue; }
  [ -f "$file" ] && cp "$file" "$work/fault.before"
  [ -L "$file" ] && [ -e "$file" ] && cp "$file" "$work/fault.target"
  [ -f "$file" ] && [ "$name" = etc-link ] && cp "$file" "$work/fault.target"
  IFS=';' read -r -a argv <<<"$args"
  as=()
  [ "$name" = foreign-owner ] && as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
  case $name in
    full-stdout) "${as[@]}" "$tool" --root "$root" "${argv[@]}" >/dev/full 2>"$work/fault.err" ;;
    closed-stdout) "${as[@]}" "$tool" --root "$root" "${argv[@]}" >&- 2>"$work/fault.err" ;;
    *) timeout 20 "${as[@]}" "$tool" --root "$root" "${argv[@]}" >"$work/fault.out" 2>"$work/fault.err" ;;
  esac
  status=$?
  case $name in full-stdout | closed-stdout) : >"$work/fault.out" ;; esac
  check "$name: exits $want" [ "$status" = "$want" ]
  check "$name: says '$message'" grep -qF -- "$message" "$work/fault.err"
  check "$name: $verdict" "$verdict"
done <<CASES
shared-layout|yes|fx_shared|add;2;x|0|added token 'x'|vd_shared
first-token|yes|fx_first|add;2;x|0|added token 'x'|vd_first
user-option|yes|fx_bare|--user;nobody;add;2;x|0|added token 'x'|vd_user
no-owner|yes|fx_bare|add;2;x|1|name the user with --user|vd_refused_new
unknown-user|no|fx_bare|--user;no-such-user-here;add;2;x|1|no user 'no-such-user-here'|vd_refused_new
link-add|no|fx_link|add;2;x|1|is a symbolic link; qevdrk-token does not follow it|vd_link
link-revoke|no|fx_link|revoke;known|1|is a symbolic link; qevdrk-token does not follow it|vd_link
dangling-link|no|fx_dangling|add;2;x|1|is a symbolic link|vd_dangling
etc-link|no|fx_etc_link|add;2;x|1|is a symbolic link|vd_etc_link
fifo|no|fx_fifo|add;2;x|1|is not a regular file|vd_fifo
full-stdout|no|fx_plain|add;2;x|1|cannot write the token to standard output|vd_unchanged
closed-stdout|no|fx_plain|add;2;x|1|cannot write the token to standard output|vd_unchanged
at-limit|yes|fx_at_limit|add;2;abc|0|added token 'abc'|vd_at_limit
over-limit|no|fx_over_limit|add;2;abc|1|more than the plug-in reads (1048576)|vd_unchanged
foreign-owner|yes|fx_foreign|add;2;x|1|cannot give the new file|vd_unchanged
CASES

echo "== a step of the rewrite that fails: its message, the old file, no temporary file"
# The fault shim fails one call of the rewrite: see tests/support/fault_shim.c.
# fault | command | the file left: old or new | message after "qevdrk-token: " (DIR: etc/)
while IFS='|' read -r fault command left message; do
  if [ "${fault%%:*}" = fchown ] && [ "$(id -u)" != 0 ]; then
    echo "skip $fault: the file must belong to another user (chown)"
    continue
  fi
  fresh_root "step-${fault%%:*}-$command"
  dir=$root/etc
  "$tool" --root "$root" add 2 keep >/dev/null 2>&1 && "$tool" --root "$root" add 2 drop >/dev/null 2>&1
  cp "$file" "$work/step.before"
  case $command in
    add) argv=(add 2 x) ;;
    revoke) argv=(revoke drop) ;;
  esac
  fault=${fault//DIR/$dir}
  # A sanitizer build wants its runtime first among the libraries; the shim comes first here.
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
    QEVDRK_FAULT=$fault LD_PRELOAD=$shim "$tool" --root "$root" "${argv[@]}" >/dev/null 2>"$work/step.err"
  check "$fault $command: exits 1" [ $? = 1 ]
  message=${message//DIR/$dir}
  check "$fault $command: says what failed" grep -qxF -- "qevdrk-token: $message" "$work/step.err"
  if [ "$left" = new ]; then
    check "$fault $command: the new file is in place" \
      bash -c '! cmp -s "$1" "$2" && grep -q " keep$" "$1"' _ "$file" "$work/step.before"
  else
    check "$fault $command: the old file stays" cmp -s "$file" "$work/step.before"
  fi
  check "$fault $command: no temporary file is left" etc_holds_the_file_alone "$dir"
done <<CASES
openat:.qevdrk_tokens.:1:EACCES|add|old|cannot create a file in 'DIR': Permission denied; the token shown was not stored
fchown:.qevdrk_tokens.:1:EPERM|add|old|cannot give the new file in 'DIR' the owner 65534:65534 of the token file (run as root or as that user): Operation not permitted; the token shown was not stored
fchmod:.qevdrk_tokens.:1:EPERM|add|old|cannot set the mode of a file in 'DIR': Operation not permitted; the token shown was not stored
write:.qevdrk_tokens.:1:ENOSPC|add|old|cannot write a file in 'DIR': No space left on device; the token shown was not stored
fsync:.qevdrk_tokens.:1:EIO|add|old|cannot sync a file in 'DIR': Input/output error; the token shown was not stored
close:.qevdrk_tokens.:1:EIO|revoke|old|cannot write a file in 'DIR': Input/output error
renameat:.qevdrk_tokens.:1:EACCES|revoke|old|cannot replace 'DIR/qevdrk_tokens': Permission denied
fsync:DIR:2:EIO|add|new|cannot sync 'DIR': Input/output error; the new file is in place, but a crash may lose it
fsync:DIR:2:EIO|revoke|new|cannot sync 'DIR': Input/output error; the new file is in place, but a crash may lose it
CASES

if [ "$(id -u)" = 0 ]; then
  echo "== as root, revoke keeps the shared layout too"
  fresh_root shared-revoke
  fx_shared
  t=$("$tool" --root "$root" add 2 keep 2>/dev/null)
  "$tool" --root "$root" add 2 drop >/dev/null 2>&1
  "$tool" --root "$root" revoke drop 2>/dev/null
  check "revoke keeps root:nogroup 0640" [ "$(owner_mode "$file")" = "root:nogroup 640" ]
  check "the plug-in's user still reads it" accepted_as nobody "$t"
fi

[ "$failures" = 0 ]
