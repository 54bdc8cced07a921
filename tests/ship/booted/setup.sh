#!/usr/bin/env bash
# Runs inside the container's root before it boots (systemd-nspawn without --boot): installs the
# package (which enables its own units), enables the checks, and leaves work pending for the boot:
# a labelled sample application named in a scan input, with the relabel status at 7 and the
# marker /.exectl.
# Also prepares what the checks start later: four large scripts that take the service seconds.
# Usage: setup.sh DEB
set -euo pipefail
deb=$1

dpkg -i "$deb"
systemctl enable halvo-booted-checks.service
# Where the node exporter's text-file collector looks, as its Debian package makes it.
mkdir -p /var/lib/prometheus/node-exporter

# A program, a library, a script, and what a scan leaves out: a text file and a link.
app=/opt/boot-app
mkdir -p "$app"
cp /usr/bin/true "$app/prog"
cp "$(readlink -f /usr/lib/x86_64-linux-gnu/libsqlite3.so.0)" "$app/libsample.so.0"
printf '#!/bin/sh\necho sample\n' >"$app/tool.sh"
chmod +x "$app/tool.sh"
echo notes >"$app/notes.txt"
ln -s prog "$app/link"
halvo-init --set-xattr "$app"
find "$app" -type f >/etc/halvo/tmp/scan_0001

# Sparse, so they cost no disk; their digests take time, one worker reading them all.
mkdir -p /opt/slow-app
for i in 1 2 3 4; do
  printf '#!/bin/sh\n' >"/opt/slow-app/big-$i"
  truncate -s 256M "/opt/slow-app/big-$i"
done
halvo-init --set-xattr /opt/slow-app
echo 1 >/etc/halvo/ncpu

sqlite3 /etc/halvo/db/whlist.db 'update relabel_status set relabel=7'
: >/.exectl
