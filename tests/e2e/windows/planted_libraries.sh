#!/usr/bin/env bash
# Libraries planted beside the Windows executable under the names of the system libraries it
# loads that are not KnownDLLs (those it imports: crypt32, fwpuclnt, iphlpapi, opengl32,
# winhttp, wintrust; those the window toolkit loads by name: dwmapi, dinput8, xinput1_4) are
# never loaded: each comes from the system folder. The executable imports none of the six at
# start (they are delay-imported) and ships without its debugging information, which lies
# beside it. A program that loads a library without care takes the planted one, so the planted
# copies would be seen. Arguments: the executable, the build's Wine prefix, tcp_client_probe.exe,
# the library to plant, library_load_probe.exe.
set -euo pipefail
source "$(dirname "$0")/../lib/common.bash" "$1"
source "$(dirname "$0")/../lib/wine.bash"
planted="$4"
load_probe="$5"
# The engine is chosen as on Windows, so the filtering platform's library is loaded too.
unset HARROWMARK_ENGINE
objdump=x86_64-w64-mingw32-objdump
command -v "$objdump" >/dev/null || { echo "SKIP: no $objdump here"; exit 77; }

imported=(crypt32 fwpuclnt iphlpapi opengl32 winhttp wintrust)
loaded_by_name=(dwmapi dinput8 xinput1_4)

# The executable: what the loader resolves at start names none of the six (they are delay
# imports, loaded at first use below). Its debugging information is beside it, not in it, and
# stripping it kept the address-space flags.
headers="$("$objdump" -p "$1")"
start_imports="$(grep -i 'DLL Name:' <<<"$headers" || true)"
for name in "${imported[@]}"; do
  if grep -qi "DLL Name: $name.dll" <<<"$start_imports"; then fail "$name.dll is imported at start: $start_imports"; fi
done
sections="$("$objdump" -h "$1")"
if grep -q '\.debug_info' <<<"$sections"; then fail "the executable carries its debugging information"; fi
grep -q '\.gnu_debuglink' <<<"$sections" || fail "the executable does not name its debugging information"
[ -s "$1.debug" ] || fail "no debugging information beside the executable"
for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
  grep -q "$flag" <<<"$headers" || fail "the stripped executable lost $flag"
done

hm_use_wine "$2"
hm_start_xvfb

app="$work/app"
mkdir -p "$app"
cp "$1" "$app/harrowmark.exe"
for name in "${imported[@]}" "${loaded_by_name[@]}"; do cp "$planted" "$app/$name.dll"; done
cp "$load_probe" "$app/library_load_probe.exe"

# The planted copies are what a careless program gets.
wine "$app/library_load_probe.exe" dwmapi.dll >/dev/null 2>&1 || fail "the probe did not load dwmapi.dll"
[ -e "$app/dwmapi.dll.loaded" ] || fail "a careless program did not take the planted dwmapi.dll: the check would see nothing"
rm -f "$app"/*.loaded

# The program's start loads all nine: the engine choice, the monitor, the HTTPS client and its
# roots, the signer check of the system's programs, and the window with its OpenGL context.
WINEDEBUG=+loaddll wine "$app/harrowmark.exe" --hidden-test >/dev/null 2>"$work/loads" &
hm_app_pid=$!
hm_pids+=("$hm_app_pid")
hm_wait_for 240 test -s "$app/startup.log" || fail "no startup line"
loaded_from_system() { grep -qi "Loaded L\".*\\\\\\\\system32\\\\\\\\$1.dll\"" "$work/loads"; }
all_loaded() {
  local name
  for name in "${imported[@]}" "${loaded_by_name[@]}"; do loaded_from_system "$name" || return 1; done
}
hm_wait_for 180 all_loaded || {
  for name in "${imported[@]}" "${loaded_by_name[@]}"; do loaded_from_system "$name" || echo "not loaded: $name" >&2; done
  fail "not every library was loaded from the system folder"
}
# Nothing of the program's own folder was loaded but the program itself.
app_windows="$(winepath -w "$app" | tr -d '\r')"
if grep -iF "Loaded L\"${app_windows//\\/\\\\}\\\\" "$work/loads" | grep -viF 'harrowmark.exe'; then
  fail "a library was loaded from the program's folder"
fi
for name in "${imported[@]}" "${loaded_by_name[@]}"; do
  [ ! -e "$app/$name.dll.loaded" ] || fail "the planted $name.dll was loaded"
done
echo "every library from the system folder; none planted beside the program was loaded"
