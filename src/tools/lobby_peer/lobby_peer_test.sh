#!/bin/sh
# Two lobby peers sign in at the online services stand-in and meet in a lobby, over tcp, tls and ws: the host
# registers a lobby, the member finds and joins it, both list the same two entrants, the member leaves and the host
# closes. Arguments: <lobby peer> <python3> <qor_services.py> <folder of the test certificate and key>.
set -u
peer=$1
python=$2
services=$3
data=$4
work=$(mktemp -d)
trap 'kill $service 2>/dev/null; rm -rf "$work"' EXIT

run() {
    kind=$1
    shift
    # A file of each run's own: the shell opens a background job's output when the job starts, so a file shared
    # with the run before could still show that run's port to the wait below.
    portfile="$work/port.$kind"
    "$python" "$services" "$@" > "$portfile" 2> "$work/service.err" &
    service=$!
    # A loaded machine may take a while to start python.
    for i in $(seq 600); do
        grep -qs . "$portfile" && break
        sleep 0.1
    done
    port=$(head -n 1 "$portfile")
    [ -n "$port" ] || { echo "FAIL $kind: the services did not start"; cat "$work/service.err"; exit 1; }
    ZYR_SVC_USER=1001:Hana "$peer" host "$kind://127.0.0.1:$port" hana secret-h > "$work/host.out" 2>&1 &
    host=$!
    ZYR_SVC_USER=1002:Milo "$peer" member "$kind://127.0.0.1:$port" milo secret-m > "$work/member.out" 2>&1
    member_status=$?
    wait $host
    host_status=$?
    kill $service 2>/dev/null
    wait $service 2>/dev/null
    if [ $host_status -ne 0 ] || [ $member_status -ne 0 ]; then
        echo "FAIL $kind: host $host_status, member $member_status"
        cat "$work/host.out" "$work/member.out"
        exit 1
    fi
    grep '^entrant' "$work/host.out" > "$work/host.entrants"
    grep '^entrant' "$work/member.out" > "$work/member.entrants"
    if [ "$(wc -l < "$work/host.entrants")" -ne 2 ] || ! cmp -s "$work/host.entrants" "$work/member.entrants"; then
        echo "FAIL $kind: the entrants differ"
        cat "$work/host.out" "$work/member.out"
        exit 1
    fi
    # Slots 0 and 1 hold the two accounts. Which one holds which is a race: the member can find the lobby as soon
    # as it is registered, and its join may reach the host before the host's own.
    sort -k4 "$work/host.entrants" | awk '{print $3, $4}' > "$work/host.accounts"
    cut -d' ' -f2 "$work/host.entrants" | sort > "$work/host.slots"
    if [ "$(tr '\n' ' ' < "$work/host.accounts")" != "4 1001 4 1002 " ] || [ "$(tr '\n' ' ' < "$work/host.slots")" != "0 1 " ]; then
        echo "FAIL $kind: unexpected entrants"; cat "$work/host.entrants"; exit 1
    fi
    grep -q '^member left$' "$work/host.out" || { echo "FAIL $kind: the host did not see the member leave"; exit 1; }
    echo "ok $kind"
}

run tcp
run tls --tls "$data/server_certificate.pem" "$data/server_key.pem"
run ws --ws
