#!/bin/sh
# Runs a desktop test (the command given) with its home, cache,
# configuration, data and runtime folders in a temporary folder of its own
# (each 0700), removed when the test ends: what the libraries under it keep
# there (the settings' cache, the accessibility bus, WebKit's and the fonts'
# caches) is never written into the home folder of the user running the tests.
#   own_home.sh <command> [<argument>...]
home=$(mktemp -d "${TMPDIR:-/tmp}/qv-gui-home.XXXXXX") || exit 1
for folder in cache config data runtime; do
  mkdir -m 0700 "$home/$folder" || { rm -rf "$home"; exit 1; }
done
HOME=$home XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data \
  XDG_RUNTIME_DIR=$home/runtime "$@"
status=$?
rm -rf "$home"
exit $status
