#!/usr/bin/env bash
# The two-node demo: installs what is missing, builds, starts a client and a server node on
# loopback, runs every road of the scenario with trustbusctl and prints, road by road, what
# the nodes answered; then stops the nodes. Exits non-zero if any road ends otherwise than
# expected. What is printed under each road comes from the nodes (their answers, logs and
# store); the script prints only the headings and the verdicts.
# --tpm: the client quotes and extends PCRs with a TPM 2.0 (a swtpm started in the demo's
# folder) instead of its software PCR bank. The swtpm is manufactured first with an EK
# certificate from a private CA in the demo's folder (swtpm_setup --create-ek-cert with
# swtpm_localca), the server trusts that CA as a TPM maker's, and the client's key is enrolled
# through its endorsement and credential activation, with no operator.
# --servers N: N servers share one PostgreSQL store (a private cluster the demo starts and
# stops); the client lists them all, and the last road reads, quotes and replays through the
# others what the first one made.
# --keep: the nodes stay up at the end, so that a person can open the operator's console (its
# address and tokens are printed); stop them with the kill line printed last.
set -uo pipefail
tpm=0
servers=1
keep=0
usage() { echo "usage: scripts/demo.sh [--tpm] [--servers N] [--keep]"; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --tpm) tpm=1 ;;
    --keep) keep=1 ;;
    --servers) [ $# -ge 2 ] && [ "$2" -ge 1 ] 2>/dev/null || usage; servers=$2; shift ;;
    *) usage ;;
  esac
  shift
done
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${TRUSTBUS_BUILD:-$here/build}
run=${TRUSTBUS_DEMO_DIR:-$build/demo}

"$here/scripts/install-deps.sh"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The first run builds the node, its tool and the modules (a few minutes): its progress shows.
# Later runs find them built and say nothing.
if ! cmake --build "$build" --target trustbusd trustbusctl all_modules -- -n 2>/dev/null | grep -q "no work to do"; then
  echo "== building trustbusd, trustbusctl and the modules in $build"
  cmake --build "$build" -j "$(nproc)" --target trustbusd trustbusctl all_modules || exit 1
fi

pids=()
pg_dir=""
stop_nodes() {
  if [ $keep -eq 1 ]; then
    printf '\n   the nodes stay up; stop them with: kill %s' "${pids[*]}"
    [ -n "$pg_dir" ] && printf ' && %s stop %s' "$here/scripts/pg-test-cluster.sh" "$pg_dir"
    printf '\n'
    return
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null
  [ -n "$pg_dir" ] && "$here/scripts/pg-test-cluster.sh" stop "$pg_dir"
}
trap stop_nodes EXIT
if [ "$servers" -gt 1 ]; then
  pg_dir=$(mktemp -u "${TMPDIR:-/tmp}/trustbus-demo-pg.XXXXXX")
  eval "$("$here/scripts/pg-test-cluster.sh" start "$pg_dir")" || exit 1
  export TRUSTBUS_DEMO_SERVERS=$servers TRUSTBUS_DEMO_PG=$TB_TEST_PG TRUSTBUS_DEMO_PG_PASSWORD_FILE=$TB_TEST_PG_PASSWORD_FILE
fi
server_names=(server)  # folders and configurations; with several, the first node is "server-1"
for i in $(seq 2 "$servers"); do server_names+=("server-$i"); done

