#!/usr/bin/env bash
# The scrub's rate and the cost of an upload of a file already stored, for one
# build of pylo-store-service (run it for two builds to compare them):
#
#   bench/service-figures/scrub.sh SERVICE_BINARY [GIB] [MIB]
#
# 1. GIB (default 1) of 16 MiB objects laid out as the service keeps them, and
#    one `--scrub` pass over them (skipped by a build without --scrub). The
#    objects were just written, so they are read from the page cache.
# 2. A file of MIB (default 256) posted with curl, then RUNS (default 7) more
#    times: the seconds of each post after the first, which the service drops
#    as already stored (or, on a build that checks, compares first).
set -euo pipefail
bin=$1
gib=${2:-1}
mib=${3:-256}
runs=${RUNS:-7}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

data=$work/data
mkdir -p "$data/objects" "$data/sha256"
for _ in $(seq 1 $((gib * 64))); do
  head -c 16M /dev/urandom >"$work/object"
  md5=$(md5sum <"$work/object" | cut -c1-32)
  sha256sum <"$work/object" | cut -c1-64 >"$data/sha256/$md5"
  mv "$work/object" "$data/objects/$md5"
done
if "$bin" --help | grep -q -- '--scrub '; then
  "$bin" --scrub --data-dir "$data" || true
fi

token=figures-token-0123456789
printf '%s\n' "$token" >"$work/token"
chmod 600 "$work/token"
"$bin" --port 0 --token-file "$work/token" --data-dir "$data" --max-size $((mib << 21)) \
  >"$work/out" 2>"$work/log" &
pid=$!
for _ in $(seq 1 100); do grep -q listening "$work/out" && break; sleep 0.1; done
base=$(sed -n 's/.*listening on //p' "$work/out")

head -c "${mib}M" /dev/urandom >"$work/file"
md5=$(md5sum <"$work/file" | cut -c1-32)
post() {
  local policy
  policy=$(curl -sf -H "Authorization: $token" -H 'Content-Type: application/json' \
    -d "{\"md5\":\"$md5\",\"name\":\"file.bin\"}" "$base/stores/post_policy")
  local form=()
  while IFS= read -r field; do form+=(--form-string "$field"); done \
    < <(jq -r '.data.formParameters | to_entries[] | "\(.key)=\(.value)"' <<<"$policy")
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' "${form[@]}" -F "file=@$work/file" \
    "$(jq -r .data.host <<<"$policy")"
}
echo "first post of $mib MiB: $(post)"
for run in $(seq 1 "$runs"); do
  echo "post $run of the stored file: $(post)"
done
