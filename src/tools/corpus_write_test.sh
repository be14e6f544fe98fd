#!/usr/bin/env bash
# A corpus program writes its files into a folder and exits 0; when a file cannot be written out (it is a link to
# /dev/full, so the bytes fail only when they are flushed), the program removes it, reports it and exits non-zero.
set -euo pipefail
program="$1"
first="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir "$work/good"
"$program" "$work/good"
[ -s "$work/good/$first" ] || { echo "$first was not written"; exit 1; }

if [ -w /dev/full ]; then
    mkdir "$work/full"
    ln -s /dev/full "$work/full/$first"
    if "$program" "$work/full" 2> "$work/stderr.txt"; then
        echo "a file that could not be written was reported as written"
        exit 1
    fi
    grep -q "could not write" "$work/stderr.txt" || { echo "no message"; cat "$work/stderr.txt"; exit 1; }
    [ ! -L "$work/full/$first" ] || { echo "the failed file was left behind"; exit 1; }
fi
echo "corpus written; a failed write is reported"
