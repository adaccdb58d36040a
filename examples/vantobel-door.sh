#!/bin/sh
# vantobel-door [--check] <node directory> <link> [switches...]
# --check: vantobel check with what the host's entry gives the door, before the first caller.
# <link>: the caller's socket descriptor (a number), or a DOOR_COM driver with its options:
#   stdio, socket:door32, socket:<fd>,raw, tcp:<port> ...
# Whose callers, the home of vantobel.cfg and vantobel.dat, the log: /etc/vantobel/vantobel.conf,
# which the program reads itself (a setting in this environment wins over it).
command=""
if [ "$1" = --check ]; then command=check; shift; fi
node="$1"; link="$2"; shift 2
export DOOR_LOCAL=none      # under a BBS the door never draws on the BBS's own console
case "${link%%,*}" in
  ''|*[!0-9]*) ;;               # a driver already
  *) link=socket:$link ;;       # a descriptor, perhaps with options: 5, 5,raw or Synchronet's %H,%P
esac
# The link's other options come from DOOR_LINK_OPTIONS (autoutf8 in the installed settings
# file): options the entry names itself win.
export DOOR_COM1="$link" DOOR_COM2="$link"
# The program from PATH, unless VANTOBEL names it.
exec "${VANTOBEL:-vantobel}" $command "/D$node" "$@"
