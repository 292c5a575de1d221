#!/bin/bash
# Link launcher of the lean programs (qv_lean_link in QvLeanLink.cmake):
#   link.sh <dynamic|static> <names> <link command...>
# Runs the link command without the shared libraries named in <names>
# (colon-separated, "fmt" for libfmt.so.*), whose static archives are on the
# command line too; the archives form one group, so their order does not
# matter; with "static" the whole program is linked statically.
set -euo pipefail
mode=$1
drop=$2
shift 2
args=()
first=-1
last=-1
for a in "$@"; do
  base=${a##*/}
  if [[ $base == lib*.so || $base == lib*.so.* ]]; then
    name=${base#lib}
    name=${name%%.so*}
    [[ ":$drop:" == *":$name:"* ]] && continue
  fi
  if [[ $a == *.a ]]; then
    ((first < 0)) && first=${#args[@]}
    last=${#args[@]}
  fi
  args+=("$a")
done
if ((first >= 0)); then
  args=("${args[@]:0:first}" -Wl,--start-group "${args[@]:first:last-first+1}" -Wl,--end-group "${args[@]:last+1}")
fi
[[ $mode == static ]] && args+=(-static)
exec "${args[@]}"
