#!/bin/bash
# Memory the desktop program gives back after a busy stretch, hidden in the tray: the
# resident set of the program idle before a few minutes of load through the tests' fake
# server (commands printing up to 20 MB, terminals, reads of
# 200 KB windows of files up to 50 MiB, a dropped tunnel every few rounds), its peak, and after
# 60 s idle, with the goal (after <= 2 x before + 16 MiB). Needs a display and a session bus:
#   xvfb-run -a dbus-run-session -- bench/desktop_heap.sh build/release/app/tembrel-hand [LOAD_S]
set -u
PROGRAM=$(realpath "${1:-build/release/app/tembrel-hand}")
LOAD_S=${2:-180}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
HOME=$(mktemp -d)
export HOME XDG_CONFIG_HOME=$HOME/config XDG_DATA_HOME=$HOME/data XDG_CACHE_HOME=$HOME/cache
export TEMBREL_HAND_DIR=$HOME/agent NO_AT_BRIDGE=1
mkdir -p "$TEMBREL_HAND_DIR" "$HOME/files"

/usr/bin/python3 - "$ROOT/app/tests" "$HOME" "$PROGRAM" "$LOAD_S" <<'PYEOF'
import json, os, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import fake_server
home, program, load_s = sys.argv[2], sys.argv[3], int(sys.argv[4])
base, server = fake_server.start()
os.environ["TEMBREL_HAND_SERVER"] = base
with open(os.environ["TEMBREL_HAND_DIR"] + "/config.json", "w") as f:
    json.dump({"server": base, "token": "tok-bench", "device_id": "d-1", "device_name": "Bench",
               "account": "bench@example.com", "mode": "full", "roots": [], "commands": "auto",
               "paused": False, "sandbox": False, "autostart": False,
               "machine_id": "00000000-0000-4000-8000-000000000000"}, f)

def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024.0
    return -1.0

def online(timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        if server.sockets and server.hello.is_set():
            return True
        time.sleep(0.1)
    return False

proc = subprocess.Popen([program, "--hidden"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
if not online():
    sys.exit("the program did not come online")
time.sleep(8)
before = status(proc.pid, "VmRSS:")
lines = "yes 'build output line: compiling module, linking, 0123456789 abcdefghij' | head -c "
sizes = [1, 8, 50, 3, 20]
failures = 0
rounds = 0
end = time.time() + load_s
while time.time() < end:
    # The fake server reads single-frame messages only: foreground results stay below 256 KiB.
    calls = [("run", {"command": lines + "150000", "timeout": 0}),
             ("run", {"command": lines + "3000000", "background": True, "timeout": 0}),
             ("run", {"command": lines + "20000000", "background": True, "timeout": 0})]
    for op, args in calls:
        r = server.call(op, args, 120)
        failures += not (r and r.get("ok"))
    r = server.call("term_open", {"cols": 120, "rows": 40}, 30)
    if r and r.get("ok"):
        sid = r["data"]["sid"]
        server.call("term_read", {"sid": sid, "wait": 0.5}, 30)
        server.call("term_close", {"sid": sid}, 30)
    else:
        failures += 1
    mib = sizes[rounds % 5]
    path = home + "/files/f-%d.txt" % mib
    if not os.path.exists(path):
        with open(path, "w") as f:
            f.write(("text of a file, 中文 and ASCII\n" * 40000)[: mib << 20])
    for offset in range(0, mib << 20, 4 << 20):
        r = server.call("read", {"path": path, "offset": offset, "limit": 200000}, 60)
        failures += not (r and r.get("ok"))
    with server.lock:
        server.received.clear()
    rounds += 1
    if rounds % 3 == 0:
        server.hello.clear()
        server.drop_tunnels()
        if not online(60):
            sys.exit("no reconnect")
peak = status(proc.pid, "VmHWM:")
time.sleep(60)
after = status(proc.pid, "VmRSS:")
print("desktop program, %d rounds in %d s, %d failures" % (rounds, load_s, failures))
print("RSS idle before %.1f MiB, peak %.1f MiB, after 60 s idle %.1f MiB (goal <= %.1f MiB)"
      % (before, peak, after, 2 * before + 16))
proc.terminate()
proc.wait()
PYEOF
rm -rf "$HOME"
