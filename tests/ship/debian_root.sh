# A minimal Debian root for the package tests, made with mmdebstrap from the mirror once and kept
# in the build tree: BUILD_DIR/roots/RELEASE, rebuilt when the packages it must hold change. The
# tests copy it and work on the copy, never on the machine's own dpkg database, /etc or /usr.
# Sourced; needs expect.sh's skip().

# The packages a root holds for the .deb at DEB: its Depends (the first choice of each
# alternative), what a booted system with logind needs, and what the tests run inside it.
root_packages() {  # deb
  local depends
  depends=$(dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/ //g' | grep . |
    sort -u | paste -sd, -)
  echo "systemd,systemd-sysv,dbus,man-db,binutils,$depends"
}

# Sets `root_cache` to the cached root of RELEASE holding the packages the .deb needs, building it
# when there is none or it holds other packages; skips the test when the mirror cannot be reached.
debian_root() {  # build_dir release deb log
  local packages
  packages=$(root_packages "$3")
  root_cache=$1/roots/$2
  [[ $(cat "$root_cache/.packages" 2>/dev/null) == "$packages" ]] && return 0
  rm -rf "$root_cache" "$root_cache.new"
  mkdir -p "$1/roots"
  echo "building a Debian $2 root with $packages"
  # In a mount namespace of its own, so that nothing it mounts in the root outlives it; without
  # syncs, since a root that a fault cuts short is made again.
  if ! unshare --mount --propagation private mmdebstrap --variant=minbase --dpkgopt=force-unsafe-io \
    --include="$packages" "$2" "$root_cache.new" >"$4" 2>&1; then
    tail -n 40 "$4"
    rm -rf "$root_cache.new"
    skip "mmdebstrap could not build the $2 root (no network or mirror?)"
  fi
  echo "$packages" >"$root_cache.new/.packages"
  mv "$root_cache.new" "$root_cache"
}
