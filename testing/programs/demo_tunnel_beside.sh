#!/usr/bin/env bash
# `./scripts/demo tunnel` on a machine whose own tunnel is up: another process
# serves /run/wireguard/qorvane0.sock, as the wireguard-go of an installed,
# connected daemon does. The demo passes all the same, and afterwards that
# socket is still there and still served, and the folder holds nothing else.
# The machine's own /run/wireguard is never touched: the test runs in a mount
# namespace of its own, where /run/wireguard is an empty folder of its own in
# which the other process serves. Prints "skipped: <reason>" where the demo
# cannot run (it needs root, network namespaces, nftables and wireguard-go).
#   demo_tunnel_beside.sh <source folder> <build folder>
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
[ "$(id -u)" = 0 ] || { echo "skipped: needs root (namespaces, nftables, wireguard-go)"; exit 0; }
for tool in ip nft wg wireguard-go unshare mount python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 0; }
done
# The same process again, in a mount namespace of its own (exec keeps the process id).
if [ "${QV_TEST_OWN_MOUNTS:-}" != "$$" ]; then
  unshare --mount true 2>/dev/null || { echo "skipped: cannot make a mount namespace"; exit 0; }
  exec env QV_TEST_OWN_MOUNTS=$$ unshare --mount --propagation private bash "$0" "$@"
fi
unset QV_TEST_OWN_MOUNTS

source "$src/scripts/lib/own_run.sh"
wg_run=/var/run/wireguard
sock=$wg_run/qorvane0.sock
work=$(mktemp -d /tmp/qv-demo-tunnel-beside.XXXXXX)
mounted_wg_run="" holder=""
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; fi
  if [ -n "$mounted_wg_run" ]; then umount "$wg_run" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
own_wireguard_folder qv-test-wireguard
mounted_wg_run=1

# The other process: serves the socket, accepting every connection.
python3 - "$sock" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(16)
while True:
    s.accept()[0].close()
PY
holder=$!
for _ in $(seq 300); do [ -S "$sock" ] && break; sleep 0.1; done
[ -S "$sock" ] || { echo "the other process did not serve $sock"; exit 1; }
served() { python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$sock" 2>/dev/null; }
inode=$(stat -c %i "$sock")

status=0
started=$SECONDS
QV_DEMO_BUILD_DIR=$build "$src/scripts/demo" tunnel >"$work/demo.out" 2>&1 || status=$?
took=$((SECONDS - started))

faults=()
((status == 0)) || faults+=("the demo ended with status $status")
grep -q "^Demo finished" "$work/demo.out" || faults+=('no "Demo finished."')
if [ ! -S "$sock" ] || [ "$(stat -c %i "$sock")" != "$inode" ]; then
  faults+=("$sock is gone or replaced")
elif ! kill -0 "$holder" 2>/dev/null || ! served; then
  faults+=("$sock is no longer served")
fi
left=$(cd "$wg_run" && ls -A | grep -vx qorvane0.sock || true)
[ -z "$left" ] || faults+=("the demo left in $wg_run: $left")

if ((${#faults[@]})); then
  printf '%s\n' "${faults[@]}"
  echo "--- the demo's output:"
  sed 's/\x1b\[[0-9;]*m//g' "$work/demo.out"
  exit 1
fi
echo "the tunnel demo passed in $took s beside another process's $sock, which is still served"
