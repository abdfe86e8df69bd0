#!/bin/sh
# Runs a command under a locale compiled for this run alone: LOCALE (de_DE, fr_FR, ...) in UTF-8,
# built from the glibc locale sources into a scratch folder that LOCPATH names, so a test sees the
# page as on a German desktop also where the machine has compiled no such locale. Without the
# sources (Debian's package "locales") it exits 77, which the test takes as skipped.
# Usage: with_locale.sh LOCALE COMMAND [ARGS...]
set -eu
locale=$1
shift
if [ ! -f "/usr/share/i18n/locales/$locale" ]; then
  echo "skipped: no locale source for $locale (Debian package locales)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# localedef warns, and answers 1, on harmless quirks of a source; what counts is the locale made.
localedef -i "$locale" -f UTF-8 "$dir/$locale.UTF-8" >/dev/null 2>&1 || [ -d "$dir/$locale.UTF-8" ]
LOCPATH=$dir LANG=$locale.UTF-8 LC_ALL=$locale.UTF-8 "$@"
