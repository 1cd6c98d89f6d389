#!/usr/bin/env bash
# Builds the Debian package DIR/parloo_<version>_<arch>.deb from the program in
# build directory DIR (default: build), building it first if it is out of
# date: package.sh [DIR]. Prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
build="$root/$dir"
cd "$root"

"$root/scripts/deps.sh" >&2
"$root/scripts/build.sh" "$dir" "" parloo >/dev/null  # builds parloo-cli and parloo-desktop too

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
logged=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
if [ "$version" != "$logged" ]; then
  echo "package: project version $version but packaging/debian/changelog says $logged;" \
       "add a changelog entry for $version" >&2
  exit 1
fi
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb="$build/parloo_${version}_${arch}.deb"

work="$build/deb"
stage="$work/root"
rm -rf "$work"
mkdir -p "$work/debian" "$stage/DEBIAN"
cp packaging/debian/control packaging/debian/changelog "$work/debian/"
# Files in the package are owned by root and carry the changelog's date, so
# that the same program gives the same package whoever builds it and when.
umask 022
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/debian/changelog -S Timestamp)

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
# parloo, and the full command line and the desktop program it starts (from
# ../libexec/parloo).
programs=("$stage/usr/bin/parloo" "$stage/usr/libexec/parloo/parloo-cli" "$stage/usr/libexec/parloo/parloo-desktop")
strip --remove-section=.comment --remove-section=.note "${programs[@]}"
# whisper.cpp's libraries and processor variants, private to the package.
libraries=("$stage"/usr/lib/parloo/*.so*)
strip --strip-unneeded --remove-section=.comment --remove-section=.note "${libraries[@]}"

# The menu's icon at the theme's usual sizes, scaled from the 256-pixel one
# (the scalable icon comes with the install rules). /usr/bin/convert is
# ImageMagick's; a different convert may come first on PATH.
for size in 16 22 24 32 48 64 128; do
  out="$stage/usr/share/icons/hicolor/${size}x${size}/apps/com.parloo.app.png"
  mkdir -p "$(dirname "$out")"
  /usr/bin/convert icons/parloo.png -filter Lanczos -resize "${size}x${size}" -strip \
    -define png:exclude-chunks=date,time "PNG32:$out"
done

doc="$stage/usr/share/doc/parloo"
mkdir -p "$doc"
cp packaging/debian/copyright "$doc/copyright"
gzip -9n <packaging/debian/changelog >"$doc/changelog.gz"
gzip -9n "$stage/usr/share/man/man1/parloo.1"

find "$stage" -type d -exec chmod 0755 {} +
find "$stage/usr" -type f -exec chmod 0644 {} +
chmod 0755 "${programs[@]}"

# Depends comes from the libraries the programs and whisper.cpp's libraries
# link (dpkg-shlibdeps), the rest of the control file from packaging/debian.
(
  cd "$work"
  dpkg-shlibdeps -Tdebian/parloo.substvars "${programs[@]/#/-e}" "${libraries[@]/#/-e}" 2>&1 |
    sed 's/^/package: /' >&2
  dpkg-gencontrol -pparloo -Tdebian/parloo.substvars -fdebian/files -P"$stage"
)
(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
