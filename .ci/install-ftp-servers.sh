#!/usr/bin/env bash
# Installs the four FTP servers the integration tests start on 127.0.0.1.
# vsftpd, proftpd and pure-ftpd conflict as Debian packages, so each is unpacked
# into its own directory under $XFR_SERVER_ROOT instead of being installed.
set -euo pipefail
root=${XFR_SERVER_ROOT:-/opt/xfr-ftp-servers}
mkdir -p "$root"
export DEBIAN_FRONTEND=noninteractive
if ! /usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null; then
  apt-get install -y -q python3-pyftpdlib >/dev/null
fi
# Shared libraries the unpacked servers link against.
apt-get install -y -q libwrap0 libhiredis0.14 libmemcached11 libmemcachedutil2 \
  libpcre2-posix3 libcap2 libpam0g openssl >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for pkg in vsftpd proftpd-core pure-ftpd; do
  [ -d "$root/$pkg/usr/sbin" ] && continue
  (cd "$work" && apt-get download -q "$pkg" >/dev/null)
  deb=$(ls "$work"/"$pkg"_*.deb | head -n 1)
  mkdir -p "$root/$pkg"
  dpkg-deb -x "$deb" "$root/$pkg"
done
# vsftpd logs in system users only: a dedicated test account.
if ! id xfrtest >/dev/null 2>&1; then
  useradd -m -s /bin/bash xfrtest
fi
echo 'xfrtest:xfrtest-pass' | chpasswd
echo "FTP servers ready under $root"
