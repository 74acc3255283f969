#!/bin/bash
# Idle memory of the desktop program: RSS of the program itself and of its web-view helper
# processes, with the settings window shown and hidden. Needs a display and a session bus:
#   xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bench/desktop_rss.sh build/release/app/tembrel-hand
set -u
PROGRAM=${1:-build/release/app/tembrel-hand}
HOME=$(mktemp -d); export HOME
export TEMBREL_HAND_DIR=$HOME/agent TEMBREL_HAND_SERVER=http://127.0.0.1:9
rss() { awk '/VmRSS/ {print $2}' /proc/$1/status 2>/dev/null || echo 0; }
rollup() { awk -v k="$2:" '$1 == k {print $2}' /proc/$1/smaps_rollup 2>/dev/null || echo 0; }
children_rss() {
  local sum=0
  for c in $(pgrep -P "$1"); do sum=$((sum + $(rss "$c"))); done
  echo $sum
}
report() {
  local own kids
  own=$(rss "$PID"); kids=$(children_rss "$PID")
  printf '%s: program RSS %.1f MiB (PSS %.1f, anonymous %.1f), web-view processes RSS %.1f MiB, together %.1f MiB\n' "$1" \
    "$(echo "$own/1024" | bc -l)" "$(echo "$(rollup "$PID" Pss)/1024" | bc -l)" "$(echo "$(rollup "$PID" Anonymous)/1024" | bc -l)" \
    "$(echo "$kids/1024" | bc -l)" "$(echo "($own+$kids)/1024" | bc -l)"
}
"$PROGRAM" --hidden >/dev/null 2>&1 &
PID=$!
sleep 8
report "hidden (started with --hidden)"
"$PROGRAM" >/dev/null 2>&1   # a second launch shows the window
sleep 8
report "window shown"
kill $PID
wait $PID 2>/dev/null
rm -rf "$HOME"
