#!/usr/bin/env bash
# sudo ./run-app, then ./run-app, by a user whose checkout is in their own 0700 home (in private
# mount and network namespaces, where the user and their sudo rule are known only to this
# script): root installs the packages and the service, and nothing else; the pinned npm
# packages and the build are made as the user, what an earlier run as root left in the build is
# the user's again, and the next ./run-app of the user builds and runs. Stand-ins play the
# package tools, the build, the service's installation and the program; each says who ran it.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: making a user needs root"; exit 77; }
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] || { echo "SKIP: no private mount namespace"; exit 77; }
command -v sudo >/dev/null || { echo "SKIP: no sudo here"; exit 77; }

# What the checkout takes of the repository, copied before anything is hidden (the repository
# may be under /usr/local).
mkdir "$work/repo"
cp "$repo/run-app" "$repo/tools/setup-machine" "$repo/tools/package-lock.json" "$work/repo/"

# The user, with a sudo rule of their own, in copies of /etc; the stand-ins of the package tools
# first in every PATH here (sudo's too).
cp -a /etc "$work/etc"
mount --bind "$work/etc" /etc
mount -t tmpfs -o mode=0755 tmpfs /usr/local
mkdir /usr/local/bin
user=hm-run-app
chmod 0711 "$work"
mkdir -p "$work/home"
home="$work/home/$user"
useradd --no-create-home --home-dir "$home" --shell /bin/bash --user-group "$user"
mkdir -m 0700 "$home"
chown "$user:" "$home"
echo "$user ALL=(root) NOPASSWD: ALL" >/etc/sudoers.d/hm-run-app
chmod 0440 /etc/sudoers.d/hm-run-app
log="$work/ran.log"
install -m 0666 /dev/null "$log"

cat >/usr/local/bin/dpkg-query <<'SH'
#!/bin/sh
printf 'install ok installed'
SH
# As npm ci does: what is installed goes first.
cat >/usr/local/bin/npm <<SH
#!/bin/sh
echo "npm \$(id -un)" >>"$log"
rm -rf node_modules && mkdir -p node_modules/pinned
SH
chmod 0755 /usr/local/bin/*

# The checkout: run-app and the set-up as they are, stand-ins for the rest.
checkout="$home/my checkout"
mkdir -p "$checkout/tools"
cp "$work/repo/run-app" "$checkout/"
cp "$work/repo/setup-machine" "$work/repo/package-lock.json" "$checkout/tools/"
# As the build does, it writes over what an earlier build made.
cat >"$checkout/tools/build" <<SH
#!/bin/sh
set -e
echo "build \$(id -un) \$*" >>"$log"
mkdir -p build/embed build/src
echo bundle >build/embed/hm_ca_bundle.S.in
printf '#!/bin/sh\\necho "program \$(id -un) \$0 \$*" >>"$log"\\n' >build/src/harrowmark
chmod 0755 build/src/harrowmark
SH
cat >"$checkout/tools/install-engine-service" <<SH
#!/bin/sh
set -e
echo "install \$(id -un) \$*" >>"$log"
getent group harrowmark >/dev/null || groupadd --system harrowmark
usermod -a -G harrowmark "\$1"
SH
chmod 0755 "$checkout"/tools/*
chown -R "$user:" "$checkout"
# What a run as root left before: a build of root's, and npm packages of root's.
mkdir -p "$checkout/build/embed" "$checkout/tools/node_modules/stale"
echo old >"$checkout/build/embed/hm_ca_bundle.S.in"

as_user() { runuser -u "$user" -- env -u XDG_DATA_HOME PATH=/usr/local/bin:/usr/bin:/bin "$@"; }
not_users() { find "$checkout" ! -user "$user" -printf '%p ' -quit; }
folder="$home/.local/share/harrowmark"

as_user sudo "$checkout/run-app" --minimized >"$work/sudo-run.txt" 2>&1 ||
  fail "sudo ./run-app: $(cat "$work/sudo-run.txt")"
expected="npm $user
build $user --program
install root $user
program $user $folder/harrowmark --minimized"
[ "$(cat "$log")" = "$expected" ] || fail "who ran what under sudo:
$(cat "$log")
--- run-app said
$(cat "$work/sudo-run.txt")"
[ -z "$(not_users)" ] || fail "sudo ./run-app left files of another user in the checkout: $(not_users)"
[ "$(stat -c %U "$folder")" = "$user" ] || fail "the data folder is $(stat -c %U "$folder")'s"

: >"$log"
(cd "$checkout" && as_user ./run-app) >"$work/user-run.txt" 2>&1 || fail "./run-app as the user: $(cat "$work/user-run.txt")"
expected="build $user --program
install root $user
program $user $folder/harrowmark "
[ "$(cat "$log")" = "$expected" ] || fail "who ran what in the user's run:
$(cat "$log")
--- run-app said
$(cat "$work/user-run.txt")"
[ -z "$(not_users)" ] || fail "./run-app left files of another user in the checkout: $(not_users)"
echo "sudo ./run-app and the user's ./run-app OK"
