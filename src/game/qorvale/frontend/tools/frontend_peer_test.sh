#!/bin/sh
# Two front ends meet in a lobby through the services stand-in: the host signs in on the login screen, the member
# by its remembered login; the host goes 11 -> 13 -> 14 -> 17 -> 18, the member 11 -> 15 -> 17 -> 18; both list
# the same two entrants and the member backs out to the main menu. Then, with no service, the host plays offline
# and hosts a spawned lobby up to 18. Arguments: <frontend peer> <python3> <qor_services.py>.
set -u
peer=$1
python=$2
services=$3
work=$(mktemp -d)
service=
trap '[ -n "$service" ] && kill $service 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_DATA_HOME"

states() {
    grep -o '"state":[0-9]*' "$1" | cut -d: -f2 | tr '\n' ' '
}
fail() {
    echo "FAIL $1"
    cat "$work/host.out" "$work/member.out" 2>/dev/null
    exit 1
}

"$python" "$services" > "$work/port" 2> "$work/service.err" &
service=$!
for i in $(seq 600); do
    grep -q . "$work/port" && break
    sleep 0.1
done
port=$(head -n 1 "$work/port")
[ -n "$port" ] || { echo "FAIL: the services did not start"; cat "$work/service.err"; exit 1; }

ZYR_SVC_USER=1001:Hana "$peer" host "tcp://127.0.0.1:$port" hana secret-h > "$work/host.out" 2>&1 &
host=$!
# The member looks once the host is in its lobby.
for i in $(seq 400); do
    grep -q '"state":18' "$work/host.out" && break
    sleep 0.05
done
ZYR_SVC_USER=1002:Milo "$peer" member "tcp://127.0.0.1:$port" milo secret-m > "$work/member.out" 2>&1
member_status=$?
wait $host
host_status=$?
[ $host_status -eq 0 ] && [ $member_status -eq 0 ] || fail "host $host_status, member $member_status"

host_states=$(states "$work/host.out")
member_states=$(states "$work/member.out")
case "$host_states" in
    "0 2 22 3 4 11 13 14 17 18 "*) ;;
    *) fail "host states: $host_states" ;;
esac
case "$member_states" in
    "0 2 3 4 11 15 17 18 "*"4 ") ;;
    *) fail "member states: $member_states" ;;
esac
grep '"entrants"' "$work/host.out" > "$work/host.entrants"
grep '"entrants"' "$work/member.out" > "$work/member.entrants"
cmp -s "$work/host.entrants" "$work/member.entrants" || fail "the entrants differ"
[ "$(grep -o '","' "$work/host.entrants" | wc -l)" -eq 1 ] || fail "not two entrants"
grep -q '"member_left":true' "$work/host.out" || fail "the host did not see the member leave"
echo "ok online"

kill $service 2>/dev/null
wait $service 2>/dev/null
service=
# A port nobody listens on: the host plays offline.
ZYR_SVC_USER=1001:Hana "$peer" host "tcp://127.0.0.1:1" hana secret-h > "$work/host.out" 2>&1 || fail "offline host"
case "$(states "$work/host.out")" in
    *"4 13 14 17 18 ") ;;
    *) fail "offline host states: $(states "$work/host.out")" ;;
esac
echo "ok offline"
