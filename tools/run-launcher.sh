#!/usr/bin/env bash
# Runs the launcher on this machine. Sets up a Debian 12 machine, builds, publishes a small demo
# game (its bin/qv.dll is the demo engine library, beside the crash handler
# bin/crashpad_handler.exe) to a local HTTPS file server, starts the local
# update, authentication and logging services with an answer that offers it to signed-in players,
# and starts orvix.exe with a home of its own below RUN_DIR, its data, configuration and cache
# folders there too, so the user's own data is not touched. The launcher opens on its login
# screen: the test accounts are printed, and one-time passwords appear in RUN_DIR/services.txt.
# On the user's display when there is one; otherwise under Xvfb, with a screenshot a few seconds
# after the window appears, after which the launcher is stopped. The services stop when the
# launcher ends.
#   BUILD_DIR         the build folder (build)
#   RUN_DIR           the work folder (/tmp/orvix-run), emptied first
#   VARIANTS          build variants offered, 1 or 2 (2). With one the launcher installs the game
#                     and starts it by itself once signed in; with two it waits for the choice.
#   SCREENSHOT_DELAY  seconds from the window's appearance to the screenshot (5)
#   JOBS              parallel build jobs (all processors)
#   UNINSTALL         1: instead, uninstall what the last run in RUN_DIR installed, by the
#                     command the launcher registered ("<root>/bin/orvix.exe" -uninstall), in
#                     that run's home; its window shows the result.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
# Beyond the test set: the UI engine's libraries and font, a virtual display, window tools and
# screenshots.
run_packages=(libwebkit2gtk-4.1-dev fonts-roboto-unhinted xvfb x11-utils xdotool imagemagick)
missing=()
for p in "${run_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}"
fi

build=${BUILD_DIR:-build}
run=${RUN_DIR:-/tmp/orvix-run}
variants=${VARIANTS:-2}
delay=${SCREENSHOT_DELAY:-5}
uninstall=${UNINSTALL:-0}
case "$variants" in 1 | 2) ;; *) echo "run-launcher: VARIANTS must be 1 or 2" >&2; exit 2 ;; esac

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel "${JOBS:-$(nproc)}" --target orvix.exe orvix_demo_engine \
  crashpad_handler.exe orvix-publish orvix-services orvix-file-server
build=$(realpath "$build")

if [ "$uninstall" = 1 ]; then
  if [ ! -x "$run/home/.local/share/Orvix/bin/orvix.exe" ]; then
    echo "run-launcher: nothing installed in $run/home to uninstall" >&2
    exit 1
  fi
else
  rm -rf "$run"
  mkdir -p "$run/home/Desktop" "$run/tmp" "$run/published"
fi
run=$(realpath "$run")

background=()
# The launcher's processes of this run: the first one restarts into its installed copy.
launcher_pids() {
  local pid
  for pid in $(pgrep -x orvix.exe || true); do
    if { tr '\0' '\n' < "/proc/$pid/environ"; } 2>/dev/null | grep -qxF "HOME=$run/home"; then
      echo "$pid"
    fi
  done
}
cleanup() {
  local pids
  pids=$(launcher_pids)
  if [ -n "$pids" ]; then kill $pids 2>/dev/null || true; fi
  for pid in "${background[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until FILE holds a line matching PATTERN while the process PID (named NAME) runs.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 name=$4
  for _ in $(seq 1 300); do
    if grep -q "$pattern" "$file" 2>/dev/null; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run-launcher: $name ended:" >&2
      cat "$file" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "run-launcher: $name did not start" >&2
  return 1
}

# The run's data, configuration, state and cache folders, the defaults below its home, named
# outright: without XDG_CACHE_HOME the graphics driver (Mesa) puts its shader cache below the
# account's home from the password database, whatever HOME says. Set before the display starts.
run_folders() {
  export XDG_DATA_HOME="$run/home/.local/share" XDG_CONFIG_HOME="$run/home/.config" \
    XDG_STATE_HOME="$run/home/.local/state" XDG_CACHE_HOME="$run/home/.cache"
  unset ORVIX_UI_HEADLESS XDG_DOCUMENTS_DIR MESA_SHADER_CACHE_DIR MESA_GLSL_CACHE_DIR
}

