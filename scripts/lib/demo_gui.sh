# The desktop program's part of ./scripts/demo (sourced by it once the provider
# and the daemon run): qorvane_client_gui on the user's display, or, without
# one, on Xvfb, signed in, connected, shown in settings and disconnected
# through the window by keyboard and mouse, with a screenshot of each screen.
# Uses from the demo: $work, $gui_bin, $client_bin, $demo_user, $demo_password.

gui_pid=""
xvfb_pid=""
# A background job of a script ignores SIGINT: the program is ended with SIGTERM.
stop_gui() {
  local pid
  for pid in "$gui_pid" "$xvfb_pid"; do
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  gui_pid=""
  xvfb_pid=""
}

# Checks read a command's whole output first and match it afterwards: a `grep -q`
# at the end of a pipe exits at its first match, the writer then dies of SIGPIPE
# and, under pipefail, the pipe counts as failed although it matched.
daemon_says() {
  local out
  out=$("$client_bin" status 2>/dev/null) || true
  [[ $out == *"$1"* ]]
}

# Waits up to 60 s for a condition (a command), else fails the demo with $2.
wait_for() {
  for _ in $(seq 600); do
    eval "$1" && return 0
    kill -0 "$gui_pid" 2>/dev/null || { cat "$work/gui.log" >&2; echo "demo: qorvane_client_gui ended" >&2; exit 1; }
    sleep 0.1
  done
  echo "demo: $2" >&2
  exit 1
}

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo
  echo "Starting qorvane_client_gui on $DISPLAY: sign in as $demo_user / $demo_password."
  echo "Closing the window hides it; Quit in the tray menu ends the demo."
  "$gui_bin" 2>"$work/gui.log" &
  gui_pid=$!
  status=0
  wait "$gui_pid" || status=$?
  gui_pid=""
  ((status == 0)) || { echo "demo: qorvane_client_gui ended with status $status" >&2; exit 1; }
  return 0
fi

shots="$work/screens"
mkdir -p "$shots" "$work/xdg/cache" "$work/xdg/data" "$work/xdg/config" "$work/xdg/runtime"
chmod 700 "$work/xdg/runtime"
# The screenshots stay after the demo.
QV_DEMO_KEEP=1
exec 9>"$work/xvfb.display"
Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec 9>&-
for _ in $(seq 300); do [ -s "$work/xvfb.display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/xvfb.display")"
echo
echo "No display: running qorvane_client_gui on Xvfb $DISPLAY, driven by keyboard and mouse."

XDG_CACHE_HOME="$work/xdg/cache" XDG_DATA_HOME="$work/xdg/data" XDG_CONFIG_HOME="$work/xdg/config" \
  XDG_RUNTIME_DIR="$work/xdg/runtime" WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1 \
  "$gui_bin" 2>"$work/gui.log" &
gui_pid=$!
win=""
find_window() {
  win=$(xdotool search --onlyvisible --name "^Lantrel$" 2>/dev/null) || return 1
  win=${win%%$'\n'*}
  [ -n "$win" ]
}
wait_for find_window "the window did not appear"
xdotool windowfocus --sync "$win"

shot() {
  timeout 10 xwd -silent -id "$win" | convert xwd:- "$shots/$1.png"
  echo "  screen '$1': $shots/$1.png"
}
# The colour at a point of the window, as a person sees it; each screen is
# recognised by the colour of one of its controls before it is used.
rgb() { timeout 10 xwd -silent -id "$win" | convert xwd:- -format "%[pixel:p{$1,$2}]" info: 2>/dev/null; }
colour_at() {  # x y primary
  [[ $(rgb "$1" "$2") =~ srgb\(([0-9]+),([0-9]+),([0-9]+)\) ]] || return 1
  local r=${BASH_REMATCH[1]} g=${BASH_REMATCH[2]} b=${BASH_REMATCH[3]}
  case "$3" in
    primary) ((b > r && r > g && b - g > 40)) ;;
  esac
}
# The settings screen: its red "Sign Out" somewhere in the lower part of the window.
sign_out_shown() {
  local pixels red='srgb\((1[89][0-9]|2[0-9][0-9]),[0-8]?[0-9],[0-8]?[0-9]\)'
  pixels=$(timeout 10 xwd -silent -id "$win" | convert xwd:- -crop 1x320+60+380 +repage txt:- 2>/dev/null) || return 1
  [[ $pixels =~ $red ]]
}
click() { xdotool mousemove --window "$win" "$1" "$2" click 1; }
# Where the screens of the 400 x 700 window have their controls.
username_y=347 sign_in_y=496 quick_connect_y=237

wait_for "colour_at 60 $sign_in_y primary" "the sign-in screen did not show"
shot 1-sign-in
# From the user name to the password with Tab, not a click: the page takes keys later than
# clicks, so on a busy machine the user name's last keys would follow a click into the password.
click 200 $username_y
xdotool type --delay 30 "$demo_user"
xdotool key Tab
xdotool type --delay 30 "$demo_password"
xdotool key Return
wait_for '! daemon_says "Not logged in"' "the sign-in through the window did not reach the daemon"
echo "  signed in through the window (the daemon reports the account)"
wait_for "colour_at 60 $quick_connect_y primary" "the main screen did not show"
shot 2-dashboard

click 200 $quick_connect_y  # Quick Connect
wait_for 'daemon_says Connected' "the connection made through the window did not reach the daemon"
echo "  connected through the window (the daemon reports Connected)"
wait_for "! colour_at 60 $quick_connect_y primary" "the main screen did not show the connection"
shot 3-connected

click 369 29  # the gear: Settings
wait_for sign_out_shown "the settings did not show"
shot 4-settings
click 30 29  # Back
wait_for '! sign_out_shown' "the main screen did not come back"

click 200 24  # the header, where no control is: Tab starts from the top
xdotool key --delay 80 Tab Tab Return  # Settings, then Disconnect
wait_for '! daemon_says Connected' "the disconnect made through the window did not reach the daemon"
echo "  disconnected through the window"
wait_for "colour_at 60 $quick_connect_y primary" "the main screen did not show the disconnection"
shot 5-disconnected
stop_gui
echo "Screenshots of each screen: $shots"
