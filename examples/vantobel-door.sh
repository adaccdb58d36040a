#!/bin/sh
# vantobel-door.sh <node directory> <socket descriptor or "stdio"> [switches...]
node="$1"; link="$2"; shift 2
export EZY=/srv/ezycom
cd /srv/vantobel            # vantobel.cfg and vantobel.dat live here
case "$link" in
  stdio) export DOOR_COM1=stdio,autoutf8 DOOR_COM2=stdio,autoutf8 ;;
  *)     export DOOR_COM1=socket:$link,autoutf8 DOOR_COM2=socket:$link,autoutf8 ;;
esac
# The program from PATH, unless VANTOBEL names it.
exec "${VANTOBEL:-vantobel}" "/D$node" "$@"