tcti=""
makers=""
[ $tpm -eq 1 ] && tcti="swtpm:path=$run/swtpm/tpm.sock" && makers="$run/swtpm/makers"
# makes each node's key (trustbusd keygen)
TRUSTBUS_DEMO_TCTI=$tcti TRUSTBUS_DEMO_EK_CA_DIR=$makers "$here/scripts/demo-config.sh" "$run" "$build" || exit 1
cd "$run"
if [ $tpm -eq 1 ]; then
  # The TPM as its maker would ship it: manufactured with RSA and ECC EKs and their
  # certificates in NV, issued by a CA of the demo's own (swtpm_localca, in swtpm/ca); the
  # server trusts that CA's root and issuer, copied to swtpm/makers.
  mkdir -p swtpm/state swtpm/ca swtpm/makers
  printf 'statedir = %s\nsigningkey = %s\nissuercert = %s\ncertserial = %s\n' "$run/swtpm/ca" \
    "$run/swtpm/ca/signkey.pem" "$run/swtpm/ca/issuercert.pem" "$run/swtpm/ca/certserial" >swtpm/localca.conf
  : >swtpm/localca.options
  printf 'create_certs_tool = swtpm_localca\ncreate_certs_tool_config = %s\ncreate_certs_tool_options = %s\nactive_pcr_banks = sha256\n' \
    "$run/swtpm/localca.conf" "$run/swtpm/localca.options" >swtpm/swtpm_setup.conf
  swtpm_setup --tpm2 --tpmstate "$run/swtpm/state" --create-ek-cert --config "$run/swtpm/swtpm_setup.conf" \
    --overwrite >swtpm/setup.log 2>&1 || { echo "swtpm_setup failed:"; cat swtpm/setup.log; exit 1; }
  cp swtpm/ca/swtpm-localca-rootca-cert.pem swtpm/makers/rootca.pem
  cp swtpm/ca/issuercert.pem swtpm/makers/issuer.pem
  swtpm socket --tpm2 --server type=unixio,path=swtpm/tpm.sock --ctrl type=unixio,path=swtpm/tpm.sock.ctrl \
    --tpmstate dir=swtpm/state --flags not-need-init,startup-clear >swtpm/swtpm.log 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [ -S swtpm/tpm.sock ] && break; sleep 0.05; done
  [ -S swtpm/tpm.sock ] || { echo "swtpm did not start:"; cat swtpm/swtpm.log; exit 1; }
fi
for n in "${server_names[@]}" client; do "$build/bin/trustbusd" check --config "$n.json" >/dev/null || exit 1; done
ctl() { local node=$1; shift; "$build/bin/trustbusctl" --node "$node" "$@"; }


declare -A pid_of
start_node() {  # start_node NAME
  "$build/bin/trustbusd" --config "$1.json" >"$1/stdout.log" 2>"$1/stderr.log" &
  pids+=($!)
  pid_of[$1]=$!
  for _ in $(seq 200); do [ -S "$1/control.sock" ] && return 0; sleep 0.05; done
  echo "node $1 did not start:"; cat "$1/stderr.log"; exit 1
}
for n in "${server_names[@]}"; do start_node "$n"; done
start_node client
for _ in $(seq 200); do [ "$(ctl client status | jq .connected)" = "$servers" ] && break; sleep 0.05; done
# The server the client's steps on "server" go to (its folder): the roads are issued there, so
# that what a road sends to the client comes back to the server that began it.
folder() { [ "$1" = server-1 ] && echo server || echo "$1"; }
srv=server
if [ "$servers" -gt 1 ]; then
  for _ in $(seq 200); do
    peer=$(ctl client status | jq -r '.roles.server.peer // empty')
    [ -n "$peer" ] && break; sleep 0.05
  done
  srv=$(folder "$peer")
fi

failures=0
heading() { printf '\n== %s\n' "$*"; }
expect() {  # expect WHAT ACTUAL EXPECTED
  if [ "$2" = "$3" ]; then printf '   ok: %s = %s\n' "$1" "$2"
  else printf '   FAILED: %s = %s, expected %s\n' "$1" "$2" "$3"; failures=$((failures + 1)); fi
}
new_lines() {  # new_lines FILE MARK_VAR: what FILE gained since the mark, indented
  local file=$1 from=${!2:-0}
  tail -n +"$((from + 1))" "$file" | sed 's/^/   | /'
  printf -v "$2" '%s' "$(wc -l <"$file")"
}
cmark=0; smark=0

heading "nodes"
ctl "$srv" status | jq -c '{node, address}'
ctl client status | jq -c '{node, address, connected}'
if [ $tpm -eq 1 ]; then grep -h "tpm2 backend" client/stdout.log | sed 's/^/   | /'; fi

console_url=""
console_info() {  # the console's address (from the server's first line about it) and tokens
  for _ in $(seq 200); do
    console_url=$(grep -ho 'console: listening on https://[^ ]*' "$srv/stdout.log" | head -n 1 | sed 's/.* //')
    [ -n "$console_url" ] && break; sleep 0.05
  done
  echo "   address:        $console_url"
  echo "   operator token: $(awk '$1 == "operator" {print $3}' "$srv/console_tokens")"
  echo "   viewer token:   $(awk '$1 == "viewer" {print $3}' "$srv/console_tokens")"
  echo "   (its certificate is the demo's own: $run/$srv/console.crt)"
}
heading "the operator's console (docs/console.md)"
console_info
expect "the console is listening" "$([ -n "$console_url" ] && echo yes)" yes

