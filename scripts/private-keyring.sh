#!/usr/bin/env bash
# A private gnome-keyring on the session bus this process sees, ready before anything uses it.
#   bash scripts/private-keyring.sh COMMAND [ARGS...]
# starts the keyring's Secret Service unlocked with a password of the run's own, waits until it
# stands, then runs COMMAND in its place. Sourced, it defines the two steps for a script that
# starts the daemon itself:
#   private_keyring_start PASSWORD   the daemon, forked; it leaves with the bus it serves
#   private_keyring_wait [PID]       the wait alone; PID: a daemon whose end stops the wait
# Run it inside a session bus of the run's own (dbus-run-session), with a scratch HOME or
# XDG_DATA_HOME, so the user's own keyring is never opened.
#
# Why the wait: gnome-keyring-daemon --unlock returns before it owns org.freedesktop.secrets,
# and the keyring's login collection, the default one, stands a moment later. A call in that
# moment either has the bus start a second daemon for the name (one without the password) or
# reaches a keyring with no unlocked default collection; both end in the keyring asking a person
# for a password, which no one in a test run answers. So nothing may use the keyring before:
# the name has an owner (asked of the bus itself, which starts nothing), the "default" alias
# names a collection, and that collection is unlocked.

# How long the keyring may take to stand, in tenths of a second; each question is bounded too.
private_keyring_tenths=${PRIVATE_KEYRING_TENTHS:-300}

private_keyring_ask() {
  timeout 5 gdbus call --session --timeout 4 "$@" 2>&1
}

# Prints what stands so far and fails while the keyring is not ready.
private_keyring_ready() {
  local owner alias locked
  owner=$(private_keyring_ask --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets) || true
  if [ "$owner" != "(true,)" ]; then
    echo "org.freedesktop.secrets has no owner yet ($owner)"
    return 1
  fi
  alias=$(private_keyring_ask --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.ReadAlias default) || true
  # An alias that names nothing comes back as the path "/".
  if [[ "$alias" != "(objectpath '/org/freedesktop/secrets/collection/"* ]]; then
    echo "the \"default\" alias names no collection yet ($alias)"
    return 1
  fi
  alias=${alias#"(objectpath '"}
  alias=${alias%"',)"}
  locked=$(private_keyring_ask --dest org.freedesktop.secrets --object-path "$alias" \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked) || true
  if [ "$locked" != "(<false>,)" ]; then
    echo "the default collection $alias is not unlocked yet ($locked)"
    return 1
  fi
  echo "the default collection $alias stands unlocked"
}

private_keyring_wait() {
  local daemon=${1:-} state=""
  for _ in $(seq 1 "$private_keyring_tenths"); do
    state=$(private_keyring_ready) && return 0
    if [ -n "$daemon" ] && ! kill -0 "$daemon" 2>/dev/null; then
      echo "private keyring: the daemon ended before its keyring stood: $state" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "private keyring: not ready after $((private_keyring_tenths / 10)) s: $state" >&2
  return 1
}

private_keyring_start() {
  # A non-empty password: with an empty one the keyring asks for one through a prompt.
  printf %s "$1" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || {
    echo "private keyring: gnome-keyring-daemon did not start" >&2
    return 1
  }
  private_keyring_wait
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  if [ $# -eq 0 ]; then
    echo "usage: bash $0 COMMAND [ARGS...]" >&2
    exit 2
  fi
  private_keyring_start test-pass
  exec "$@"
fi
