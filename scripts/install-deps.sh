#!/bin/sh
# Installs the Debian packages that the build, the tests and the
# demonstration need, when any is missing. Does nothing when all are there.
set -eu

packages="cmake make python3 g++-mingw-w64-i686 libz-mingw-w64-dev googletest \
wine wine32:i386 wine64 xvfb xauth osslsigncode openssl imagemagick curl icoutils \
clang libclang-rt-14-dev zlib1g-dev faketime tinyproxy-bin squid \
fonts-liberation fonts-wine x11-xserver-utils winbind samba-common-bin krb5-kdc krb5-admin-server krb5-user libkrb5-3:i386 libgssapi-krb5-2:i386"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
echo "Installing:$missing"
# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