node_field() { ctl "$srv" nodes --json | jq -r --arg f "$1" '.[] | select(.name == "client-1") | .[$f]'; }
wait_field() {  # wait_field FIELD VALUE: until the server's view of client-1 shows it
  for _ in $(seq 200); do [ "$(node_field "$1")" = "$2" ] && return 0; sleep 0.05; done; return 1
}
if [ $tpm -eq 1 ]; then
  heading "enrollment rooted in the TPM: the client offers its quote key with its EK certificate, the server checks it against the maker's CA and has the TPM activate a credential; no operator"
  grep -h "tcm_quote: endorsement" client/stdout.log | sed 's/^/   | /'
  wait_field standing good || true
  ctl "$srv" nodes | sed 's/^/   | /'
  expect "client-1 enrolled with no approval" "$(node_field key)" approved
  expect "client-1's key rooted by" "$(node_field root)" ek_ca
  expect "client-1's key of the class" "$(node_field class)" tpm
  echo "   the EK certificate's subject: $(ctl "$srv" nodes --json | jq -r '.[] | select(.name == "client-1") | .ek.subject')"
  echo "   its issuer: $(ctl "$srv" nodes --json | jq -r '.[] | select(.name == "client-1") | .ek.issuer')"
  expect "client-1 attested with no approval" "$(node_field standing)" good
else
  heading "enrollment over the network: the client offers its quote key, an operator approves it"
  wait_field key pending || true
  ctl "$srv" nodes | sed 's/^/   | /'
  expect "client-1's key waits for approval" "$(node_field key)" pending
  ctl "$srv" nodes approve client-1 | sed 's/^/   /'
  wait_field standing good || true
  ctl "$srv" nodes | sed 's/^/   | /'
  expect "client-1 attested after approval" "$(node_field standing)" good
fi
expect "the first quote registered PCR 8" "$(node_field last_verdict)" 0
grep -h "attest_registry" "$srv/audit.log" | sed 's/^/   | /'

heading "sign-on: a wrong password, an unknown user, the right password"
for try in "alice:wrong-pass AUTHFAIL 4" "mallory:whatever NOUSER 3" "alice:alice-pass SUCCEED 1"; do
  set -- $try
  r=$(ctl client cmd login "$1" --wait 2)
  code=$(jq -r '(.ended // .last_sent.message).records[0].return_code' <<<"$r")
  info=$(jq -r '(.ended // .last_sent.message).records[0].return_info' <<<"$r" | tr -d '\n')
  echo "   login ${1%%:*}: return_code $code ($info)"
  expect "return code for ${1%%:*}" "$code" "$3"
done
echo "   client state as the client's logs show it:"
grep -h "login" client/audit.log client/error.log | sed 's/^/   | /'
expect "alice bound to the client" "$(ctl "$srv" store get 4112,3 user_name=alice | jq -r .record.proc_uuid)" \
       "$(ctl client status | jq -r .address)"

heading "PIK enrollment: key state -> pik_gen -> stamp -> user information -> role probe"
sleep 0.3
new_lines "$srv/stdout.log" smark
new_lines client/stdout.log cmark
expect "role probe saw the request" "$(grep -c 'userinfo role is  server_state role is 2' "$srv/stdout.log")" 1

heading "file reads: granted and served, refused by the label rule, unlabelled"
for f in "readme.txt 2 none" "secret.txt 5 -2" "notes.txt 5 -1"; do
  set -- $f
  jq -n --arg f "$1" '{kind: "769,3", record: {filename: $f, requestor: "alice"}}' >req.json
  r=$(ctl client send req.json --wait 5)
  jq -c '.ended | {kind: [.type, .subtype], record: (.records[0] | del(.file_data))}' <<<"$r" | sed 's/^/   /'
  expect "$1 answered with" "$(jq -r '.ended.subtype' <<<"$r")" "$2"
  [ "$3" != none ] && expect "$1 notice result" "$(jq -r '.ended.records[0].result' <<<"$r")" "$3"
done
new_lines "$srv/stdout.log" smark

