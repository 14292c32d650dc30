#!/usr/bin/env bash
# Lays out a runnable two-node deployment from config/demo in OUTDIR: the configurations,
# routes, seed data and file tree, with the build's folders, a free port and each node's key
# fingerprint pinned in the other's configuration. Prints nothing on success.
# With TRUSTBUS_DEMO_TCTI set, the client's quote module and PCR extender use the TPM that
# TCTI string names (the tpm2 backend, docs/tpm.md) instead of the software bank.
# With TRUSTBUS_DEMO_EK_CA_DIR set, the servers enroll quote keys through the TPM's endorsement
# ("accept": "ek_ca", docs/attestation.md), trusting the makers' CA certificates in that folder.
# With TRUSTBUS_DEMO_SERVERS=N (N > 1) there are N servers, "server-1" (in the folder and
# configuration named server) and "server-2" to "server-N", on the PostgreSQL database TRUSTBUS_DEMO_PG names (a libpq connection string;
# the password in the file TRUSTBUS_DEMO_PG_PASSWORD_FILE), and the client lists them all.
# usage: scripts/demo-config.sh OUTDIR [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: demo-config.sh OUTDIR [BUILD_DIR]}
build=$(cd "${2:-$here/build}" && pwd)
# A port below the kernel's range for outgoing connections (which many parallel tests fill),
# and one nothing listens on yet.
pick_port() {
  local low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 12000 ] || low=32768
  for _ in $(seq 50); do
    local p=$(( 10000 + (RANDOM * 32768 + RANDOM) % (low - 10000) ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo $(( 10000 + RANDOM % 2000 ))
}
port=${TRUSTBUS_DEMO_PORT:-$(pick_port)}

rm -rf "$out"
mkdir -p "$out/client" "$out/server"
cp -r "$here/config/demo/." "$out/"
# The deployment's routes (the ones installed), and the demonstration's own: a tampered quote
# and a replayed report.
jq -s '{routes: (.[0].routes + .[1].routes)}' "$out/routes.json" "$out/demo_routes.json" >"$out/routes.all.json"
mv "$out/routes.all.json" "$out/routes.json"
rm "$out/demo_routes.json"
mv "$out/files" "$out/server/files"
zeros=0000000000000000000000000000000000000000000000000000000000000000

fill() {  # fill FILE SERVER_FP CLIENT_FP
  sed -i -e "s|@FORMATS@|$here/formats|g" -e "s|@MODULES@|$build/modules|g" \
         -e "s|@PEERS@|$build/peer_modules|g" -e "s|@PORT@|$port|g" \
         -e "s|@SERVER_FP@|$2|g" -e "s|@CLIENT_FP@|$3|g" "$1"
}
for n in client server; do cp "$out/$n.json" "$out/$n.json.in"; fill "$out/$n.json" $zeros $zeros; done
server_fp=$("$build/bin/trustbusd" keygen --config "$out/server.json")
client_fp=$("$build/bin/trustbusd" keygen --config "$out/client.json")
for n in client server; do mv "$out/$n.json.in" "$out/$n.json"; fill "$out/$n.json" "$server_fp" "$client_fp"; done
sed -i 's|"root": "files"|"root": "server/files"|' "$out/server.json"
# The console's TLS key and certificate, and a token for an operator and one for a viewer
# (docs/console.md): made here, never built in.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$out/server/console.key" -out "$out/server/console.crt" 2>/dev/null
chmod 600 "$out/server/console.key"
( umask 077
  printf '# ROLE NAME TOKEN\noperator demo-operator %s\nviewer demo-viewer %s\n' \
    "$(openssl rand -hex 24)" "$(openssl rand -hex 24)" >"$out/server/console_tokens" )
if [ -n "${TRUSTBUS_DEMO_TCTI:-}" ]; then
  jq --arg tcti "$TRUSTBUS_DEMO_TCTI" '.modules |= map(
       if type == "object" and (.name == "tcm_quote" or .name == "pcr_extender")
       then .para = ((.para // {}) + {backend: "tpm2", tcti: $tcti}) else . end)' \
     "$out/client.json" >"$out/client.json.tpm"
  mv "$out/client.json.tpm" "$out/client.json"
fi

if [ -n "${TRUSTBUS_DEMO_EK_CA_DIR:-}" ]; then
  jq --arg dir "$TRUSTBUS_DEMO_EK_CA_DIR" '.modules |= map(
       if type == "object" and .name == "attest_registry"
       then .para = ((.para // {}) + {accept: "ek_ca", ek_ca_dir: $dir}) else . end)' \
     "$out/server.json" >"$out/server.json.ek"
  mv "$out/server.json.ek" "$out/server.json"
fi

servers=${TRUSTBUS_DEMO_SERVERS:-1}
if [ "$servers" -gt 1 ]; then
  store=$(jq -n --arg c "${TRUSTBUS_DEMO_PG:?TRUSTBUS_DEMO_PG names the shared database}" \
                --arg p "${TRUSTBUS_DEMO_PG_PASSWORD_FILE:-}" '{postgresql: $c} + (if $p != "" then {password_file: $p} else {} end)')
  # A route step on "server" goes to a peer of that name before the peers of that role: with
  # several servers none is named so, and each answers to the role.
  jq --argjson s "$store" '.store = $s | .name = "server-1" | .roles = ["server"]' "$out/server.json" >"$out/server.json.pg" &&
    mv "$out/server.json.pg" "$out/server.json"
  jq '.network.peers |= map(if .name == "server" then .name = "server-1" | .roles = ["server"] else . end)' "$out/client.json" >"$out/client.json.pg" &&
    mv "$out/client.json.pg" "$out/client.json"
  for i in $(seq 2 "$servers"); do
    n=server-$i
    mkdir -p "$out/$n"
    cp -p "$out/server/console.key" "$out/server/console.crt" "$out/server/console_tokens" "$out/$n/"
    p=$(pick_port)
    # The same modules and files as the first server; its own key, port, logs and socket.
    sed -e "s|\"server/|\"$n/|g" -e "s|\"$n/files\"|\"server/files\"|" "$out/server.json" |
      jq --arg n "$n" --arg listen "127.0.0.1:$p" '.name = $n | .roles = ["server"] | .network.listen = $listen' >"$out/$n.json"
    fp=$("$build/bin/trustbusd" keygen --config "$out/$n.json")
    jq --arg n "$n" --arg c "127.0.0.1:$p" --arg fp "$fp" \
       '.network.peers += [{name: $n, roles: ["server"], connect: $c, fingerprint: $fp}]' \
       "$out/client.json" >"$out/client.json.pg" && mv "$out/client.json.pg" "$out/client.json"
  done
fi
