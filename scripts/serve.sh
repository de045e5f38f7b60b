#!/usr/bin/env bash
# Runs kabhost serve with its log on stderr as ever, and once the server
# listens, tells how to call in on the addresses it really serves (ports
# from the site or the command line, port 0 resolved). A port that is taken
# stops the server with a log line naming the setting and the option to
# change.
#
# usage: serve.sh KABHOST [kabhost serve's options...]
set -uo pipefail
kabhost=$1
shift

# call WAY HOST PORT: how a caller reaches that way in, for the sysop.
call() {
  local way=$1 host=$2 port=$3 bare
  # Any address of this machine: the sysop calls in on loopback.
  case $host in
  0.0.0.0) host=127.0.0.1 ;;
  "[::]") host="[::1]" ;;
  esac
  bare=${host#[}
  bare=${bare%]}
  case $way in
  telnet) printf 'telnet %s %s' "$bare" "$port" ;;
  SSH) printf 'ssh -p %s NAME@%s' "$port" "$bare" ;;
  web) printf 'http://%s:%s/ in a browser' "$host" "$port" ;;
  *) printf '%s %s:%s' "$way" "$host" "$port" ;;
  esac
}

# announce LINE: the server's "listening on A:P (way), ..., lines ..." as
# the commands that call in.
announce() {
  local rest=${1#*listening on } calls=() wildcard=
  while [[ $rest =~ ^(\[[^]]*\]|[^ ,]+):([0-9]+)\ \(([A-Za-z]+)\),\ (.*)$ ]]; do
    [[ ${BASH_REMATCH[1]} == 0.0.0.0 || ${BASH_REMATCH[1]} == "[::]" ]] && wildcard=1
    calls+=("$(call "${BASH_REMATCH[3]}" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}")")
    rest=${BASH_REMATCH[4]}
  done
  local text="" i
  for ((i = 0; i < ${#calls[@]}; i++)); do
    if ((i == 0)); then
      text=${calls[i]}
    elif ((i == ${#calls[@]} - 1)); then
      text+=", or ${calls[i]}"
    else
      text+=", ${calls[i]}"
    fi
  done
  local elsewhere="; callers from elsewhere use this machine's address"
  [ -n "$wildcard" ] || elsewhere=""
  printf 'KAB is ready: %s%s (Ctrl-C stops it)\n' "$text" "$elsewhere"
}

# Passes the log on to stderr line by line and announces the addresses once.
# It outlives a Ctrl-C, so the server's last lines (the log-offs) still pass.
follow() {
  trap '' INT TERM
  local line told=
  while IFS= read -r line; do
    printf '%s\n' "$line" >&2
    if [[ -z $told && $line == *" listening on "* ]]; then
      told=1
      announce "$line"
    fi
  done
}

# exec: signals for the server (Ctrl-C, a SIGTERM to this process) reach it.
exec "$kabhost" serve "$@" 2> >(follow)
