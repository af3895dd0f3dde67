#!/usr/bin/env bash
# Times `pelorusctl list` over a plant staged on this machine: real gateways, some killed
# with SIGKILL (their names stay), some stopped with SIGSTOP (they accept connections and
# never answer), and more names bound to the answering gateways to reach the total.
#
#   bench/list_plant.sh BUILD_DIR [TOTAL [DEAD [FROZEN [ANSWERING]]]]   # defaults 200 40 5 5
#
# Everything runs on loopback in a temporary directory and is stopped at the end.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [TOTAL [DEAD [FROZEN [ANSWERING]]]]}" && pwd)
total=${2:-200} dead=${3:-40} frozen=${4:-5} answering=${5:-5}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for port in $(shuf -i 20000-60000 -n 50); do  # a loopback port nothing listens on
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
omniNames -start "$port" -always -datadir "$work" -ORBendPoint "giop:tcp:127.0.0.1:$port" >"$work/ns.log" 2>&1 &
pids+=($!)
export ORBInitRef="NameService=corbaname::1.2@127.0.0.1:$port" PELORUS_REGISTRY=$work/registry.db
export PELORUS_SIMULATOR_FILES=$work/files
until nameclt list >/dev/null 2>&1; do sleep 0.05; done
"$build/tools/pelorus-regsvr/pelorus-regsvr" "$build/providers/simulator/libpelorus_simulator.so" >/dev/null
"$build/tools/pelorus-reg/pelorus-reg" add "$("$build/tools/pelorus-reg/pelorus-reg" appid)" /f >/dev/null

host=$(hostname | sed 's/[./\\]/\\&/g')
start() {  # start NAME: a gateway, its pid in $started once its name is bound
  "$build/host/pelorus" -ORBendPoint giop:tcp:127.0.0.1: /L:4 "$1" Pelorus.Simulator &
  started=$!
  pids+=("$started")
  until nameclt resolve "kel.kel/$host.Server/$1.Controller" >/dev/null 2>&1; do sleep 0.02; done
}
for i in $(seq 1 "$answering"); do start "Live$i"; done
for i in $(seq 1 "$dead"); do start "Dead$i"; kill -KILL "$started"; wait "$started" 2>/dev/null || true; done
for i in $(seq 1 "$frozen"); do start "Frozen$i"; kill -STOP "$started"; done
extra=$((total - answering - dead - frozen))
for i in $(seq 1 "$extra"); do
  ior=$(nameclt resolve "kel.kel/$host.Server/Live$((i % answering + 1)).Controller")
  nameclt bind "kel.kel/$host.Server/Copy$i.Controller" "$ior" >/dev/null
done

ctl=$build/tools/pelorusctl/pelorusctl
for args in --no-ping "--timeout 1" "--timeout 2"; do
  begin=$(date +%s.%N)
  # shellcheck disable=SC2086  # the options split into words on purpose
  "$ctl" list $args >"$work/list.txt"
  end=$(date +%s.%N)
  awk -v t="$args" -v b="$begin" -v e="$end" 'NR > 1 { n++; s[$2]++ }
    END { printf "list %s: %d bindings in %.2f s:", t, n, e - b
          for (k in s) printf " %d %s", s[k], k; print "" }' "$work/list.txt"
done
