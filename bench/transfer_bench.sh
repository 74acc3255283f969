#!/usr/bin/env bash
# Transfers beside the tools a user would otherwise reach for, in one run on loopback:
#   pull and push of 1 GiB (the agent over wss / its inbound road) against scp to a local sshd,
#   pull_tar of /usr/include against `tar c | gzip -1`, push_tar of that archive against
#   `gzip -dc | tar x`, the peak RSS; and how the session answers meanwhile: ping->pong while
#   the pull runs, while 32 "read" calls of 1 MiB windows are in flight and while a watched
#   command writes 1 GiB, and "info" and "read" calls per second with 32 in flight
#   (read_op_bench). Each figure is printed beside its anchor and goal, with the load average.
# Usage: bench/transfer_bench.sh [build dir with -DHAND_BENCH=ON (default build/bench)]
# Installs openssh-server when it is missing (for scp); runs sshd on a loopback port with a
# temporary host key and authorized key, and stops it at the end.
set -euo pipefail
BUILD=${1:-build/bench}
BENCH="$BUILD/bench/transfer_bench"
READ_BENCH="$BUILD/bench/read_op_bench"
for b in "$BENCH" "$READ_BENCH"; do
  [ -x "$b" ] || { echo "build $b first (cmake -DHAND_BENCH=ON)"; exit 1; }
done
SRC=/usr/include
W=$(mktemp -d /tmp/transfer_bench.XXXXXX)
SSHD_PID=""
cleanup() {
  [ -n "$SSHD_PID" ] && kill "$SSHD_PID" 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT

now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc -l; }
mbs() { echo "scale=1; $1 / 1000000 / $2" | bc -l; }

