# Sourced by the scripts that run tunnels in a mount namespace of their own
# (private propagation): wireguard-go and wg keep a tunnel's control socket in
# /var/run/wireguard (/run/wireguard), one folder for every network namespace.
#
# own_wireguard_folder NAME makes that folder an empty one of this mount
# namespace's own: a tmpfs named NAME on the machine's folder, or, where the
# machine has none, a /run of the namespace's own (a tmpfs holding each entry
# of the machine's /run bound back in its place, links made again, and the
# folder), so that nothing is made on the machine. What it mounts goes with
# the namespace.
own_wireguard_folder() {
  local name=$1 folder=/var/run/wireguard
  if [ -d "$folder" ]; then
    mount -n -t tmpfs -o mode=0755,size=1m "$name" "$folder"
    return
  fi
  local run machine entry base
  run=$(readlink -f /var/run)
  # The machine's /run stays reachable here while the tmpfs goes on it; only
  # this empty folder is made (under /tmp), and removed.
  machine=$(mktemp -d /tmp/qv-machine-run.XXXXXX)
  mount -n --rbind "$run" "$machine"
  mount -n -t tmpfs -o "mode=$(stat -c %a "$run"),nosuid,nodev" "$name" "$run"
  for entry in "$machine"/* "$machine"/.[!.]* "$machine"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    base=${entry##*/}
    if [ -L "$entry" ]; then
      ln -s "$(readlink "$entry")" "$run/$base"
    elif [ -d "$entry" ]; then
      mkdir -p "$run/$base"
      mount -n --rbind "$entry" "$run/$base"
    else
      [ -e "$run/$base" ] || : >"$run/$base"
      mount -n --bind "$entry" "$run/$base"
    fi
  done
  umount -n -l "$machine"
  rmdir "$machine"
  mkdir -m 0755 "$run/wireguard"
}
