#!/usr/bin/env bash
# The bridge's system files: the udev rules and config made from the ids (and
# the template without ids, and a refused id), and what cmake --install puts
# where.
#   packaging_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

cmake -DZERIK_USB_IDS="1209:5A4B;abcd:0001" -DUSB_GROUP=zerik -DUSB_RULES_OUT="$work/ids.rules" \
  -DUSB_CONF_OUT="$work/ids.conf" -P "$src/packaging/usb_rules.cmake"
rule='SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="1209", ATTR{idProduct}=="5a4b", TAG+="uaccess", GROUP="zerik", MODE="0660", ATTR{power/control}="on"'
check "a rule per id, lower-case, user access, group, autosuspend off" grep -qxF "$rule" "$work/ids.rules"
check "two rules" test "$(grep -c '^SUBSYSTEM' "$work/ids.rules")" -eq 2
check "nothing world-writable" bash -c "! grep -q 'MODE=\"0..[2367]' '$work/ids.rules'"
check "config lines" test "$(grep -v '^#' "$work/ids.conf")" = $'id 1209:5a4b\nid abcd:0001'

cmake -DZERIK_USB_IDS="" -DUSB_GROUP=zerik -DUSB_RULES_OUT="$work/none.rules" \
  -DUSB_CONF_OUT="$work/none.conf" -P "$src/packaging/usb_rules.cmake"
check "no ids: no active rule" bash -c "! grep -q '^SUBSYSTEM' '$work/none.rules'"
check "no ids: a commented template" grep -q '^#SUBSYSTEM=="usb".*TAG+="uaccess"' "$work/none.rules"
check "no ids: no active config line" bash -c "! grep -q '^id' '$work/none.conf'"

check "a malformed id is refused" bash -c "! cmake -DZERIK_USB_IDS='12:34' -DUSB_GROUP=zerik \
  -DUSB_RULES_OUT='$work/bad.rules' -DUSB_CONF_OUT='$work/bad.conf' \
  -P '$src/packaging/usb_rules.cmake' >/dev/null 2>&1"

# Installed as configured (the prefix is baked into the unit).
DESTDIR="$work/root" cmake --install "$build" > "$work/install.log"
root=$work/root
installed() { find "$root" -path "*$1" | head -n 1; }
unit=$(installed /systemd/system/zerik_usbd.service)
check "installed: udev rules in udev's folder" test -n "$(installed /udev/rules.d/70-zerik-scanner.rules)"
check "installed: the unit" test -n "$unit"
check "installed: the user and group" test -n "$(installed /sysusers.d/zerik.conf)"
check "installed: the config" test -f "$root/etc/zerik/zerik_usbd.conf"
program=$(sed -n 's/^ExecStart=\([^ ]*\) --foreground --config \/etc\/zerik\/zerik_usbd.conf$/\1/p' "$unit")
check "the unit runs the installed program ($program)" test -x "$root$program"
for setting in Type=notify RuntimeDirectory=zerik StateDirectory=zerik ProtectSystem=strict \
               PrivateTmp=yes NoNewPrivileges=yes Group=zerik; do
  check "unit: $setting" grep -qx "$setting" "$unit"
done
if command -v systemd-analyze >/dev/null; then
  # Only the missing program and man page may be reported outside a real install.
  problems=$(systemd-analyze verify "$unit" 2>&1 | grep -v 'is not executable\|man zerik_usbd' || true)
  check "systemd-analyze verify: $problems" test -z "$problems"
fi
[ "$failures" -eq 0 ]
