#!/usr/bin/env bash
# One screenshot of the real program (WebKitGTK) on a private X server, as a user would first see it:
# the sign-in screen. Everything it starts is private to the run (home, runtime folder, session bus).
#
#   web/e2e/webkit-screenshot.sh <path of zarn-edge> <output.png> [seconds to wait, default 8]
set -euo pipefail
program="$1"
output="$2"
wait_seconds="${3:-8}"
run="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$run/home/Documents" "$run/home/.config" "$run/home/.local/share" "$run/home/.cache" "$run/xdg"
chmod 700 "$run/xdg"
# -displayfd: Xvfb picks a free display and tells its number.
Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp >"$run/display" 2>"$run/xvfb.log" &
pids+=($!)
for _ in $(seq 50); do [ -s "$run/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$run/display")"
(cd "$run" && DISPLAY="$display" HOME="$run/home" jwm >/dev/null 2>&1) &
pids+=($!)
env -i PATH=/usr/bin:/bin HOME="$run/home" XDG_RUNTIME_DIR="$run/xdg" DISPLAY="$display" \
  XDG_CONFIG_HOME="$run/home/.config" XDG_DATA_HOME="$run/home/.local/share" XDG_CACHE_HOME="$run/home/.cache" \
  dbus-run-session -- "$program" >"$run/program.log" 2>&1 &
pids+=($!)
sleep "$wait_seconds"
DISPLAY="$display" import -window root "$output"
echo "screenshot: $output"
