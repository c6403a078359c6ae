#!/bin/bash
# The demo's push relay. The demo has no push service and no provider key,
# so the real relay would end at its first push and be started again every
# 5 s, each time paging its fault. In its place (/usr/local/kv742/bin/pushrelay
# of the demo alone) this holds the relay's place on the event port as the
# real one does, answers each push "NS", and writes every line the server
# sends into push.log of the server's working folder, where the demo's
# README shows the pushes. It ends, as the real relay does, when the server
# refuses it or the connection ends.
exec 3<>/dev/tcp/127.0.0.1/50070 || exit 0
printf 'CLIENT PUSH\n' >&3
while IFS= read -r line <&3; do
  printf '%s %s\n' "$(date +%T)" "$line" >>push.log
  case "$line" in
    PN\ * | TN) printf 'NS\n' >&3 ;;
    ERROR*) exit 1 ;;
  esac
done
exit 1
