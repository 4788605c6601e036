#!/usr/bin/env bash
# Installs the given .deb files into a throwaway root, removes and purges them, and checks what
# the maintainer scripts did and what is left behind.
#
# The throwaway root is an overlay: this system's root file system as the read-only lower layer
# (so the packages' dependencies are present), a fresh tmpfs as the upper layer. Every change
# made inside shows in the upper layer; after the purge it may hold only dpkg's own records,
# caches refreshed by triggers, the power group and the metrics collector's system user, which
# stay by Debian convention.
# systemd does not run in the root (no /run/systemd/system), as in a chroot or container: the
# scripts must stay quiet and succeed. A policy-rc.d refuses service starts, as in any chroot.
# Needs root (mount, chroot).
set -euo pipefail
(($#)) || { echo "usage: $0 PACKAGE.deb..." >&2; exit 2; }
debs=("$@")

base=$(mktemp -d /tmp/ck-install-test.XXXXXX)
root=$base/root
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  umount "$root/dev" 2>/dev/null || true
  umount "$root" 2>/dev/null || true
  umount "$base/layers" 2>/dev/null || true
  rm -rf "$base"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
mkdir -p "$base/layers" "$root"
mount -t tmpfs tmpfs "$base/layers"
mkdir "$base/layers/upper" "$base/layers/work"
upper=$base/layers/upper
mount -t overlay overlay -o "lowerdir=/,upperdir=$upper,workdir=$base/layers/work" "$root"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"; }
status_of() {  # "install ok installed", "deinstall ok config-files" or "not-installed"
  local s
  # shellcheck disable=SC2016  # dpkg-query's own field syntax
  s=$(in_root dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || s=not-installed
  [[ $s == *" not-installed" ]] && s=not-installed
  echo "$s"
}

# Standard error of a dpkg run may hold only what Debian's own tools print on a normal run:
# systemd's link messages from deb-systemd-helper, man-db's note that it does not rebuild its
# index, and dpkg's note on a shared directory that other files of this system keep.
check_stderr() {  # what file
  local line dir
  while IFS= read -r line; do
    case $line in
      "Created symlink /etc/systemd/"* | "Removed \"/etc/systemd/"* | "Removed /etc/systemd/"*) continue ;;
      "Not building database; man-db/auto-update is not 'true'.") continue ;;
      # dbus-broker's trigger on the system bus policy directory calls systemctl without
      # asking whether systemd runs; only where dbus-broker is installed.
      "System has not been booted with systemd as init system (PID 1). Can't operate." | \
        "Failed to connect to bus: Host is down")
        [ -e "$root/var/lib/dpkg/info/dbus-broker.triggers" ] && continue ;;
    esac
    if [[ $line =~ ^dpkg:\ warning:\ while\ removing\ [^,]+,\ directory\ \'([^\']+)\'\ not\ empty ]]; then
      dir=${BASH_REMATCH[1]}
      [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ] && continue
    fi
    fail "$1 wrote to standard error: $line"
  done <"$2"
}

[ ! -e "$root/run/systemd/system" ] || fail "systemd looks running inside the throwaway root"
for p in cellkeeper cellprobe zeva-glowdrive; do
  [ "$(status_of "$p")" = not-installed ] || fail "$p is already installed on this system"
done
((failures == 0)) || exit 1

mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
own_policy=
if [ ! -e "$root/usr/sbin/policy-rc.d" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  own_policy=$root/usr/sbin/policy-rc.d
fi
# man-db's trigger would rebuild the whole index of this system; not part of the test.
rm -f "$root/var/lib/man-db/auto-update"
names=() inside=()
for d in "${debs[@]}"; do
  names+=("$(dpkg-deb -f "$d" Package)")
  inside+=("/tmp/debs/${d##*/}")
done

# Install: every package configured, nothing on standard error.
if ! in_root dpkg -i "${inside[@]}" >"$base/install.out" 2>"$base/install.err"; then
  fail "dpkg -i failed"; cat "$base/install.out" "$base/install.err" >&2
fi
check_stderr "dpkg -i" "$base/install.err"
for p in "${names[@]}"; do
  [ "$(status_of "$p")" = "install ok installed" ] || fail "$p: status '$(status_of "$p")' after install"
done
in_root getent group zeva-power >/dev/null || fail "the zeva-power group was not created"
for u in _cellkeeper _zeva-bus; do
  uid=$(in_root id -u "$u" 2>/dev/null || true)
  [[ -n $uid && $uid -lt 1000 ]] || fail "$u is not a system user (uid '$uid')"
done
gid=$(in_root getent group zeva-power | cut -d: -f3)
[[ -n $gid && $gid -lt 1000 ]] || fail "zeva-power is not a system group (gid '$gid')"
for link in multi-user.target.wants/zeva-cellkeeper.service sockets.target.wants/zeva-bus.socket; do
  [ -L "$root/etc/systemd/system/$link" ] || fail "not enabled: /etc/systemd/system/$link"
done
# cellprobe's metrics collector: its system user in the power group, the timer enabled, the
# file on /run and the link to it in node_exporter's textfile directory.
if [[ " ${names[*]} " == *" cellprobe "* ]]; then
  uid=$(in_root id -u _zeva-metrics 2>/dev/null || true)
  [[ -n $uid && $uid -lt 1000 ]] || fail "_zeva-metrics is not a system user (uid '$uid')"
  in_root id -nG _zeva-metrics | grep -qw zeva-power || fail "_zeva-metrics is not in zeva-power"
  [ -L "$root/etc/systemd/system/timers.target.wants/zeva-cellkeeper-metrics.timer" ] ||
    fail "not enabled: zeva-cellkeeper-metrics.timer"
  metrics=/var/lib/prometheus/node-exporter/zeva-cellkeeper.prom
  [ "$(readlink "$root$metrics")" = /run/zeva-cellkeeper-metrics/zeva-cellkeeper.prom ] ||
    fail "$metrics is not the link to the file on /run: '$(readlink "$root$metrics")'"
  [ "$(in_root stat -c %U:%a /run/zeva-cellkeeper-metrics/zeva-cellkeeper.prom 2>&1 || true)" = _zeva-metrics:644 ] ||
    fail "the metrics file on /run is not the collector's with mode 644"
fi
in_root cellprobe --help >/dev/null || fail "cellprobe --help does not run in the installed root"
# The poweroff hook runs in the installed root; a reboot leaves it silent.
hook=/lib/systemd/system-shutdown/cellkeeper-poweroff
if [[ " ${names[*]} " == *" cellkeeper "* ]]; then
  if ! out=$(in_root "$hook" reboot 2>&1) || [ -n "$out" ]; then
    fail "$hook reboot failed or spoke in the installed root: $out"
  fi
fi
in_root bash -c '. /usr/share/bash-completion/completions/cellprobe && complete -p cellprobe' >/dev/null ||
  fail "the installed completion does not register"
in_root man -w cellkeeper >/dev/null 2>&1 || fail "man does not find cellkeeper(8)"
# What the service leaves while it runs: its log.
mkdir -p "$root/var/lib/zeva-cellkeeper/logs"
echo "a line" >"$root/var/lib/zeva-cellkeeper/logs/cellkeeper.log.2026-01-01"

# Remove: programs gone, units masked, the packages' scripts still registered for the purge.
if ! in_root dpkg -r "${names[@]}" >"$base/remove.out" 2>"$base/remove.err"; then
  fail "dpkg -r failed"; cat "$base/remove.out" "$base/remove.err" >&2
fi
check_stderr "dpkg -r" "$base/remove.err"
[ ! -e "$root/usr/sbin/cellkeeper" ] || fail "/usr/sbin/cellkeeper is still there after removal"
[ "$(readlink "$root/etc/systemd/system/zeva-cellkeeper.service")" = /dev/null ] ||
  fail "zeva-cellkeeper.service is not masked after removal"
if [[ " ${names[*]} " == *" cellprobe "* ]]; then
  [[ ! -e $root$metrics && ! -L $root$metrics ]] ||
    fail "$metrics is still there after removal"
fi

# Purge: nothing of the packages left. Packages without a postrm are gone with the removal.
[ "$(status_of cellkeeper)" = "deinstall ok config-files" ] ||
  fail "cellkeeper: status '$(status_of cellkeeper)' after removal, expected config-files"
left=()
for p in "${names[@]}"; do [ "$(status_of "$p")" = not-installed ] || left+=("$p"); done
if ! in_root dpkg -P "${left[@]}" >"$base/purge.out" 2>"$base/purge.err"; then
  fail "dpkg -P failed"; cat "$base/purge.out" "$base/purge.err" >&2
fi
check_stderr "dpkg -P" "$base/purge.err"
for p in "${names[@]}"; do
  [ "$(status_of "$p")" = not-installed ] || fail "$p: status '$(status_of "$p")' after purge"
done
rm -rf "$root/tmp/debs" ${own_policy:+"$own_policy"}
umount "$root/proc" "$root/dev"

# Leftovers: entries of the upper layer that are new files, symbolic links, whiteouts (deleted
# files of the system) or directories the system does not have.
allowed='^(run/adduser|var/lib/man-db/auto-update|var/lib/dpkg/.*|var/log/(dpkg|alternatives)\.log|var/cache/(man|debconf)/.*|etc/(group|gshadow|passwd|shadow)-?|etc/\.pwd\.lock)$'
leftovers=$(cd "$upper" || exit 1; find . -mindepth 1 \( ! -type d -o -type d -exec sh -c '[ ! -d "/${1#./}" ]' _ {} \; \) -print |
  sed 's|^\./||' | grep -vE "$allowed" | grep -vE '^(tmp|proc|usr/sbin|var/lib/systemd/deb-systemd-helper-(enabled|masked))$' || true)
[ -z "$leftovers" ] || fail "left behind after the purge:$(sed 's/^/ \//' <<<"$leftovers")"
# The power group and the packages' system users stay after the purge, by Debian convention:
# files elsewhere may still belong to them.
users='(_cellkeeper|_zeva-bus|_zeva-metrics)'
added=$(diff /etc/group "$upper/etc/group" | sed -n 's/^> //p' || true)
while IFS= read -r line; do
  [[ $line =~ ^zeva-power:x:[0-9]+:(_zeva-metrics)?$ || $line =~ ^$users:x:[0-9]+:$ ]] ||
    fail "/etc/group changed otherwise than by the power group and the system users: $line"
done <<<"$added"
grep -q '^zeva-power:' <<<"$added" || fail "the power group is not in /etc/group"
if [ -e "$upper/etc/passwd" ]; then
  added=$(diff /etc/passwd "$upper/etc/passwd" | sed -n 's/^> //p' || true)
  while IFS= read -r line; do
    [[ $line =~ ^$users:x:[0-9]+:[0-9]+:[^:]*:/nonexistent:/usr/sbin/nologin$ ]] ||
      fail "/etc/passwd changed otherwise than by the packages' system users: $line"
  done <<<"$added"
fi

((failures == 0)) && echo "install test: ${names[*]} installed, removed and purged cleanly"
exit $((failures != 0))
