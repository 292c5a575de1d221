#!/usr/bin/env bash
# The installed daemon started by hand, with no backend setting, in a network
# namespace of its own with the kill switch on (its default): it enforces on
# this machine, so its nftables table is in force once it is ready; SIGTERM
# (a service stop) ends it with status 0 and the table stays, as the kill
# switch keeps blocking while the daemon is down. Prints "skipped: <reason>"
# where namespaces cannot be made.
#   installed_daemon.sh <installed qorvane_clientd>
set -euo pipefail
daemon=$1
[ "$(id -u)" = 0 ] || { echo "skipped: needs root (network namespaces, nftables)"; exit 0; }
for tool in ip nft mount; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 0; }
done
[ -x "$daemon" ] || { echo "no installed daemon at $daemon"; exit 1; }

ns="qvinst$$"
work=$(mktemp -d /tmp/qv-installed-daemon.XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if ! ip netns add "$ns" 2>"$work/netns.err"; then
  echo "skipped: cannot make a network namespace: $(<"$work/netns.err")"
  exit 0
fi
ip -n "$ns" link set lo up
mkdir -p "$work/programdata" "$work/pipe" "$work/platform" "$work/home" "$work/upper" "$work/work"
cat >"$work/clientd.toml" <<TOML
server_verification_ca_path = "$work/ca.pem"

[gateway]
address = "https://127.0.0.1:9"
TOML

# Nothing of the test's environment names a backend; /etc under an overlay of
# the run's own, as the daemon keeps the resolver file there.
env -u QORVANE_PLATFORM_BACKEND PROGRAMDATA="$work/programdata" QORVANE_PIPE_DIR="$work/pipe" \
  QORVANE_PLATFORM_DIR="$work/platform" HOME="$work/home" \
  ip netns exec "$ns" sh -c 'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$0/upper,workdir=$0/work" /etc && exec "$@"' \
  "$work" "$daemon" --skip-system-config --config "$work/clientd.toml" 2>"$work/clientd.log" &
pid=$!

log() { sed 's/\x1b\[[0-9;]*m//g' "$work/clientd.log"; }
ready=""
for _ in $(seq 600); do
  if log | grep -q "Daemon ready"; then ready=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$ready" ] || { echo "the daemon did not get ready:"; log; exit 1; }

status=0
log | grep -q "Platform backend: linux" || { echo "the daemon does not run on the Linux backend"; status=1; }
table=$(ip netns exec "$ns" nft list table inet qorvane 2>&1) || { echo "no kill-switch table in force: $table"; status=1; }
[[ $table == *reject* ]] || { echo "the table blocks nothing:"; echo "$table"; status=1; }

kill -TERM "$pid"
exited=""
for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || { exited=1; break; }
  sleep 0.1
done
[ -n "$exited" ] || { echo "the daemon did not stop within 30 s of SIGTERM"; log; exit 1; }
code=0
wait "$pid" || code=$?
pid=""
((code == 0)) || { echo "the daemon ended with status $code after SIGTERM"; status=1; }
log | grep -q "Daemon stopped" || { echo "no \"Daemon stopped\" after SIGTERM"; status=1; }
ip netns exec "$ns" nft list table inet qorvane >/dev/null 2>&1 || { echo "the table went with the daemon"; status=1; }
((status == 0)) || log
((status == 0)) && echo "the installed daemon enforced the kill switch and stopped on SIGTERM"
exit "$status"
