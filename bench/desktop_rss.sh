#!/bin/bash
# Memory of the desktop program as a tray program: all its processes together (the program and
# its web-view helpers), RSS, PSS and the process count, in each state of a day in the tray;
# and how soon the page shows after the window is shown, and a confirmation's dialog while no
# page exists. Needs a display and a session bus (and a tray watcher for the tray itself):
#   xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bench/desktop_rss.sh build/release/app/tembrel-hand
# The release timer of the hidden window is the program's own 60 s, so this takes about 4 minutes.
# The tray click is timed from the click to the first screenshot of the painted page (each look
# takes a screenshot, so the times are upper bounds within one look's cost).
set -u
PROGRAM=$(realpath "${1:-build/release/app/tembrel-hand}")
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PY=/usr/bin/python3
HOME=$(mktemp -d)
export HOME XDG_CONFIG_HOME=$HOME/config XDG_DATA_HOME=$HOME/data XDG_CACHE_HOME=$HOME/cache
export TEMBREL_HAND_DIR=$HOME/agent NO_AT_BRIDGE=1
mkdir -p "$TEMBREL_HAND_DIR"

# The far side: the tests' fake server, logged in, asking for a command on "confirm".
mkfifo "$HOME/cmd"
"$PY" - "$ROOT/app/tests" "$HOME" <<'EOF' &
import os, sys, threading
sys.path.insert(0, sys.argv[1])
import fake_server
home = sys.argv[2]
base, server = fake_server.start()
with open(home + "/base.tmp", "w") as f:
    f.write(base)
os.rename(home + "/base.tmp", home + "/base")
while True:
    with open(home + "/cmd") as f:
        for line in f:
            if line.strip() == "confirm":
                threading.Thread(target=server.call, args=("run", {"command": "echo bench"}, 120), daemon=True).start()
            elif line.strip() == "quit":
                sys.exit(0)
EOF
SERVER_PID=$!
while [ ! -f "$HOME/base" ]; do sleep 0.1; done
BASE=$(cat "$HOME/base")
export TEMBREL_HAND_SERVER=$BASE
cat > "$TEMBREL_HAND_DIR/config.json" <<EOF
{"server":"$BASE","token":"tok-bench","device_id":"d-1","device_name":"Bench","account":"bench@example.com",
 "mode":"full","roots":[],"commands":"ask","paused":false,"sandbox":false,"autostart":false,
 "machine_id":"00000000-0000-4000-8000-000000000000"}
EOF

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc -l; }
tree_pids() {
  local todo=("$1") p c
  while [ ${#todo[@]} -gt 0 ]; do
    p=${todo[0]}; todo=("${todo[@]:1}")
    echo "$p"
    for c in $(pgrep -P "$p"); do todo+=("$c"); done
  done
}
report() {
  local rss=0 pss=0 n=0 own=0 p r s
  for p in $(tree_pids "$PID"); do
    r=$(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null)
    [ -n "$r" ] || continue
    s=$(awk '$1 == "Pss:" {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null)
    rss=$((rss + r)); pss=$((pss + ${s:-0})); n=$((n + 1))
    [ "$p" = "$PID" ] && own=$r
  done
  printf '%-40s RSS %6.1f MiB  PSS %6.1f MiB  processes %d  (the program alone: RSS %.1f MiB)\n' "$1:" \
    "$(echo "$rss/1024" | bc -l)" "$(echo "$pss/1024" | bc -l)" "$n" "$(echo "$own/1024" | bc -l)"
}
# The settings window (460x760, the program's class), when it is mapped.
window_id() {
  local id
  id=$(xwininfo -root -tree | awk '/"com.quillomere.tembrel-assistant"/ && /460x760/ {print $1; exit}')
  [ -n "$id" ] && xwininfo -id "$id" | grep -q 'IsViewable' && echo "$id"
}
# The page has painted: the window holds more than a background's few colours.
page_painted() { [ "$(import -window "$1" -format '%k' info: 2>/dev/null || echo 0)" -gt 40 ]; }
# The confirmation's overlay dims the header.
dialog_shown() {
  local mean
  mean=$(import -window "$1" -crop 60x30+200+8 +repage -format '%[fx:mean]' info: 2>/dev/null || echo 1)
  [ "$(echo "$mean < 0.75" | bc -l)" = 1 ]
}
wait_until() {  # wait_until LIMIT_S CHECK: seconds until CHECK holds for the window, or "never"
  local t0 limit=$1 id
  t0=$(now)
  while [ "$(echo "$(since "$t0") < $limit" | bc -l)" = 1 ]; do
    id=$(window_id)
    if [ -n "$id" ] && "$2" "$id"; then printf '%.2f s' "$(since "$t0")"; return; fi
  done
  echo "never (within $limit s)"
}
close_window() {  # as the window's close button: WM_DELETE_WINDOW
  "$PY" - "$1" <<'EOF'
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
d = x.XOpenDisplay(None)
ev = Event()
ev.xclient.type, ev.xclient.window, ev.xclient.format = 33, int(sys.argv[1], 0), 32
ev.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
ev.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(d, ev.xclient.window, 0, 0, ctypes.byref(ev))
x.XFlush(d)
EOF
}

"$PROGRAM" --hidden >/dev/null 2>&1 &
PID=$!
sleep 8
report "hidden from the start"

T0=$(now)
"$PROGRAM" >/dev/null 2>&1 &   # a second launch shows the window
echo "window shown: page visible after $(wait_until 10 page_painted)"
sleep 8
report "window shown"

# A left click on the tray icon, as a panel sends it.
tray_click() {
  local owner
  owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner com.quillomere.tembrel-assistant | sed "s/^('\(.*\)',)$/\1/")
  gdbus call --session --dest "$owner" --object-path /StatusNotifierItem \
    --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null
}

close_window "$(window_id)"
sleep 5
report "hidden 5 s"
tray_click
echo "tray click, page kept: page visible after $(wait_until 10 page_painted)"
sleep 2
close_window "$(window_id)"
sleep 65
report "hidden 65 s (page let go)"
tray_click
echo "tray click, page let go: page visible after $(wait_until 20 page_painted)"
sleep 5
close_window "$(window_id)"
sleep 65
report "hidden 65 s again"

echo confirm > "$HOME/cmd"
echo "confirmation without a page: dialog visible after $(wait_until 10 dialog_shown)"
sleep 5
report "window shown with the dialog"

kill -TERM "$PID"
wait "$PID" 2>/dev/null
echo quit > "$HOME/cmd"
wait "$SERVER_PID" 2>/dev/null
rm -rf "$HOME"