# The links the launcher makes and its uninstall entry (a key of the registry store below the
# run's ~/.config).
show_installation() {
  local links entry
  links=$(find "$run/home/.local/share/applications/Orvix" "$run/home/Desktop" -name '*.desktop' \
    2>/dev/null | sort || true)
  if [ -n "$links" ]; then
    echo "run-launcher: links:"
    echo "$links" | sed 's/^/  /'
  else
    echo "run-launcher: no links (the launcher makes them once it is installed)"
  fi
  entry=$(find "$run/home/.config/orvix-platform/registry" -type d -name 'Vantorix*Kyvern' \
    2>/dev/null | head -n 1 || true)
  if [ -n "$entry" ]; then
    echo "run-launcher: uninstall entry $entry"
  else
    echo "run-launcher: no uninstall entry (written once the game is installed and the installed"
    echo "  launcher starts again)"
  fi
  if [ -e "$run/home/.local/share/Orvix/bin/orvix.exe" ]; then
    echo "run-launcher: to uninstall: RUN_DIR=$run UNINSTALL=1 bash tools/run-launcher.sh"
  fi
}

if [ "$uninstall" = 1 ]; then
  eval "$(grep '^export ORVIX_ROOT' "$run/services.txt" 2>/dev/null || true)"
  run_folders
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3> "$run/xvfb-display.txt" \
      > "$run/xvfb.txt" 2>&1 &
    background+=($!)
    wait_for_line "$run/xvfb-display.txt" "[0-9]" $! "Xvfb"
    export DISPLAY=":$(cat "$run/xvfb-display.txt")"
    xvfb=1
  else
    xvfb=0
    if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
      export XAUTHORITY="$HOME/.Xauthority"
    fi
  fi
  export HOME="$run/home" TMPDIR="$run/tmp"
  echo "run-launcher: uninstalling with \"$run/home/.local/share/Orvix/bin/orvix.exe\" -uninstall"
  "$run/home/.local/share/Orvix/bin/orvix.exe" -uninstall > "$run/uninstall.txt" 2>&1 &
  if [ "$xvfb" = 1 ]; then
    for _ in $(seq 1 300); do
      if grep -q "Changing Status from 17 to 1[89]\." "$run/uninstall.txt" 2>/dev/null; then
        break
      fi
      sleep 0.1
    done
    sleep 2
    import -window root "$run/uninstall.png"
    echo "run-launcher: screenshot $run/uninstall.png"
    pids=$(launcher_pids)
    if [ -n "$pids" ]; then kill $pids 2>/dev/null || true; fi
    pkill -f "^$run/tmp/orvix_setup.exe" 2>/dev/null || true
  fi
  while [ -n "$(launcher_pids)" ] || pgrep -f "^$run/tmp/orvix_setup.exe" > /dev/null; do
    sleep 1
  done
  if [ -e "$run/home/.local/share/Orvix" ]; then
    echo "run-launcher: the installation is still there (see $run/uninstall.txt)"
  else
    echo "run-launcher: uninstalled (the copy that did it: $run/tmp/orvix_setup.exe)"
  fi
  show_installation
  exit 0
fi

# The file server first: its base url goes into the publication.
"$build/tests/services/orvix-file-server" --root "$run/published" \
  --certificates "$run/file-server-ca" > "$run/file-server.txt" 2>&1 &
background+=($!)
wait_for_line "$run/file-server.txt" "ORVIX_ROOT_CERTIFICATE" $! "the file server"
base=$(sed -n 's/^# file server: \([^ ]*\) serving.*/\1/p' "$run/file-server.txt")

publish="$build/tools/orvix-publish"
"$publish" make-tree "$run/game" --files 24 --archives 2 --entries 16 --seed 7 --size 65536
cp "$build/engine/qv.dll" "$run/game/bin/qv.dll"
cp "$build/crashpad_handler.exe" "$run/game/bin/crashpad_handler.exe"
convert -size 64x64 xc:'#1cd991' "$run/game/vantorix/game.ico"
"$publish" publish "$run/game" "$run/published" "$base" > "$run/publish.txt"
manifest_hash=$(sed -n 's/^manifest hash: //p' "$run/publish.txt")
installation_hash=$(sed -n 's/^installation hash: //p' "$run/publish.txt")
launcher_hash=$("$publish" hash "$build/orvix.exe" | cut -d' ' -f1)

