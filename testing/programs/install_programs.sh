#!/usr/bin/env bash
# The install route as the README gives it: the `install` preset builds the
# three programs and what they need (no test, no benchmark, no stand-in), and
# `cmake --install --strip` puts them, stripped, and the two systemd units
# into DESTDIR=<stage> under the configured prefix, with no installed file
# naming a path of the source or build tree.
#   install_programs.sh <source folder> <stage folder>
set -euo pipefail
src=$(cd "$1" && pwd)
stage=$2
cd "$src"
build=$src/build/install

cmake --preset install >/dev/null
cmake --build --preset install -j "${JOBS:-$(nproc)}" >"$stage.build.log" 2>&1 || { cat "$stage.build.log"; exit 1; }

# The programs the configuration made: ELF executables and shared libraries.
built=$(find "$build" -type f -not -path '*/CMakeFiles/*' \( -perm -u+x -o -name '*.so*' \) -print |
  while read -r f; do [ "$(head -c4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] && basename "$f"; done | sort | tr '\n' ' ')
# qv_gui_embed is the build's own tool that packs the web front end into the desktop program.
if [ "$built" != "qorvane_client qorvane_client_gui qorvane_clientd qv_gui_embed " ]; then
  echo "the install preset built more or less than the three programs: $built"
  exit 1
fi

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --strip >/dev/null
installed=$(cd "$stage" && find . -type f | sort | tr '\n' ' ')
expected=".$prefix/bin/qorvane_client .$prefix/bin/qorvane_client_gui .$prefix/lib/systemd/system/qorvane-clientd.service .$prefix/lib/systemd/system/qorvane-early-boot-firewall.service .$prefix/sbin/qorvane_clientd "
if [ "$installed" != "$expected" ]; then
  printf 'installed:\n  %s\nexpected:\n  %s\n' "$installed" "$expected"
  exit 1
fi

status=0
for program in bin/qorvane_client bin/qorvane_client_gui sbin/qorvane_clientd; do
  sections=$(readelf -S --wide "$stage$prefix/$program")
  if [[ $sections == *" .symtab "* || $sections == *" .debug_"* ]]; then
    echo "not stripped: $prefix/$program"
    status=1
  fi
done
for unit in qorvane-clientd.service qorvane-early-boot-firewall.service; do
  text=$(<"$stage$prefix/lib/systemd/system/$unit")
  [[ $text == *$'\nExecStart='"$prefix/sbin/qorvane_clientd"* ]] || { echo "$unit does not start $prefix/sbin/qorvane_clientd"; status=1; }
done
# The source folder holds the build tree: no installed file may name either.
if named=$(grep -rlF "$src" "$stage"); then
  echo "installed files naming $src:"
  echo "$named"
  status=1
fi
((status == 0)) && echo "installed under $stage$prefix: $installed"
exit "$status"
