#!/bin/bash
# Floods a daemon's pipe by hand and times root's `qorvane_client status`
# beside it. As root, on a daemon of its own in a temporary folder; every
# process it starts is bounded in time and ended at the end.
#
#   bench/pipe_flood.sh <build dir> many      # uid 65534 holds 401,800 idle socket pairs
#                                             # (41 processes; in the daemon's own network
#                                             # namespace) and runs a connect-and-close loop;
#                                             # root: 8 calls
#   bench/pipe_flood.sh <build dir> mixed     # uids 63000-63002 each run a connect-and-close
#                                             # and a connect-and-hold loop, four busy loops
#                                             # beside; root: 16 calls
#   bench/pipe_flood.sh <build dir> crowded   # mixed, with the daemon on processor 0 and the
#                                             # busy loops there too, at nice -5
#
# Then uid 1000 calls once during the flood and once after it.
set -u
B=$(realpath "$1"); MODE=$2
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }
T=$(mktemp -d /tmp/qv-pipe-flood.XXXXXX); chmod 711 "$T"
export QORVANE_PIPE_DIR=$T/pipe QORVANE_PLATFORM_DIR=$T/platform PROGRAMDATA=$T/programdata APPDATA=$T/appdata
printf 'server_verification_ca_path = "/nonexistent/ca.pem"\n[gateway]\naddress = "https://127.0.0.1:9"\n' > "$T/clientd.toml"
PIDS=(); DPID=
finish() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  [ -n "$DPID" ] && kill -TERM "$DPID" 2>/dev/null
  wait 2>/dev/null; rm -rf "$T"
}
trap finish EXIT

# The loops: connect and close (or hold up to 2,000 connections), as a given user, for N seconds.
cat > "$T/flood.c" <<'C'
#include <sys/socket.h>
#include <sys/un.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  int hold = strcmp(argv[1], "hold") == 0;
  if (setgid(atoi(argv[3])) || setuid(atoi(argv[3]))) return 3;
  time_t end = time(0) + atoi(argv[4]);
  struct sockaddr_un a = {0};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, argv[2], sizeof a.sun_path - 1);
  static int held[2000];
  int n = 0;
  while (time(0) < end) {
    for (int i = 0; i < 256; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      int ok = connect(fd, (struct sockaddr*)&a, sizeof a) == 0;
      if (hold && ok) {
        held[n++] = fd;
        if (n == 2000) while (n) close(held[--n]);
      } else {
        close(fd);
      }
    }
  }
  return 0;
}
C
gcc -O2 -o "$T/flood" "$T/flood.c" || exit 1
hoard='import os,socket,sys,time
os.setgid(65534); os.setuid(65534)
pairs=[socket.socketpair() for _ in range(int(sys.argv[1]))]
print(len(pairs), flush=True); time.sleep(float(sys.argv[2]))'
busy='import sys,time
end=time.time()+float(sys.argv[1])
while time.time()<end: pass'

daemon=("$B/app/client/daemon/qorvane_clientd" -c "$T/clientd.toml")
case $MODE in
  many) daemon=(unshare --net "${daemon[@]}") ;;
  crowded) daemon=(taskset -c 0 "${daemon[@]}") ;;
esac
QORVANE_LOG=warn timeout 300 "${daemon[@]}" 2>"$T/daemon.log" & DPID=$!
SOCK=$T/pipe/qorvane/clientd
for _ in $(seq 100); do [ -S "$SOCK" ] && break; sleep 0.1; done
sleep 0.5
DP=$(pgrep -n -f "qorvane_clientd -c $T/clientd.toml")

if [ "$MODE" = many ]; then
  for i in $(seq 41); do
    timeout 200 nsenter --net=/proc/$DP/ns/net python3 -c "$hoard" 9800 150 > "$T/hoard.$i" & PIDS+=($!)
  done
  for _ in $(seq 600); do [ "$(cat "$T"/hoard.* 2>/dev/null | wc -l)" -ge 41 ] && break; sleep 0.2; done
  echo "idle socket pairs held: $(cat "$T"/hoard.* | awk '{s += $1} END {print s}')"
  timeout 100 "$T/flood" close "$SOCK" 65534 90 & PIDS+=($!)
  N=8
else
  for u in 63000 63001 63002; do
    timeout 100 "$T/flood" close "$SOCK" $u 90 & PIDS+=($!)
    timeout 100 "$T/flood" hold "$SOCK" $u 90 & PIDS+=($!)
  done
  for _ in 1 2 3 4; do
    if [ "$MODE" = crowded ]; then
      timeout 100 nice -n -5 taskset -c 0 python3 -c "$busy" 90 & PIDS+=($!)
    else
      timeout 100 python3 -c "$busy" 90 & PIDS+=($!)
    fi
  done
  N=16
fi
sleep 2

ok=0; slowest=0
for _ in $(seq $N); do
  s=$(date +%s%N)
  "$B/app/client/cli/qorvane_client" --skip-system-config status > /dev/null 2>&1 && ok=$((ok + 1))
  e=$(( ($(date +%s%N) - s) / 1000000 )); [ $e -gt $slowest ] && slowest=$e
done
echo "root: $ok of $N answered, slowest $slowest ms"
as_user() {
  local s rc; s=$(date +%s%N)
  setpriv --reuid 1000 --regid 1000 --clear-groups env QORVANE_PIPE_DIR="$QORVANE_PIPE_DIR" APPDATA="$T/appdata1000" \
    "$B/app/client/cli/qorvane_client" --skip-system-config status > /dev/null 2>&1; rc=$?
  echo "uid 1000 $1: exit $rc after $(( ($(date +%s%N) - s) / 1000000 )) ms"
}
as_user "during the flood"
for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done; wait "${PIDS[@]}" 2>/dev/null; PIDS=()
sleep 1
as_user "after the flood"
echo "full-queue lines: $(grep -c 'queue of local connections is full' "$T/daemon.log")"
kill -INT "$DP"; wait "$DPID"; echo "daemon exit status $?"; DPID=