heading "key-set messages: localkeyset_gen and remotekey_send"
jq -n --arg u "$(ctl client status | jq -r .uuid)" \
  '{kind: "576,4", record: {name: "localkeyset_gen", return_value: ""},
    expansions: [{kind: "512,13", record: {proc_name: "keytool", node_uuid: $u, user_name: "alice"}}]}' >lk.json
r=$(ctl client send lk.json --wait 5)
jq -c '.ended | {route, kind: [.type, .subtype], record: .records[0]}' <<<"$r" | sed 's/^/   /'
expect "localkeyset_gen answered with a (512 13) message" "$(jq -r '.ended.type' <<<"$r")" 512
r=$(ctl client cmd remotekey_send "" --wait 5)
jq -c '.ended | {route, kind: [.type, .subtype], record: .records[0]}' <<<"$r" | sed 's/^/   /'
expect "remotekey_send answered with a (512 13) message" "$(jq -r '.ended.type' <<<"$r")" 512
new_lines client/stdout.log cmark

verdict() {  # verdict RESPONSE: the PCR verdict a quote ended with
  jq -r '.ended.expansions[] | select(.type == 25344) | .record.verify_result' <<<"$1"
}
quote() {  # quote [FROM]: a pcrquote of client-1's PCR 8, issued on the server
  if [ -n "${1:-}" ]; then
    jq -n --arg from "$1" '{from: $from, kind: "576,4", record: {name: "pcrquote", return_value: "8@client-1"}}' >q.json
    ctl "$srv" send q.json --wait 5
  else ctl "$srv" cmd pcrquote 8 --node client-1 --wait 5; fi
}
alice_bound() {  # yes when the server holds alice bound to the client
  [ "$(ctl "$srv" store get 4112,3 user_name=alice | jq -r .record.proc_uuid)" = "$(ctl client status | jq -r .address)" ] \
    && echo yes || echo no
}
sign_on_again() {  # alice signs on again (a node that turns failing signs its users off)
  ctl client cmd login alice:alice-pass --wait 5 >/dev/null
}
read_file() {  # read_file NAME: the subtype the read of NAME ended with, and the notice's result
  jq -n --arg f "$1" '{kind: "769,3", record: {filename: $f, requestor: "alice"}}' >req.json
  ctl client send req.json --wait 5 | jq -r '.ended | "\(.subtype) \(.records[0].result // "none")"'
}
heading "remote attestation: pcrquote 8 --node client-1 (the enrollment's quote registered PCR 8)"
r=$(quote); echo "   quote: verdict $(verdict "$r")"; expect "a quote now is the same" "$(verdict "$r")" 1
bank="software quote, sm3 bank"
[ $tpm -eq 1 ] && bank="tpm2 quote, sha256 bank, sm2 key"
expect "the stored report says its bank" "$(ctl "$srv" store list 13088,5 | jq -r '.records[0].record.userinfo.describe')" "$bank"
new_lines "$srv/stdout.log" smark
r=$(quote tamper)
echo "   quote with a tampered signature: verifier result $(jq -r '.ended.expansions[] | select(.type == 13056) | .record.result' <<<"$r"), verdict $(verdict "$r")"
expect "tampered quote rejected (bad signature)" "$(verdict "$r")" 5
expect "alice signed off when client-1 turned failing" "$(alice_bound)" no
echo "   the file gate: a read from a node whose last verdict failed (alice signed on again)"
sign_on_again
expect "readme.txt from a failing node" "$(read_file readme.txt)" "5 -3"
grep -h "trust_gate" "$srv/audit.log" | tail -n 1 | sed 's/^/   | /'
r=$(quote); expect "a good quote again" "$(verdict "$r")" 1
expect "readme.txt after a good quote" "$(read_file readme.txt)" "2 none"
echo "   pcrwrite from policy digests boot and kernel extends PCR 8:"
r=$(ctl client cmd policy_pcrwrite "8:boot|kernel" --wait 5)
jq -c '.ended | {command: .records[0], pcr_data: .expansions[0].record.size}' <<<"$r" | sed 's/^/   /'
new_lines client/stdout.log cmark
r=$(quote); echo "   quote after the pcrwrite: verdict $(verdict "$r")"; expect "quote after pcrwrite differs" "$(verdict "$r")" 2
sign_on_again
expect "readme.txt from a node whose PCR 8 changed" "$(read_file readme.txt)" "5 -3"
report=$(ctl "$srv" store list 13088,5 | jq -c '.records[0].record')
jq -n --argjson r "$report" '{from: "replay", kind: "576,4", record: {name: "pcrquote", return_value: "8"},
   expansions: [{kind: "13088,5", record: $r}]}' >replay.json
