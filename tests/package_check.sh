#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it without
# installing it: contents, control fields, desktop entry, AppStream data,
# manual page, lintian, and the program unpacked into a temporary folder.
# package_check.sh [DIR]: the build directory (default build) to package from.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
cd "$root"

failures=0
fail() {
  echo "package check: FAIL: $*" >&2
  failures=$((failures + 1))
}

deb=$("$root/scripts/package.sh" "$dir" | tail -n 1)
[ -f "$deb" ] || { echo "package check: no package built" >&2; exit 1; }
echo "package: $deb ($(stat -c %s "$deb") bytes)"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Contents: every file the desktop and the package tools look for, and nothing
# outside /usr (no configuration, nothing for a home directory).
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/contents"
expected=(
  /usr/bin/parloo
  /usr/libexec/parloo/parloo-cli
  /usr/libexec/parloo/parloo-desktop
  /usr/share/applications/com.parloo.app.desktop
  /usr/share/metainfo/com.parloo.app.metainfo.xml
  /usr/share/icons/hicolor/scalable/apps/com.parloo.app.svg
  /usr/share/man/man1/parloo.1.gz
  /usr/share/doc/parloo/copyright
  /usr/share/doc/parloo/changelog.gz
)
sizes=(16 22 24 32 48 64 128 256)
for size in "${sizes[@]}"; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/com.parloo.app.png")
done
# whisper.cpp, private to the package: its libraries under the names the
# programs ask for, and the processor variants, on x86-64 at least the
# baseline, AVX2 and AVX-512 levels.
private_libs=(libwhisper.so.1 libggml.so.0 libggml-base.so.0)
if [ "$(dpkg-architecture -qDEB_HOST_ARCH)" = amd64 ]; then
  private_libs+=(libggml-cpu-x64.so libggml-cpu-haswell.so libggml-cpu-skylakex.so)
fi
for lib in "${private_libs[@]}"; do expected+=("/usr/lib/parloo/$lib"); done
for path in "${expected[@]}"; do
  grep -qxF "$path" "$tmp/contents" || fail "the package lacks $path"
