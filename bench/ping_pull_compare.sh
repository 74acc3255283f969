#!/usr/bin/env bash
# Ping->pong during a 1 GiB pull over wss, two builds of transfer_bench side by side in one run
# (runs interleaved, so that both meet the same load): each line is one run of one build.
# Usage: bench/ping_pull_compare.sh BEFORE_BINARY AFTER_BINARY [RUNS (default 3)]
set -euo pipefail
BEFORE=$1
AFTER=$2
RUNS=${3:-3}
W=$(mktemp -d /tmp/ping_pull_compare.XXXXXX)
trap 'rm -rf "$W"' EXIT
head -c 1073741824 /dev/urandom > "$W/big"
cat "$W/big" > /dev/null
val() { grep "^$2 " "$1" | awk '{print $2}'; }
for r in $(seq "$RUNS"); do
  for which in before after; do
    bin=$BEFORE; [ "$which" = after ] && bin=$AFTER
    "$bin" pull "$W/big" > "$W/out.txt"
    printf "run %s %-6s pull %6s MB/s  ping->pong median %7s ms  p99 %7s ms  max %7s ms  (%s pings)  load %s\n" \
      "$r" "$which" "$(val "$W/out.txt" pull_mb_s)" "$(val "$W/out.txt" pull_ping_median_ms)" \
      "$(val "$W/out.txt" pull_ping_p99_ms)" "$(val "$W/out.txt" pull_ping_max_ms)" \
      "$(val "$W/out.txt" pull_ping_count)" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
