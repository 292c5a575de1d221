# The command-line client's walk, sourced by `scripts/demo` and its tunnel
# variant (scripts/lib/demo_tunnel): each command is printed as a person types
# it, then run. The demo sets `client_bin` (the program), `root` (the source
# folder) and `work` (its folder, once it exists).

# build_programs TARGET...: installs the Debian packages that are missing and
# builds the targets (the ci preset); sets `bin` to the build folder. With
# QV_DEMO_BUILD_DIR=<build folder> the programs built there are run as they
# are: no package check, no build.
build_programs() {
  if [ -n "${QV_DEMO_BUILD_DIR:-}" ]; then
    bin=$(cd "$QV_DEMO_BUILD_DIR" && pwd)
    return
  fi
  "$root/scripts/setup"
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j "${JOBS:-$(nproc)}" --target "$@"
  bin="$root/build/ci"
}

# Ctrl+C reaches the whole foreground process group: the step that runs then
# fails too, and its failure must not be taken for the demo's. An interrupt
# ends the demo with 130 (as a shell does), whatever was running.
interrupted() {
  trap '' INT TERM
  echo
  echo "demo: interrupted" >&2
  exit 130
}

# A step that fails because Ctrl+C reached it, or reached the daemon (which
# stops on it) a moment before the demo saw it, was interrupted, not failed.
fail() {
  if [ -n "${work:-}" ] && grep -qs "Received Ctrl+C" "$work/clientd.log"; then interrupted; fi
  echo "demo: $1" >&2
  exit 1
}

# step ARG...: `qorvane_client ARG...`.
step() {
  echo
  echo "\$ qorvane_client $*"
  local status=0
  "$client_bin" "$@" || status=$?
  ((status != 130)) || interrupted
  ((status == 0)) || fail "'qorvane_client $*' failed"
}

# sign_in USER PASSWORD: `qorvane_client account login --username USER` on a
# pseudo-terminal, the password typed at its prompt once the echo is off.
sign_in() {
  echo
  echo "\$ qorvane_client account login --username $1    # the password is typed at its prompt"
  # The password comes from a here-string: a pipe's writer would be a subshell,
  # which would take a Ctrl+C (and its trap) for itself. Python starts with
  # SIGINT ignored and puts its default action back at once (a Ctrl+C then
  # ends it without a traceback).
  env --ignore-signal=INT python3 "$root/scripts/lib/answer_password.py" "$client_bin" account login \
    --username "$1" <<<"$2" || fail "sign-in failed"
}
