#!/usr/bin/env bash
# Installs a build into a scratch DESTDIR and checks what landed as a desktop and a packager
# read it: the desktop entry, the AppStream metadata, the man page and the program's --help;
# then builds the Debian package, reads its control data and file list, and has lintian read it
# when lintian is installed.
#   bash tests/packaging/install_check.sh BUILD_DIR
# Needs desktop-file-utils, appstream, man-db, dpkg-dev and file, and lintian for its part
# (scripts/install-deps.sh test).
set -euo pipefail

build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

app_id=com.calderwyn.orvantix
installed=(
  usr/bin/orvantix-gui
  usr/share/applications/$app_id.desktop
  usr/share/icons/hicolor/32x32/apps/$app_id.png
  usr/share/icons/hicolor/128x128/apps/$app_id.png
  usr/share/icons/hicolor/256x256/apps/$app_id.png
  usr/share/metainfo/$app_id.metainfo.xml
  usr/share/man/man1/orvantix-gui.1.gz
  usr/share/doc/orvantix/copyright
  usr/share/doc/orvantix/changelog.gz
)

root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$scratch/install.log"
# Exactly these files: no test program, fake, library or header comes along.
expected=$(printf '%s\n' "${installed[@]}" | sort)
landed=$(cd "$root" && find . -type f | sed 's|^\./||' | sort)
[ "$landed" = "$expected" ] || fail "installed files differ from the expected list:
$(diff <(echo "$expected") <(echo "$landed") || true)"

# The entry: no error and no warning, and the fields a launcher uses.
entry=$root/usr/share/applications/$app_id.desktop
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate failed"
[ -z "$report" ] || fail "desktop-file-validate: $report"
for line in "Exec=orvantix-gui" "Icon=$app_id" "Terminal=false" "Categories=Office;Finance;"; do
  grep -qxF "$line" "$entry" || fail "the desktop entry has no line \"$line\""
done

# The metadata on its own, then with the entry and the icons it names, as a software centre
# reads the tree. No network: the checks of URLs are left out.
appstreamcli validate --no-net --no-color "$root/usr/share/metainfo/$app_id.metainfo.xml" >"$scratch/as.log" 2>&1 ||
  fail "appstreamcli validate: $(cat "$scratch/as.log")"
appstreamcli validate-tree --no-net --no-color "$root" >"$scratch/tree.log" 2>&1 ||
  fail "appstreamcli validate-tree: $(cat "$scratch/tree.log")"

# The man page renders without a warning from groff and says what it must.
page=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/orvantix-gui.1.gz" 2>"$scratch/man.err") ||
  fail "man -l failed"
[ ! -s "$scratch/man.err" ] || fail "man -l warned: $(cat "$scratch/man.err")"
for word in NAME SYNOPSIS --debug --help config.toml XDG_CONFIG_HOME ORVANTIX_DEBUG ORVANTIX_COMPOSITING; do
  grep -qF -- "$word" <<<"$page" || fail "the rendered man page does not mention $word"
done

# The installed program answers --help without a display.
help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/orvantix-gui" --help 2>&1) ||
  fail "orvantix-gui --help exited with a failure: $help"
for word in -d --debug -h --help; do
  grep -qF -- "$word" <<<"$help" || fail "orvantix-gui --help does not list $word"
done

# The package, built by cpack from the same install rules.
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1) ||
  fail "cpack failed: $(tail -n 30 "$scratch/cpack.log")"
debs=("$scratch"/package/*.deb)
if [ ! -f "${debs[0]}" ]; then
  fail "cpack wrote no .deb: $(tail -n 30 "$scratch/cpack.log")"
else
  deb=${debs[0]}
  info=$(dpkg-deb --info "$deb")
  field() { sed -n "s/^ $1: //p" <<<"$info"; }
  [ "$(field Package)" = orvantix ] || fail "the package is named \"$(field Package)\""
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "the package is for \"$(field Architecture)\""
  [ -n "$(field Version)" ] || fail "the package has no version"
  # Read from the program's libraries by dpkg-shlibdeps: the window's and the keyring's
  # libraries among them, and the C library with a version.
  depends=$(field Depends)
  for library in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libsqlite3-0 libcurl4; do
    grep -qE "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends does not name $library: $depends"
  done
  grep -qE 'libc6 \(>= [0-9.]+\)' <<<"$depends" || fail "Depends has no versioned libc6: $depends"
  contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./||' | sort)
  [ "$contents" = "$expected" ] || fail "the package's files differ from the install's:
$(diff <(echo "$expected") <(echo "$contents") || true)"
  # The program in the package runs as the installed one does.
  mkdir "$scratch/unpacked"
  dpkg-deb --extract "$deb" "$scratch/unpacked"
  env -u DISPLAY -u WAYLAND_DISPLAY "$scratch/unpacked/usr/bin/orvantix-gui" --help >/dev/null 2>&1 ||
    fail "the packaged orvantix-gui does not run --help"
  # Debian's own checks of a package: no error and no warning. Its notes (I:) and pedantic
  # findings (P:) are shown, not counted.
  if command -v lintian >/dev/null; then
    # It fails by itself only when it could not read the package; its findings are counted here.
    lintian --pedantic --display-info --fail-on none "$deb" >"$scratch/lintian.log" 2>"$scratch/lintian.err" ||
      fail "lintian did not run: $(cat "$scratch/lintian.err")"
    sed 's/^/lintian: /' "$scratch/lintian.log"
    findings=$(grep -E '^[EW]: ' "$scratch/lintian.log" || true)
    [ -z "$findings" ] || fail "lintian found errors or warnings:
$findings"
  else
    echo "lintian is not installed: the package's Debian checks are skipped"
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "install check: $failures failure(s)" >&2
  exit 1
fi
echo "install check: install tree, desktop entry, metadata, man page, --help and package all pass"
