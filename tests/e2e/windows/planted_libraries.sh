#!/usr/bin/env bash
# Libraries planted beside the Windows executable under the names of the system libraries it
# loads that are not KnownDLLs (those it imports: crypt32, fwpuclnt, iphlpapi, opengl32,
# winhttp, wintrust; those the window toolkit loads by name: dwmapi, dinput8, xinput1_4) are
# never loaded: each comes from the system folder, and so does every other library the program
# loads. The executable imports none of the six at start (they are delay-imported) and ships
# without its debugging information, which lies beside it. Wine prefers its own copy of most
# system libraries to a file found beside a program, which would hide a planted one whatever the
# program did: it is told to prefer files for all nine, and a program that loads a library
# without care is shown to take each planted copy, so that each check can fail. A name for which
# even that program does not take the planted copy is named in the skip message. Arguments: the
# executable, the build's Wine prefix, tcp_client_probe.exe, the library to plant,
# library_load_probe.exe.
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

# Files before Wine's own copies, for the nine names: the search order decides, as on Windows.
all_names="$(IFS=,; echo "${imported[*]},${loaded_by_name[*]}")"
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;$all_names=n,b"

# The planted copies are what a careless program gets: proven for each name.
unprovable=()
for name in "${imported[@]}" "${loaded_by_name[@]}"; do
  wine "$app/library_load_probe.exe" "$name.dll" >/dev/null 2>&1 || true
  [ -e "$app/$name.dll.loaded" ] || unprovable+=("$name")
  rm -f "$app"/*.loaded
done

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
# Every library the program loaded, whatever its name, came from the system folder (or the
# system's store of side-by-side libraries, where the manifest's common controls come from).
system_folder="$(winepath -w "$WINEPREFIX/drive_c/windows/system32" | tr -d '\r')"
side_by_side="$(winepath -w "$WINEPREFIX/drive_c/windows/winsxs" | tr -d '\r')"
elsewhere="$(grep -o 'Loaded L"[^"]*"' "$work/loads" | sed 's/^Loaded L"//; s/"$//; s/\\\\/\\/g' |
  grep -viF "$app_windows\\harrowmark.exe" | grep -viF "$system_folder\\" | grep -viF "$side_by_side\\" || true)"
[ -z "$elsewhere" ] || fail "libraries loaded from outside the system folder: $elsewhere"
if [ ${#unprovable[@]} -gt 0 ]; then
  echo "SKIP: Wine loads its own copy of ${unprovable[*]} even for a program that asks for it by name from" \
    "its own folder with files preferred, so a planted copy of those cannot be shown to be refused;" \
    "every other name and every library loaded came from the system folder"
  exit 77
fi
echo "every library from the system folder; none planted beside the program was loaded"
