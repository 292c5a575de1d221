# The desktop program's part of ./scripts/demo (sourced by it once the provider
# and the daemon run): qorvane_client_gui on the user's display, or, without
# one, on Xvfb, signed in, connected, shown in settings and disconnected
# through the window by keyboard and mouse, with a screenshot of each screen.
# Uses from the demo: $work, $gui_bin, $client_bin, $demo_user, $demo_password.

gui_pid=""
xvfb_pid=""
stop_gui() {
  stop "$gui_pid" qorvane_client_gui
  [ -z "$xvfb_pid" ] || { kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; }
}

daemon_says() { "$client_bin" status 2>/dev/null | grep -q "$1"; }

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
  wait "$gui_pid" || { echo "demo: qorvane_client_gui ended with status $?" >&2; exit 1; }
  gui_pid=""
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
wait_for 'win=$(xdotool search --onlyvisible --name "^Lantrel$" 2>/dev/null | head -n1); [ -n "$win" ]' \
  "the window did not appear"
xdotool windowfocus --sync "$win"

shot() {
  sleep 1.5  # the page settles after each step
  timeout 10 xwd -silent -id "$win" | convert xwd:- "$shots/$1.png"
  echo "  screen '$1': $shots/$1.png"
}
# A click on the header's title (or the empty sign-in screen) leaves no control
# focused; Tab then starts from the first control of the screen.
focus_top() { xdotool mousemove --window "$win" 200 24 click 1; }
keys() { xdotool key --delay 80 "$@"; }

shot 1-sign-in
focus_top
keys Tab
xdotool type --delay 30 "$demo_user"
keys Tab
xdotool type --delay 30 "$demo_password"
keys Return
wait_for '! daemon_says "Not logged in"' "the sign-in through the window did not reach the daemon"
echo "  signed in through the window (the daemon reports the account)"
shot 2-dashboard

focus_top
keys Tab Tab Return  # Settings, then Quick Connect
wait_for 'daemon_says Connected' "the connection made through the window did not reach the daemon"
echo "  connected through the window (the daemon reports Connected)"
shot 3-connected

focus_top
keys Tab Return  # Settings
shot 4-settings
focus_top
keys Tab Return  # Back

focus_top
keys Tab Tab Return  # Settings, then Disconnect
wait_for '! daemon_says Connected' "the disconnect made through the window did not reach the daemon"
echo "  disconnected through the window"
shot 5-disconnected
stop_gui
gui_pid=""
echo "Screenshots of each screen: $shots"
