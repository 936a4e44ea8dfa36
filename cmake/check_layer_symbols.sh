#!/usr/bin/env bash
# check_layer_symbols.sh <archive>... : the static libraries of layered libraries, lowest first.
# Fails when a library uses a symbol that only a later one defines: a function declared in a lower
# layer but defined in a higher one, which the include check cannot see.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
archives=("$@")
for i in "${!archives[@]}"; do
  nm --defined-only "${archives[$i]}" | awk 'NF == 3 { print $3 }' | sort -u >"$work/defined.$i"
  nm --undefined-only "${archives[$i]}" | awk '{ print $NF }' | sort -u >"$work/undefined.$i"
done
found=0
: >"$work/below"
for i in "${!archives[@]}"; do
  sort -u "$work/below" "$work/defined.$i" -o "$work/below"
  comm -23 "$work/undefined.$i" "$work/below" >"$work/missing"
  for j in "${!archives[@]}"; do
    ((j > i)) || continue
    comm -12 "$work/missing" "$work/defined.$j" >"$work/upward"
    if [[ -s "$work/upward" ]]; then
      found=1
      echo "$(basename "${archives[$i]}") uses symbols that only $(basename "${archives[$j]}") defines:"
      c++filt <"$work/upward" | sed 's/^/  /'
    fi
  done
done
if ((found)); then exit 1; fi
echo "${#archives[@]} libraries: every symbol used is defined in its library or below"
