#!/usr/bin/env bash
# Both runners refuse a plug-in that anyone but root or the runner's own user could have
# changed or chosen: the file, every directory above it up to /, along the path as given and
# along the one its symbolic links lead to, and every symbolic link followed on the way (the
# refusal names the link). A sticky directory (like /tmp) passes.
#   trust_test.sh CGI_RUNNER FAST_RUNNER FAKE_PLUGIN
# Each case builds its own tree below a fresh directory, then runs the CGI runner (which must
# answer 500 with one line on standard error when it refuses) and the fast runner (which must
# not start, with the same line). Cases marked "root" need root to hand files to another user.
set -uo pipefail
# A line of the runner's log, after the time it carries when it goes to no journal.
at='[0-9-]* [0-9:.]* [-+][0-9]* '

cgi=$1 fast=$2 fake=$3
work=$(mktemp -d /tmp/qevdrk-trust.XXXXXX)
fast_pids=()
cleanup() {
  local pid
  for pid in "${fast_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/panel"
me=$(id -u)
fail_reply='Status: 500 Internal Server Error\nContent-Type: text/plain\n\nInternal Server Error'
failures=0
n=0

# name | needs root | run as | set-up (in the case's directory, with d/p.so made) | plug-in
#   path in it | the cause after "refused: ", or "ok"
while IFS='|' read -r name needs_root as setup path want; do
  [ -z "$name" ] && continue
  if [ -n "$needs_root" ] && [ "$me" != 0 ]; then
    echo "skip $name (needs root)"
    continue
  fi
  n=$((n + 1))
  case_dir=$work/c$n
  mkdir -p "$case_dir/d"
  chmod 755 "$case_dir" "$case_dir/d"
  cp "$fake" "$case_dir/d/p.so"
  chmod 644 "$case_dir/d/p.so"
  (cd "$case_dir" && eval "$setup") || {
    echo "FAIL $name: set-up failed"
    failures=$((failures + 1))
    continue
  }
  plugin=$case_dir/$path
  want=${want//@/$case_dir}
  run_as=()
  runner_uid=$me
  if [ -n "$as" ]; then
    run_as=(setpriv --reuid="$as" --regid="$(id -g "$as")" --clear-groups)
    runner_uid=$(id -u "$as")
  fi
  # Started as root, the fast runner checks the plug-in as the user it drops to: the case's
  # user, or "daemon" (neither root nor the "nobody" that owns files in some cases).
  fast_user=
  fast_uid=$me
  if [ "$me" = 0 ]; then
    fast_user=${as:-daemon}
    fast_uid=$(id -u "$fast_user")
  fi
  want=${want//%owner/$me}
  problems=()

  # The CGI runner: the reply and the line on standard error.
  "${run_as[@]}" env -i QEVDRK_ROOT="$work/panel" QEVDRK_PLUGIN="$plugin" FAKE_PLUGIN_MODE=args \
    "$cgi" </dev/null >"$work/out" 2>"$work/err"
  status=$?
  if [ "$want" = ok ]; then
    [ "$status" = 0 ] || problems+=("cgi: exit status $status, stderr '$(cat "$work/err")'")
  else
    [ "$status" = 1 ] || problems+=("cgi: exit status $status")
    [ "$(cat "$work/out")" = "$(printf '%b' "$fail_reply")" ] || problems+=("cgi: reply '$(cat "$work/out")'")
    line="qevdrk-cgi: plug-in '$plugin' refused: ${want//%runner/$runner_uid}"
    [ "$(cat "$work/err")" = "$line" ] || problems+=("cgi: stderr '$(cat "$work/err")', wanted '$line'")
  fi

  # The fast runner: starts, or exits 1 with the same line.
  socket=$case_dir/fcgi.sock
  env -i QEVDRK_SOCKET="$socket" QEVDRK_ROOT="$work/panel" QEVDRK_PLUGIN="$plugin" \
    QEVDRK_USER="$fast_user" QEVDRK_WORKERS=1 "$fast" 2>"$work/fast.err" &
  pid=$!
  fast_pids+=("$pid")
  for _ in $(seq 200); do
    grep -q 'serving' "$work/fast.err" || ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.05
  done
  if [ "$want" = ok ]; then
    kill -0 "$pid" 2>/dev/null && grep -q "^${at}qevdrk-fcgi: serving $plugin" "$work/fast.err" ||
      problems+=("fast: did not start: '$(cat "$work/fast.err")'")
    kill -TERM "$pid" 2>/dev/null
  elif kill -0 "$pid" 2>/dev/null; then
    problems+=("fast: started although the plug-in is to be refused")
    kill -TERM "$pid" 2>/dev/null
  fi
  wait "$pid"
  status=$?
  if [ "$want" != ok ]; then
    [ "$status" = 1 ] || problems+=("fast: exit status $status")
    line="qevdrk-fcgi: plug-in '$plugin' refused: ${want//%runner/$fast_uid}"
    sed "s/^$at//" "$work/fast.err" | grep -qxF "$line" ||
      problems+=("fast: stderr '$(cat "$work/fast.err")', wanted '$line' after its time")
  fi

  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: ${problems[*]}"
    failures=$((failures + 1))
  fi
done <<'CASES'
owned by the runner, no one else may write||||d/p.so|ok
file writable by others|||chmod 666 d/p.so|d/p.so|'@/d/p.so' is writable by group or others (owner uid %owner, mode 0666)
file writable by its group|||chmod 664 d/p.so|d/p.so|'@/d/p.so' is writable by group or others (owner uid %owner, mode 0664)
directory writable by others|||chmod 777 d|d/p.so|'@/d' is writable by group or others (owner uid %owner, mode 0777)
directory writable by its group|||chmod 775 d|d/p.so|'@/d' is writable by group or others (owner uid %owner, mode 0775)
directory higher up writable by others|||chmod 777 .|d/p.so|'@' is writable by group or others (owner uid %owner, mode 0777)
sticky directory writable by all|||chmod 1777 d|d/p.so|ok
symbolic link to a trusted file|||ln -s "$PWD/d/p.so" link.so|link.so|ok
symbolic link in a directory others may write|||mkdir w && chmod 777 w && ln -s "$PWD/d/p.so" w/link.so|w/link.so|'@/w' is writable by group or others (owner uid %owner, mode 0777)
symbolic link to a file in such a directory|||mkdir w && chmod 777 w && cp d/p.so w/x.so && chmod 644 w/x.so && ln -s "$PWD/w/x.so" d/link.so|d/link.so|'@/w' is writable by group or others (owner uid %owner, mode 0777)
a directory, not a file||||d|'@/d' is not a regular file
file of another user|root||chown nobody d/p.so|d/p.so|'@/d/p.so' belongs to another user (owner uid 65534, mode 0644); only root or uid %runner may own it
directory of another user|root||chown nobody d|d/p.so|'@/d' belongs to another user (owner uid 65534, mode 0755); only root or uid %runner may own it
another user's file in a sticky directory|root||chmod 1777 d && chown nobody d/p.so|d/p.so|'@/d/p.so' belongs to another user (owner uid 65534, mode 0644); only root or uid %runner may own it
file of the runner's own user|root|nobody|chown nobody d/p.so|d/p.so|ok
root's file, runner not root|root|nobody||d/p.so|ok
link of another user to a trusted file|root||ln -s "$PWD/d/p.so" link.so && chown -h nobody link.so|link.so|symbolic link '@/link.so' belongs to another user (owner uid 65534); only root or uid %runner may own it
link of another user to a trusted directory|root||ln -s "$PWD/d" dl && chown -h nobody dl|dl/p.so|symbolic link '@/dl' belongs to another user (owner uid 65534); only root or uid %runner may own it
link of another user, relative, in a chain|root||ln -s p.so d/l2 && chown -h nobody d/l2 && ln -s d/l2 l1.so|l1.so|symbolic link '@/d/l2' belongs to another user (owner uid 65534); only root or uid %runner may own it
link of another user to a root-owned library|root||ln -s /usr/lib/x86_64-linux-gnu/libz.so.1 z.so && chown -h nobody z.so|z.so|symbolic link '@/z.so' belongs to another user (owner uid 65534); only root or uid %runner may own it
link of the runner's own user|root|nobody|ln -s "$PWD/d/p.so" link.so && chown -h nobody link.so|link.so|ok
link through a directory of another user|root||mkdir o && chown nobody o && ln -s "$PWD/d/p.so" o/l.so && ln -s o/l.so top.so|top.so|'@/o' belongs to another user (owner uid 65534, mode 0755); only root or uid %runner may own it
CASES
[ "$failures" = 0 ]
