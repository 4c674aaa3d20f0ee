# Shared by the scripts of the Windows executable under Wine. Source after common.bash; then
# `hm_use_wine PREFIX` makes a Wine prefix of the script's own (a copy of the build's PREFIX, made
# once), so the Wine server and its desktop process belong to this script's X server and
# namespaces and end with it. Ends the script as skipped where there is no Wine.

hm_cleanup_wine() {
  wineserver -k 2>/dev/null || true
  hm_cleanup
}

hm_use_wine() {
  command -v wine >/dev/null || { echo "SKIP: no Wine here"; exit 77; }
  "$hm_lib/../../../tools/run-under-wine" "$1"
  export WINEPREFIX="$work/wine-prefix" WINEDEBUG=-all
  # No menu entries or file associations on the build machine, no Mono or Gecko prompts.
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
  # The shared prefix without what the tests running beside this one keep in its temporary
  # folders (they come and go while it is copied); tar's status 1 is a file that changed as it
  # was read, as the registry may while a test beside this one writes it.
  mkdir -p "$WINEPREFIX"
  local status=0
  tar -C "$1" --exclude='./drive_c/users/*/Temp/*' --warning=no-file-changed --warning=no-file-removed \
    -cf - . | tar -C "$WINEPREFIX" -xf - || status=$?
  [ "$status" -le 1 ] || fail "the Wine prefix $1 was not copied (tar: $status)"
  trap hm_cleanup_wine EXIT
}