r=$(ctl "$srv" send replay.json --wait 5)
echo "   replay of the first quote's report: verifier result $(jq -r '.ended.expansions[] | select(.type == 13056) | .record.result' <<<"$r"), verdict $(verdict "$r")"
expect "replayed quote rejected (nonce already used)" "$(verdict "$r")" 6
new_lines "$srv/stdout.log" smark
echo "   the server's records of client-1: its standing and its nonce, report and verdict chain"
ctl "$srv" nodes | sed 's/^/   | /'
ctl "$srv" nodes history client-1 | sed 's/^/   | /'
grep -h "attest_registry: node" "$srv/audit.log" | sed 's/^/   | /'

heading "pcrwrite composed from unit sets (PCR 9), and from policies (PCR 10)"
pcr9() {  # pcr9 before|after: the client's PCR 9 from its software bank, or the TPM's as the extender read it
  if [ $tpm -eq 1 ]; then grep -h "pcr_extender: pcr 9 $1" client/stdout.log | tail -n 1 | awk '{print $NF}'
  else ctl client store get TCM_BANK_PCR_VALUE pcr_index=9 2>/dev/null | jq -r '.record.pcr_value'; fi
}
before=$(pcr9 before)
[ -n "$before" ] || [ $tpm -eq 1 ] || before="(never extended: 32 zero bytes)"
r=$(ctl client cmd unitset_pcrwrite "9:bootloader|services" --wait 5)
jq -c '.ended | {command: .records[0], pcr_data_bytes: .expansions[0].record.size}' <<<"$r" | sed 's/^/   /'
[ $tpm -eq 1 ] && before=$(pcr9 before)
after=$(pcr9 after)
echo "   PCR 9 before: $before"; echo "   PCR 9 after:  $after"
expect "unit-set data gathered" "$(jq -r '.ended.expansions[0].record.size' <<<"$r")" 96
r=$(ctl client cmd policy_pcrwrite "10:kernel" --wait 5)
jq -c '.ended | {command: .records[0], pcr_data_bytes: .expansions[0].record.size}' <<<"$r" | sed 's/^/   /'
expect "policy data gathered" "$(jq -r '.ended.expansions[0].record.size' <<<"$r")" 32
new_lines client/stdout.log cmark

if [ "$servers" -gt 1 ]; then
  heading "several servers on one store: what $srv made, the others hold"
  for n in "${server_names[@]}"; do
    [ "$n" = "$srv" ] && continue
    expect "alice's binding on $n" "$(ctl "$n" store get 4112,3 user_name=alice | jq -r .record.proc_uuid)" \
           "$(ctl client status | jq -r .address)"
    r=$(ctl "$n" send "$run/replay.json" --wait 5)
    expect "the first report replayed at $n (its nonce was used at $srv)" "$(verdict "$r")" 6
  done
  echo "   the client's steps on \"server\" go to $srv; it is killed (SIGKILL)"
  { kill -9 "${pid_of[$srv]}" && wait "${pid_of[$srv]}"; } 2>/dev/null
  now=""
  for _ in $(seq 200); do
    now=$(folder "$(ctl client status | jq -r 'if .roles.server.up then .roles.server.peer else "" end')")
    [ -n "$now" ] && [ "$now" != "$srv" ] && break; sleep 0.05
  done
  echo "   the client goes on through $now"
  r=$(ctl client cmd login alice:alice-pass --wait 10)
  expect "sign-on through $now" "$(jq -r '.ended.records[0].return_code' <<<"$r")" 1
  r=$(ctl "$now" cmd pcrquote 8 --node client-1 --wait 10)
  echo "   quote of client-1 issued on $now: verdict $(verdict "$r")"
  expect "$now compares with the PCR 8 registered on $srv (changed by the pcrwrite)" "$(verdict "$r")" 2
fi

if [ $keep -eq 1 ]; then
  heading "the operator's console stays up"
  console_info
fi

heading "summary"
if [ $failures -eq 0 ]; then echo "   every road ended as expected"; else echo "   $failures check(s) failed"; fi
exit $((failures > 0))
