# The client group, sourced by scripts/bench: pylo-store beside the tools a
# user would reach for (openssl dgst, md5sum + curl, curl), runs alternating
# in one go, and the service's memory with idle connections. Prints Markdown
# tables on stdout; needs scripts/lib/bench-upload.sh sourced first (its
# user script and timing helpers).
#
#   bench_client BUILD_DIR LARGE_MIB SMALL_FILES ROUNDS

# Runs a command, output discarded, and appends "wall cpu peak-KiB" to file $1
# (cpu: user + system of the command and its children; peak: the largest process).
_bc_run() {
  local out=$1
  shift
  if ! /usr/bin/time -f '%e %U %S %M' -o "$_bc_work/time" "$@" >/dev/null 2>>"$_bc_work/commands.err"; then
    echo "failed: $*" >&2
    tail -5 "$_bc_work/commands.err" >&2
    return 1
  fi
  awk '{print $1, $2 + $3, $4}' "$_bc_work/time" >>"$out"
}

# Milliseconds per run of a command over a block of 20 runs, appended to file $1.
_bc_block() {
  local out=$1 start end
  shift
  start=$(date +%s%N)
  for _ in $(seq 20); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN {printf "%.3f\n", ns / 20 / 1e6}' >>"$out"
}

# Median of column $2 of file $1.
_bc_median() { _bu_median "$1" "$2"; }