if ! [ -x /usr/sbin/sshd ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  install_ssh() { DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends openssh-server openssh-client >/dev/null; }
  install_ssh || { $SUDO apt-get update -q >/dev/null && install_ssh; }
fi

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== files"
head -c 1073741824 /dev/urandom > "$W/big"
SIZE=$(stat -c %s "$W/big")
cat "$W/big" > /dev/null

echo "== sshd on 127.0.0.1"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -f "$W/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$W/user_key"
cp "$W/user_key.pub" "$W/authorized_keys"
cat > "$W/sshd_config" <<CONF
Port $PORT
ListenAddress 127.0.0.1
HostKey $W/host_key
AuthorizedKeysFile $W/authorized_keys
PidFile $W/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
PermitRootLogin prohibit-password
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
mkdir -p /run/sshd
/usr/sbin/sshd -f "$W/sshd_config" -D -e 2>"$W/sshd.log" &
SSHD_PID=$!
sleep 1
SCP=(scp -q -P "$PORT" -i "$W/user_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes)

t0=$(now); "${SCP[@]}" "127.0.0.1:$W/big" "$W/scp_pulled"; t1=$(now)
SCP_PULL=$(secs "$t0" "$t1")
t0=$(now); "${SCP[@]}" "$W/big" "127.0.0.1:$W/scp_pushed"; t1=$(now)
SCP_PUSH=$(secs "$t0" "$t1")
rm -f "$W/scp_pulled" "$W/scp_pushed"

echo "== agent pull (wss) with pings"
"$BENCH" pull "$W/big" | tee "$W/pull.txt"
echo "== ping during 32 reads of 1 MiB windows (wss)"
"$BENCH" ping_reads | tee "$W/reads.txt"
echo "== ping during a watched command writing 1 GiB (wss)"
"$BENCH" ping_command | tee "$W/command.txt"
echo "== calls per second, 32 in flight"
"$READ_BENCH" | tee "$W/calls.txt"
echo "== agent push (inbound road)"
"$BENCH" push "$SIZE" "$W/pushed" | tee "$W/push.txt"
rm -f "$W/pushed"

echo "== pull_tar of $SRC"
t0=$(now); tar -C "$(dirname $SRC)" -cf - "$(basename $SRC)" 2>/dev/null | gzip -1 > /dev/null; t1=$(now)
TARGZ=$(secs "$t0" "$t1")
GZ_SIZE=$(tar -C "$(dirname $SRC)" -cf - "$(basename $SRC)" 2>/dev/null | gzip -1 | wc -c)
"$BENCH" pull_tar "$SRC" | tee "$W/pull_tar.txt"

echo "== push_tar of that archive"
tar -C "$(dirname $SRC)" -cf - "$(basename $SRC)" 2>/dev/null | gzip -1 > "$W/inc.tgz"
mkdir -p "$W/x1" "$W/x2"
t0=$(now); gzip -dc "$W/inc.tgz" | tar -x -C "$W/x1"; t1=$(now)
UNTAR=$(secs "$t0" "$t1")
rm -rf "$W/x1"; sync
"$BENCH" push_tar "$W/inc.tgz" "$W/x2" | tee "$W/push_tar.txt"
rm -rf "$W/x2"

val() { grep "^$2 " "$1" | awk '{print $2}'; }
PULL_S=$(val "$W/pull.txt" pull_seconds)
PUSH_S=$(val "$W/push.txt" push_seconds)
PT_S=$(val "$W/pull_tar.txt" pull_tar_seconds)
PT_B=$(val "$W/pull_tar.txt" pull_tar_gz_bytes)
UT_S=$(val "$W/push_tar.txt" push_tar_seconds)
echo
echo "== figures"
printf "pull 1 GiB:     agent %s MB/s, scp %s MB/s, ratio %.2f (goal >= 3)\n" "$(mbs $SIZE $PULL_S)" "$(mbs $SIZE $SCP_PULL)" "$(echo "$SCP_PULL / $PULL_S" | bc -l)"
printf "push 1 GiB:     agent %s MB/s, scp %s MB/s, ratio %.2f (goal >= 1.5)\n" "$(mbs $SIZE $PUSH_S)" "$(mbs $SIZE $SCP_PUSH)" "$(echo "$SCP_PUSH / $PUSH_S" | bc -l)"
printf "pull_tar:       agent %.3f s, tar|gzip -1 %.3f s, ratio %.2f (goal >= 2); size %s vs gzip -1 %s\n" "$PT_S" "$TARGZ" "$(echo "$TARGZ / $PT_S" | bc -l)" "$PT_B" "$GZ_SIZE"
printf "push_tar:       agent %.3f s, gzip -dc|tar x %.3f s, ratio %.2f (goal >= 2)\n" "$UT_S" "$UNTAR" "$(echo "$UNTAR / $UT_S" | bc -l)"
# The pong leaves behind everything queued before its ping, so no goal holds these: each
# follows the depth of the queue at the time (what bounds it is in brackets).
pings() { printf "ping->pong %-28s median %s ms, p99 %s ms, max %s ms over %s pings (%s)\n" "$2:" "$(val "$1" "$3_ping_median_ms")" "$(val "$1" "$3_ping_p99_ms")" "$(val "$1" "$3_ping_max_ms")" "$(val "$1" "$3_ping_count")" "$4"; }
pings "$W/pull.txt" "during the 1 GiB pull" pull "behind at most 256 queued frames of 256 KiB"
pings "$W/reads.txt" "during 32 reads of 1 MiB" reads "behind at most 32 queued replies"
pings "$W/command.txt" "during 1 GiB of command output" command "behind at most 256 queued output frames"
printf "calls/s, 32 in flight: \"info\" %s (goal >= 15000), \"read\" of 4 KiB %s (goal >= 10000); \"read\" of 1 MiB windows over wss %s\n" "$(val "$W/calls.txt" tunnel_info_calls_per_s)" "$(val "$W/calls.txt" tunnel_read_calls_per_s)" "$(val "$W/reads.txt" reads_calls_per_s)"
printf "peak RSS:       pull %s KiB (process incl. the fake server), push %s KiB\n" "$(val "$W/pull.txt" peak_rss_kib)" "$(val "$W/push.txt" peak_rss_kib)"
echo "load average:   at the start $LOAD_START, at the end $(cut -d' ' -f1-3 /proc/loadavg)"
