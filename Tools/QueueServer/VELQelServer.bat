#!/bin/sh
# Starts the local render queue server that sits in this script's folder, with the arguments
# this script was given. A link to the script is followed to the script itself, and exec keeps
# the process named after the server's executable.
self=$0
while [ -L "$self" ]; do
  target=$(readlink -- "$self") || break
  case $target in
    /*) self=$target ;;
    *) self=$(dirname -- "$self")/$target ;;
  esac
done
here=$(CDPATH= cd -- "$(dirname -- "$self")" && pwd -P) || exit 1
exec "$here/VELQelServer.exe" "$@"