# Starts a service with its data dir in $1; sets _bc_endpoint and _bc_pid.
_bc_service() {
  mkdir -p "$1"
  rm -f "$_bc_work/service.out"
  mkfifo "$_bc_work/service.out"
  "$_bc_service_bin" --listen 127.0.0.1 --port 0 --token-file "$_bc_work/token" \
    --data-dir "$1" >"$_bc_work/service.out" 2>/dev/null &
  _bc_pid=$!
  local first
  exec 5<"$_bc_work/service.out"
  read -r -t 30 first <&5
  _bc_endpoint=${first##* }
}

_bc_stop_service() {
  [ -n "${_bc_pid:-}" ] || return 0
  kill "$_bc_pid" 2>/dev/null || true
  wait "$_bc_pid" 2>/dev/null || true
  exec 5<&-
  _bc_pid=
}

bench_client_cleanup() {
  _bc_stop_service
  [ -n "${_bc_work:-}" ] && rm -rf "$_bc_work" "${_bc_tmpfs:-}"
  _bc_work= _bc_tmpfs=
}

# Times one fresh upload of file $3 into data dir $2 (the object forgotten
# first, outside the time) by pylo-store or by the user script ($4), into file $1.
_bc_fresh() {
  local out=$1 data=$2 file=$3 who=$4
  rm -f "$data/objects/$_bc_md5"
  if [ "$who" = pylo ]; then
    _bc_run "$out" "$_bc_bin" --endpoint "$_bc_endpoint" --token-file "$_bc_work/token" upload "$file"
  else
    _bc_run "$out" bash -c "$(declare -f _bu_user_script _bu_auth); _bu_work='$_bc_work' _bu_endpoint='$_bc_endpoint';"' _bu_user_script "$1"' _ "$file"
  fi
}

# N fresh 1 KB files uploaded with --jobs J; "wall cpu" appended to file $1.
_bc_small() {
  local out=$1 n=$2 jobs=$3 dir=$_bc_scratch/small
  rm -rf "$dir"
  _bu_small_files "$dir" "$n"
  _bc_run "$out" "$_bc_bin" --endpoint "$_bc_endpoint" --token-file "$_bc_work/token" upload --jobs "$jobs" "$dir"/*
  rm -rf "$dir"
}

bench_client() {
  local build=$1 large_mib=$2 small_files=$3 rounds=$4
  _bc_bin=$build/apps/pylo-store/pylo-store
  _bc_service_bin=$build/apps/pylo-store-service/pylo-store-service
  _bc_work=$(mktemp -d)
  # Data and files on tmpfs where there is one: the disk's speed is not the client's.
  _bc_tmpfs=
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then _bc_tmpfs=$(mktemp -d /dev/shm/zentorq-bench.XXXXXX); fi
  _bc_scratch=${_bc_tmpfs:-$_bc_work}
  (umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$_bc_work/token")
  local t=$_bc_work/t
  mkdir "$t"
  local loads="$(cut -d' ' -f1-3 /proc/loadavg)"

  local large=$_bc_scratch/large.bin
  head -c $((large_mib * 1024 * 1024)) /dev/urandom >"$large"
  _bc_md5=$(md5sum "$large" | cut -d' ' -f1)

  # --- the hash step, and the whole upload, data dir on tmpfs then on disk --
  local where data
  for where in tmpfs disk; do
    data=$_bc_scratch/data-$where
    [ "$where" = disk ] && data=$_bc_work/data-disk
    _bc_service "$data"
    "$_bc_bin" --endpoint "$_bc_endpoint" --token-file "$_bc_work/token" upload "$large" >/dev/null 2>&1
    local round
    for round in $(seq "$rounds"); do
      if [ "$where" = tmpfs ]; then
        local hash=("$_bc_bin" --endpoint "$_bc_endpoint" --token-file "$_bc_work/token" upload "$large")
        if [ $((round % 2)) -eq 1 ]; then
          _bc_run "$t/hash-pylo" "${hash[@]}"
          _bc_run "$t/hash-openssl" openssl dgst -md5 "$large"
        else
          _bc_run "$t/hash-openssl" openssl dgst -md5 "$large"
          _bc_run "$t/hash-pylo" "${hash[@]}"
        fi
      fi
      if [ $((round % 2)) -eq 1 ]; then
        _bc_fresh "$t/up-pylo-$where" "$data" "$large" pylo
        _bc_fresh "$t/up-script-$where" "$data" "$large" script
      else
        _bc_fresh "$t/up-script-$where" "$data" "$large" script
        _bc_fresh "$t/up-pylo-$where" "$data" "$large" pylo
      fi
    done
    if [ "$where" = tmpfs ]; then
      # --- small files, and how they grow -----------------------------------
      for round in $(seq "$rounds"); do
        _bc_small "$t/small-8" "$small_files" 8
        _bc_small "$t/small-32" "$((small_files * 10))" 32
      done
      local n
      for n in "$small_files" "$((small_files * 3))" "$((small_files * 10))"; do
        _bc_small "$t/grow-$n" "$n" 32
        echo "$n $(cat "$t/grow-$n")" >>"$t/grow"
      done
      # --- start-up: one object-key request, beside curl's ------------------
      local key=0123456789abcdef0123456789abcdef header
      header="Authorization: $(cat "$_bc_work/token")"
      for round in $(seq "$((rounds + 2))"); do
        _bc_block "$t/start-pylo" "$_bc_bin" --endpoint "$_bc_endpoint" --token-file "$_bc_work/token" object-key "$key"
        _bc_block "$t/start-curl" curl -sS -H "$header" "$_bc_endpoint/stores/object_key?md5=$key"
      done
    fi
    _bc_stop_service
  done
  rm -f "$large"
  # --- a fresh service with 1,000 idle keep-alive connections -----------------
  _bc_service "$_bc_scratch/data-idle"
  _bc_idle_service "$_bc_endpoint" "$_bc_pid" >"$t/idle"
  _bc_stop_service

  local mb=$((large_mib * 1024 * 1024))
  echo "## Client: pylo-store beside openssl, md5sum and curl"
  echo
  echo "One $large_mib MiB file of random bytes on tmpfs, cached; $rounds rounds, commands alternating (A B, then B A);"
  echo "medians. CPU: user + system of the command and its children. Peak: the largest process's RSS."
  echo "Load average (1, 5, 15 min) at the start: $loads; at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "| target | command | ours | anchor | anchor's figure | ratio | result |"
  echo "| --- | --- | ---: | --- | ---: | ---: | --- |"
  awk -v a="$(_bc_median "$t/hash-pylo" 1)" -v b="$(_bc_median "$t/hash-openssl" 1)" 'BEGIN {
    r = a / b; printf "| hash step ≤ 1.02× | `pylo-store upload FILE` (already stored: hash + look-up), wall | %.3f s | `openssl dgst -md5 FILE` | %.3f s | %.3f | %s |\n", a, b, r, (r <= 1.02 ? "met" : "**missed**") }'
  for where in tmpfs disk; do
    awk -v where="$where" -v a="$(_bc_median "$t/up-pylo-$where" 1)" -v b="$(_bc_median "$t/up-script-$where" 1)" \
        -v ac="$(_bc_median "$t/up-pylo-$where" 2)" -v bc="$(_bc_median "$t/up-script-$where" 2)" 'BEGIN {
      r = a / b; printf "| upload ≤ 0.97× wall (data dir on %s) | `pylo-store upload FILE` | %.2f s | md5sum + 3 curl requests | %.2f s | %.3f | %s |\n", where, a, b, r, (r <= 0.97 ? "met" : "**missed**")
      r = ac / bc; printf "| upload ≤ 1.0× CPU (data dir on %s) | the same, CPU with children | %.2f s | the same script | %.2f s | %.3f | %s |\n", where, ac, bc, r, (r <= 1.0 ? "met" : "**missed**") }'
  done
  awk -v n="$small_files" -v w="$(_bc_median "$t/small-8" 1)" -v c="$(_bc_median "$t/small-8" 2)" 'BEGIN {
    printf "| ≤ 0.4 ms client CPU per file | `pylo-store upload --jobs 8` of %d × 1 KB | %.2f ms | – | 0.4 ms | %.2f | %s |\n", n, 1000 * c / n, c / n / 0.0004, (c / n <= 0.0004 ? "met" : "**missed**")
    printf "| ≥ 4,000 files/s | the same | %.0f files/s | – | 4,000 | %.2f | %s |\n", n / w, n / w / 4000, (n / w >= 4000 ? "met" : "**missed**") }'
  awk -v n="$((small_files * 10))" -v w="$(_bc_median "$t/small-32" 1)" 'BEGIN {
    printf "| ≥ 5,000 files/s | `pylo-store upload --jobs 32` of %d × 1 KB | %.0f files/s | – | 5,000 | %.2f | %s |\n", n, n / w, n / w / 5000, (n / w >= 5000 ? "met" : "**missed**") }'
  awk '{ x = log($1); y = log($2); sx += x; sy += y; sxx += x * x; sxy += x * y; k++ }
    END { e = (k * sxy - sx * sy) / (k * sxx - sx * sx)
      printf "| growth linear | `--jobs 32`, %s files: wall exponent (log-log fit) | %.2f | – | 1.00 | – | %s |\n", "1×, 3×, 10×", e, (e <= 1.1 ? "met" : "**missed**") }' "$t/grow"
  awk -v a="$(_bc_median "$t/start-pylo" 1)" -v b="$(_bc_median "$t/start-curl" 1)" 'BEGIN {
    r = a / b; printf "| start-up ≤ 1.4× curl | `pylo-store object-key MD5` (not stored), blocks of 20 | %.1f ms | `curl` of the same request | %.1f ms | %.2f | %s |\n", a, b, r, (r <= 1.4 ? "met" : "**missed**") }'
  awk -v a="$(_bc_median "$t/up-pylo-tmpfs" 3)" -v b="$(_bc_median "$t/up-script-tmpfs" 3)" 'BEGIN {
    printf "| client ≤ 16 MB peak RSS | `pylo-store upload FILE` | %.1f MB | the script'"'"'s largest process (curl -F) | %.1f MB | %.2f | %s |\n", a * 1024 / 1e6, b * 1024 / 1e6, a / b, (a * 1024 <= 16e6 ? "met" : "**missed**") }'
  awk '{ printf "| service ≤ 12 MB with 1,000 idle keep-alive connections | a fresh `pylo-store-service`, RSS with %d connections open, each after one request | %.1f MB | the same service before they opened | %.1f MB | – | %s |\n", $3, $2 / 1e3 * 1.024, $1 / 1e3 * 1.024, ($2 * 1024 <= 12e6 ? "met" : "**missed**") }' "$t/idle"
  echo
  awk '{ printf "Service memory: %.1f MB before the connections, %.1f MB of it anonymous (the rest shared libraries'"'"' and the program'"'"'s pages); with %d idle connections %.2f KB each (%.2f KB of it anonymous).\n", $1 * 1.024 / 1e3, $4 * 1.024 / 1e3, $3, ($2 - $1) * 1.024 / $3, ($5 - $4) * 1.024 / $3 }' "$t/idle"
  echo
  echo "Growth of the small-file uploads (\`--jobs 32\`): $(awk '{printf "%s%d files %.2f s", (NR > 1 ? "; " : ""), $1, $2}' "$t/grow")."
  echo
  bench_client_cleanup
}

# RSS and its anonymous part (KiB, /proc/PID/smaps_rollup) of service $2 before
# and with 1,000 keep-alive connections that each made one request and then stay
# idle: "before with count anon-before anon-with".
_bc_idle_service() {
  local endpoint=$1 pid=$2 hostport path before count=1000
  hostport=${endpoint#http://}
  hostport=${hostport%%/*}
  path=/${endpoint#http://*/}
  before=$(awk '/^(Rss|Anonymous):/ {printf "%s ", $2} END {print ""}' "/proc/$pid/smaps_rollup")
  (
    ulimit -n 4096 2>/dev/null || true
    local fds=() i fd
    for i in $(seq "$count"); do
      exec {fd}<>"/dev/tcp/${hostport%:*}/${hostport#*:}"
      printf 'GET %s/stores/object_key?md5=0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: %s\r\nAuthorization: %s\r\n\r\n' \
        "$path" "$hostport" "$(cat "$_bc_work/token")" >&"$fd"
      fds+=("$fd")
    done
    sleep 2
    local rss anon rss_with anon_with
    read -r rss anon <<<"$before"
    read -r rss_with anon_with < <(awk '/^(Rss|Anonymous):/ {printf "%s ", $2} END {print ""}' "/proc/$pid/smaps_rollup")
    echo "$rss $rss_with $count $anon $anon_with"
  )
}
