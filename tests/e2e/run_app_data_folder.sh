#!/usr/bin/env bash
# ./run-app runs the program from a folder of the user's own outside the checkout, its data
# folder: a new build is copied there on each run and the data stays; data a run left in the
# build's own folder comes along once. Stand-ins play the set-up, the build, the service's
# installation and the program, which reports the folder it runs from.
set -euo pipefail
source "$(dirname "$0")/lib/common.bash" "$1"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
checkout="$work/checkout"
mkdir -p "$checkout/tools" "$checkout/build/src" "$work/home"
cp "$repo/run-app" "$checkout/"
for tool in setup-machine build install-engine-service; do printf '#!/bin/sh\n' >"$checkout/tools/$tool"; done
chmod +x "$checkout"/tools/*
build() {
  printf '#!/bin/sh\necho "%s $(dirname "$(readlink -f "$0")") $*"\n' "$1" >"$checkout/build/src/harrowmark"
  chmod +x "$checkout/build/src/harrowmark"
}
# As the user, without sudo: root runs it as root, anyone else under sg with the group.
run_app() {
  if [ "$(id -u)" -eq 0 ]; then
    env -u SUDO_USER -u XDG_DATA_HOME HOME="$work/home" "$checkout/run-app" "$@"
  else
    echo "SKIP: the run as another user needs the group of the service"
    exit 77
  fi
}
folder="$work/home/.local/share/harrowmark"

build first
echo '{"rules": "a user'"'"'s"}' >"$checkout/build/src/config.json"
mkdir "$checkout/build/src/logs"
echo 'a day' >"$checkout/build/src/logs/day.csv"
run_app --minimized >"$work/run1.txt" 2>&1 || fail "first run: $(cat "$work/run1.txt")"
grep -qx "first $folder --minimized" "$work/run1.txt" || fail "the program did not run from $folder: $(cat "$work/run1.txt")"
[ "$(stat -c %a "$folder")" = 700 ] || fail "the folder is $(stat -c %a "$folder"), not 0700"
cmp -s "$checkout/build/src/config.json" "$folder/config.json" || fail "config.json did not come along"
cmp -s "$checkout/build/src/logs/day.csv" "$folder/logs/day.csv" || fail "the logs did not come along"

# The data stays where it is when the build goes and a new one comes.
echo '{"rules": "changed since"}' >"$folder/config.json"
rm -rf "$checkout/build"
mkdir -p "$checkout/build/src"
build second
run_app >"$work/run2.txt" 2>&1 || fail "second run: $(cat "$work/run2.txt")"
grep -qx "second $folder " "$work/run2.txt" || fail "the new build did not run from $folder: $(cat "$work/run2.txt")"
grep -q "changed since" "$folder/config.json" || fail "the data of the folder was replaced: $(cat "$folder/config.json")"
grep -q "$folder" "$work/run2.txt" || fail "run-app does not say where the folder is"
echo "run-app data folder OK"
