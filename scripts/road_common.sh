# What the roads share, sourced by road.sh and stack_road.sh after they have set $bin (the
# programs) and $work (the road's folder, the current folder) and defined `fail`.

# A private device folder and log, so that several roads can run at once; the DSP firmware
# image the build generates, should the library have to load it (an installed library finds
# its own).
road_private_device() {
  mkdir -m 700 dev
  export ZERIK_DEVICE_DIR="$work/dev" ZERIK_LOG="$work/zerik_dll.log"
  if [ -f "$bin/../CMakeCache.txt" ]; then
    export ZERIK_SYSTEM_DIR="$bin/../share/zerik"
  fi
}

# Starts the scanner program given (with its options) in the background, its output in
# zerik_sim.out, stops it when the road ends, and waits until it serves ZERIK-0. Sets $sim.
road_start_scanner() {
  "$@" < /dev/null > zerik_sim.out 2>&1 &
  sim=$!
  trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true' EXIT
  local _
  for _ in $(seq 600); do  # drawing the sheets takes a while in sanitizer builds
    [ -S "$ZERIK_DEVICE_DIR/ZERIK-0" ] && return 0
    kill -0 "$sim" 2>/dev/null || { cat zerik_sim.out >&2; fail "zerik_sim ended"; }
    sleep 0.05
  done
  [ -S "$ZERIK_DEVICE_DIR/ZERIK-0" ] || fail "zerik_sim did not come up"
}