done
outside=$(grep -vE '^/$|^/usr(/|$)' "$tmp/contents" || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

# No maintainer scripts: installing and removing touch nothing but the
# package's own files, so the user's data directory is never involved.
dpkg-deb -e "$deb" "$tmp/control"
scripts=$(ls "$tmp/control" | grep -vxE 'control|md5sums' || true)
[ -z "$scripts" ] || fail "unexpected control files: $scripts"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
project=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/$dir/CMakeCache.txt")
[ "$(field Package)" = parloo ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$project" ] || fail "Version '$(field Version)' is not the project's $project"
[ "$(field Architecture)" = "$(dpkg-architecture -qDEB_HOST_ARCH)" ] || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
# Computed from the libraries the program links: each of these comes only
# from dpkg-shlibdeps, with a version taken from the library's symbols.
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libportaudio2 libayatana-appindicator3-1 libxtst6; do
  grep -qxF "$lib" <<<"$depends_names" || fail "Depends lacks $lib: $depends"
done
# libcurl is opened at run time, so the control file names it, with the first
# version that has every option the program sets.
grep -qE '(^|, *)libcurl4 \(>= 7\.85' <<<"$depends" || fail "Depends lacks libcurl4 (>= 7.85): $depends"
grep -qE 'libc6 \(>= [0-9]' <<<"$depends" || fail "Depends has no computed libc6 version: $depends"
grep -qiE 'whisper|ggml' <<<"$depends" && fail "Depends names whisper.cpp, which the package carries: $depends"
grep -q 'xdg-utils' <<<"$(field Recommends)" || fail "Recommends lacks xdg-utils"
[ "$(field Installed-Size)" -gt 0 ] 2>/dev/null || fail "Installed-Size missing"

# The unpacked files.
dpkg -x "$deb" "$tmp/root"
desktop-file-validate "$tmp/root/usr/share/applications/com.parloo.app.desktop" ||
  fail "desktop-file-validate"
icon=$(sed -n 's/^Icon=//p' "$tmp/root/usr/share/applications/com.parloo.app.desktop")
[ "$icon" = com.parloo.app ] || fail "the desktop entry's icon is '$icon'"
appstreamcli validate --no-net "$tmp/root/usr/share/metainfo/com.parloo.app.metainfo.xml" >"$tmp/appstream" 2>&1 ||
  { cat "$tmp/appstream" >&2; fail "appstreamcli validate"; }
release=$(grep -oE '<release version="[^"]+"' "$tmp/root/usr/share/metainfo/com.parloo.app.metainfo.xml" |
  head -n 1 | cut -d'"' -f2)
[ "$release" = "$(field Version)" ] || fail "the newest release in the AppStream data is '$release', not $(field Version)"
for size in "${sizes[@]}"; do
  png="$tmp/root/usr/share/icons/hicolor/${size}x${size}/apps/com.parloo.app.png"
  [ -f "$png" ] || continue
  file -b "$png" | grep -q "PNG image data, $size x $size," || fail "$png: $(file -b "$png")"
done
grep -q '<svg' "$tmp/root/usr/share/icons/hicolor/scalable/apps/com.parloo.app.svg" ||
  fail "the scalable icon is not an SVG"
for program in usr/bin/parloo usr/libexec/parloo/parloo-cli usr/libexec/parloo/parloo-desktop; do
  file -b "$tmp/root/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
# parloo, which a compositor's key bind starts on every key press, links the
# C++ runtime alone and hands everything but "hotkey" to parloo-cli.
needed=$(readelf -d "$tmp/root/usr/bin/parloo" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "/usr/bin/parloo: readelf lists no NEEDED entry"
others=$(grep -vxE 'libc\.so\.6|libstdc\+\+\.so\.6|libm\.so\.6|libgcc_s\.so\.1|ld-linux[-a-z0-9_]*\.so\.[0-9]+' <<<"$needed" || true)
[ -z "$others" ] || fail "/usr/bin/parloo links more than the C++ runtime: $others"
readelf -d "$tmp/root/usr/bin/parloo" | grep -qE '\((RUNPATH|RPATH)\)' && fail "/usr/bin/parloo has a RUNPATH"
for program in usr/libexec/parloo/parloo-cli usr/libexec/parloo/parloo-desktop; do
  readelf -d "$tmp/root/$program" | grep -q 'NEEDED.*libcurl' &&
    fail "$program links libcurl, which it opens when a request needs it"
  # whisper.cpp from /usr/lib/parloo only, through a RUNPATH relative to the
  # program (no system-wide or build-machine path).
  runpath=$(readelf -d "$tmp/root/$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$(realpath -m "$(dirname "/$program")/${runpath#\$ORIGIN/}")" = /usr/lib/parloo ] ||
    fail "$program has RUNPATH '$runpath', not one leading to /usr/lib/parloo"
  readelf -d "$tmp/root/$program" | grep -q 'NEEDED.*\[libwhisper\.so\.1\]' ||
    fail "$program does not link libwhisper.so.1"
  resolved=$(ldd "$tmp/root/$program" | grep -E 'whisper|ggml' || true)
  grep -q 'not found' <<<"$resolved" && fail "$program: whisper.cpp libraries not found: $resolved"
  while read -r path; do
    [ "$(dirname "$(realpath "$path")")" = "$tmp/root/usr/lib/parloo" ] ||
      fail "$program: $path is not from the package's /usr/lib/parloo"
  done < <(awk '/=>/ {print $3}' <<<"$resolved")
  [ "$(grep -c '=>' <<<"$resolved")" = 3 ] || fail "$program: whisper.cpp libraries: $resolved"
done
for lib in "$tmp/root/usr/lib/parloo/"*; do
  file -b "$lib" | grep -q ', stripped' || fail "$lib is not stripped"
  [ "$(stat -c %a "$lib")" = 644 ] || fail "$lib has mode $(stat -c %a "$lib")"
done
# The command line loads no desktop library: scripts run it, and commands
# should start quickly.
readelf -d "$tmp/root/usr/libexec/parloo/parloo-cli" | grep NEEDED |
  grep -iE 'gtk|gdk|webkit|javascriptcore|appindicator' &&
  fail "/usr/libexec/parloo/parloo-cli links desktop libraries"

# The manual page renders without warnings and names every command, option
# and environment variable the README lists. XDG_CACHE_HOME (the whisper.cpp
# cache) and PARLOO_FUZZ_SECONDS there belong to the build and test scripts,
# not the program.
man_page="$tmp/root/usr/share/man/man1/parloo.1.gz"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$man_page" 2>&1 >/dev/null || true)
[ -z "$warnings" ] || fail "man reports: $warnings"
LC_ALL=C MANWIDTH=1000 man -E ascii -l "$man_page" 2>/dev/null | col -b >"$tmp/man.txt"
grep -oE '(^|[^A-Za-z/])parloo (--[a-z][a-z-]*|[a-z_]+)|build/parloo (--[a-z][a-z-]*|[a-z_]+)' README.md |
  sed -E 's/^.*parloo /parloo /' | sort -u >"$tmp/commands"
[ -s "$tmp/commands" ] || fail "no commands found in the README"
while read -r command; do
  grep -qF -- "$command" "$tmp/man.txt" || fail "the manual page lacks '$command'"
done <"$tmp/commands"
{
  grep -oE '\$\{?[A-Z][A-Z0-9_]*' README.md | tr -d '${'
  grep -oE '`[A-Z][A-Z0-9]*_[A-Z0-9_]+`' README.md | tr -d '`'
} | grep -vxE 'XDG_CACHE_HOME|PARLOO_FUZZ_SECONDS' | sort -u >"$tmp/variables"
[ -s "$tmp/variables" ] || fail "no environment variables found in the README"
while read -r variable; do
  grep -qE "(^|[^A-Z_])$variable([^A-Z_]|$)" "$tmp/man.txt" || fail "the manual page lacks $variable"
done <"$tmp/variables"

# lintian: errors fail the check; warnings and notes are shown.
lintian_status=0
lintian --display-info --pedantic --fail-on error "$deb" >"$tmp/lintian" 2>&1 || lintian_status=$?
grep -E '^[EWIPX]: ' "$tmp/lintian" | sed 's/^/lintian: /' || true
case $lintian_status in
  0) ;;
  2) fail "lintian reports errors" ;;
  *) cat "$tmp/lintian" >&2; fail "lintian failed to run (exit $lintian_status)" ;;
esac

# The unpacked program, in a home of its own: its version, and a settings
# round trip through "call" that creates the data directory as a first start
# does, with the files readable by their owner only.
home="$tmp/home"
mkdir -m 700 "$home" "$tmp/run"
run() {
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$tmp/run" LANG=C.UTF-8 \
    "$tmp/root/usr/bin/parloo" "$@"
}
version=$(run --version) || fail "parloo --version exited $?"
[ "$version" = "$(field Version)" ] || fail "parloo --version says '$version', the package $(field Version)"
if settings=$(run call get_settings) && [ "${settings:0:1}" = "{" ]; then
  run call save_settings "{\"settings\": $settings}" >/dev/null || fail "call save_settings exited $?"
  data="$home/.local/share/com.parloo.app"
  [ -f "$data/settings.json" ] || fail "no $data/settings.json after save_settings"
  [ "$(stat -c %a "$data/settings.json" 2>/dev/null)" = 600 ] || fail "settings.json is not owner-only"
  again=$(run call get_settings) || fail "call get_settings after the save exited $?"
  [ "$again" = "$settings" ] || fail "settings changed in the round trip: $settings -> $again"
else
  fail "call get_settings: '$settings'"
fi
run call no_such_command >/dev/null 2>"$tmp/unknown" && status=0 || status=$?
[ "$status" = 2 ] || fail "an unknown command exited $status, not 2"
# The program names its commands when given an unknown one; the manual page
# lists them all.
known=$(sed -n 's/.*(commands: \(.*\)).*/\1/p' "$tmp/unknown" | tr -d ' ' | tr ',' '\n')
[ -n "$known" ] || fail "no command list after an unknown command: $(cat "$tmp/unknown")"
for command in $known; do
  grep -qE "(^|[^a-z_])${command}([^a-z_]|$)" "$tmp/man.txt" || fail "the manual page lacks the command $command"
done
# A key event without a running Parloo: parloo alone answers.
run hotkey press >/dev/null 2>"$tmp/hotkey" && status=0 || status=$?
[ "$status" = 1 ] || fail "parloo hotkey press without Parloo exited $status, not 1"
grep -q 'Parloo is not running' "$tmp/hotkey" || fail "parloo hotkey press: $(cat "$tmp/hotkey")"
# Without arguments parloo becomes the desktop program from ../libexec/parloo,
# which here, without a display, says it needs one.
run >/dev/null 2>"$tmp/app" && status=0 || status=$?
[ "$status" = 1 ] || fail "parloo without a display exited $status, not 1"
grep -q 'needs an X11 display' "$tmp/app" || fail "parloo without a display did not reach the desktop program: $(cat "$tmp/app")"
leftovers=$(find "$home" -mindepth 1 -not -path "$home/.local*" | head -5)
[ -z "$leftovers" ] || fail "the program wrote outside its data directory: $leftovers"

if [ "$failures" -gt 0 ]; then
  echo "package check: $failures failure(s)" >&2
  exit 1
fi
echo "package check: all passed"