variant() {  # name version stable
  cat <<EOF
build_variants {
  name: "Vantorix"
  version: "$1"
  manifest_url: "$base/manifest.zst"
  manifest_hash: 0x$manifest_hash
  installation_hash: 0x$installation_hash
  stable: $2
}
EOF
}
{
  variant 1.0.0 true
  if [ "$variants" = 2 ]; then variant 1.1.0-beta.1 false; fi
  echo "launcher_url: \"$base/launcher/orvix.exe.zst\""
  echo "launcher_hash: 0x$launcher_hash"
} > "$run/update.txtpb"

"$build/tests/services/orvix-services" --config "$run/update.txtpb" \
  --certificates "$run/services-ca" > "$run/services.txt" 2>&1 &
background+=($!)
wait_for_line "$run/services.txt" "ORVIX_ROOT_CERTIFICATE" $! "the services"
cat "$run/services-ca/ca.pem" "$run/file-server-ca/ca.pem" > "$run/roots.pem"
echo "run-launcher: sign in with one of these test accounts:"
sed -n 's/^# account: /  /p' "$run/services.txt"
echo "run-launcher: one-time passwords (Email or Mobile login) appear in $run/services.txt as"
echo "  \"# one-time password for ADDRESS: CODE\" (for instance: tail -f $run/services.txt)"

# The launcher's environment: the services, both authorities, a home of its own.
eval "$(grep '^export ORVIX_' "$run/services.txt")"
export ORVIX_ROOT_CERTIFICATE="$run/roots.pem"
export ORVIX_TEST_ENGINE_RECORD="$run/engine-record.txt"
run_folders

xvfb=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  xvfb=1
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3> "$run/xvfb-display.txt" \
    > "$run/xvfb.txt" 2>&1 &
  background+=($!)
  wait_for_line "$run/xvfb-display.txt" "[0-9]" $! "Xvfb"
  export DISPLAY=":$(cat "$run/xvfb-display.txt")"
else
  # The display's authority file stays the user's while HOME changes.
  if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
    export XAUTHORITY="$HOME/.Xauthority"
  fi
fi
export HOME="$run/home" TMPDIR="$run/tmp"

echo "run-launcher: starting $build/orvix.exe (output in $run/launcher.txt)"
"$build/orvix.exe" > "$run/launcher.txt" 2>&1 &
for _ in $(seq 1 100); do
  if [ -n "$(launcher_pids)" ]; then break; fi
  sleep 0.05
done

if [ "$xvfb" = 1 ]; then
  shown=0
  for _ in $(seq 1 600); do
    if xdotool search --onlyvisible --name "Orvix" > /dev/null 2>&1; then shown=1; break; fi
    if [ -z "$(launcher_pids)" ]; then break; fi
    sleep 0.1
  done
  if [ "$shown" = 1 ]; then
    sleep "$delay"
    if [ -n "$(launcher_pids)" ]; then
      import -window root "$run/screenshot.png"
      echo "run-launcher: screenshot $run/screenshot.png"
    else
      echo "run-launcher: the launcher ended before the screenshot"
    fi
  else
    echo "run-launcher: no launcher window appeared (see $run/launcher.txt)" >&2
  fi
  pids=$(launcher_pids)
  if [ -n "$pids" ]; then kill $pids 2>/dev/null || true; fi
fi

# Until the last process of the run has ended (the player closes the window, or the game ends).
while [ -n "$(launcher_pids)" ]; do sleep 1; done

log=$(ls "$run"/home/.local/share/Orvix/logs/update_*.log 2>/dev/null | tail -n 1 || true)
if [ -n "$log" ]; then echo "run-launcher: update log $log"; fi
reports=$(ls "$run"/home/Documents/Orvix/Vantorix/crash/{pending,completed}/*.json 2>/dev/null || true)
if [ -n "$reports" ]; then
  echo "run-launcher: crash reports:"
  echo "$reports" | sed 's/^/  /'
fi
if [ -f "$run/engine-record.txt" ]; then
  echo "run-launcher: the game ran: $(head -n 1 "$run/engine-record.txt")"
fi
show_installation
