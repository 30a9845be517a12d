#!/usr/bin/env bash
# Installs the four FTP servers the integration tests start on 127.0.0.1.
# vsftpd, proftpd and pure-ftpd conflict as Debian packages, so each is unpacked
# into its own directory under $XFR_SERVER_ROOT instead of being installed (no
# maintainer scripts, no /etc files, no service started). Run as root; running
# it again only fills in what is missing.
set -euo pipefail
root=${XFR_SERVER_ROOT:-/opt/xfr-ftp-servers}
export DEBIAN_FRONTEND=noninteractive
mkdir -p "$root"

# A fresh image may have no package lists yet.
if ! ls /var/lib/apt/lists/*_Packages >/dev/null 2>&1; then
  apt-get update -q >/dev/null
fi

# pyftpdlib is importable by the system python only.
if ! /usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null; then
  apt-get install -y -q python3-pyftpdlib >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt-get download drops privileges to _apt when it can write here.
if id _apt >/dev/null 2>&1; then chown _apt "$work"; fi

# package -> its server binary
declare -A binary=(
  [vsftpd]=usr/sbin/vsftpd
  [proftpd-core]=usr/sbin/proftpd
  [pure-ftpd]=usr/sbin/pure-ftpd
)
# The shared libraries a package links against: the lib* packages it depends
# on (first alternative, without the version).
lib_depends() {
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' | grep '^lib' || true
}
for pkg in vsftpd proftpd-core pure-ftpd; do
  [ -x "$root/$pkg/${binary[$pkg]}" ] && [ -f "$root/$pkg/xfr-libraries" ] && continue
  (cd "$work" && apt-get download -q "$pkg" >/dev/null)
  deb=$(ls "$work"/"$pkg"_*.deb | head -n 1)
  # Unpack beside the target and move it into place, so that an interrupted
  # run leaves no half-unpacked tree that a later run would take as complete.
  rm -rf "$root/$pkg.partial"
  dpkg-deb -x "$deb" "$root/$pkg.partial"
  lib_depends "$deb" > "$root/$pkg.partial/xfr-libraries"  # kept for later runs
  rm -rf "$root/$pkg"
  mv "$root/$pkg.partial" "$root/$pkg"
done
# proftpd's TLS module comes in a package of its own; it goes into the same
# tree, where the server's ModulePath finds it.
if [ ! -f "$root/proftpd-core/usr/lib/proftpd/mod_tls.so" ]; then
  (cd "$work" && apt-get download -q proftpd-mod-crypto >/dev/null)
  deb=$(ls "$work"/proftpd-mod-crypto_*.deb | head -n 1)
  dpkg-deb -x "$deb" "$work/proftpd-mod-crypto"
  lib_depends "$deb" >> "$root/proftpd-core/xfr-libraries"
  cp "$work"/proftpd-mod-crypto/usr/lib/proftpd/mod_tls*.so "$root/proftpd-core/usr/lib/proftpd/"
fi
mapfile -t libraries < <(cat "$root"/*/xfr-libraries | sort -u)
missing=()
for lib in "${libraries[@]}"; do
  dpkg-query -W -f='${Status}' "$lib" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$lib")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -q "${missing[@]}" >/dev/null
fi
for pkg in "${!binary[@]}"; do
  if ldd "$root/$pkg/${binary[$pkg]}" | grep -q 'not found'; then
    echo "$pkg: missing shared libraries:" >&2
    ldd "$root/$pkg/${binary[$pkg]}" | grep 'not found' >&2
    exit 1
  fi
done

# vsftpd logs in system users only (through PAM): a dedicated test account,
# with the home directory vsftpd requires.
if ! id xfrtest >/dev/null 2>&1; then
  useradd -m -s /bin/bash xfrtest
fi
home=$(getent passwd xfrtest | cut -d: -f6)
if [ ! -d "$home" ]; then
  mkdir -p "$home"
  chown xfrtest:xfrtest "$home"
fi
echo 'xfrtest:xfrtest-pass' | chpasswd
echo "FTP servers ready under $root"
