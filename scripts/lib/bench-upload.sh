# The upload benchmark group, sourced by scripts/bench: pylo-store upload
# beside curl and the shell script a user would write, against a
# pylo-store-service process on loopback. Prints Markdown tables on stdout.
#
#   bench_upload BUILD_DIR LARGE_MIB SMALL_FILES ROUNDS SMALL_ROUNDS
#
# ZENTORQ_BENCH_SERVICE names another pylo-store-service binary to measure
# against (e.g. one built from another branch); the default is BUILD_DIR's.

# Runs a command, its output discarded, and appends "wall user system" (seconds,
# the command and all its children) to the file $1.
_bu_time() {
  local out=$1
  shift
  local TIMEFORMAT='%R %U %S' status=0
  { time "$@" >/dev/null 2>>"$_bu_work/commands.err"; } 2>>"$out" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "failed ($status): $*" >&2
    tail -5 "$_bu_work/commands.err" >&2
    return 1
  fi
}

# The median of column $2 (1-based) of the lines in file $1.
_bu_median() { bench_median "$1" "$2"; }
# min / max of column $2
_bu_range() { awk -v c="$2" '{print $c}' "$1" | sort -g | awk 'NR==1{a=$1} {b=$1} END {printf "%.2f–%.2f", a, b}'; }
# wall user system of file $1 as "median wall" and "median user+system"
_bu_wall() { _bu_median "$1" 1; }
_bu_cpu() { awk '{print $2+$3}' "$1" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

_bu_auth() { printf 'Authorization: %s' "$(cat "$_bu_work/token")"; }

# The script a user would write for one file: md5sum, look the key up, ask for
# a policy, post the fields in order and the file last.
_bu_user_script() {
  local file=$1 md5 name key answer
  md5=$(md5sum "$file" | cut -d' ' -f1)
  name=$(basename "$file")
  key=$(curl -sS --fail -H "$(_bu_auth)" "$_bu_endpoint/stores/object_key?md5=$md5" | jq -r .data)
  [ -n "$key" ] && return 0
  answer=$(curl -sS --fail -H "$(_bu_auth)" -H 'Content-Type: application/json' \
    --data "{\"md5\":\"$md5\",\"name\":\"$name\"}" "$_bu_endpoint/stores/post_policy")
  local host form=()
  host=$(jq -r .data.host <<<"$answer")
  while IFS=$'\t' read -r field value; do
    form+=(--form-string "$field=$value")
  done < <(jq -r '.data.formParameters | to_entries[] | [.key, .value] | @tsv' <<<"$answer")
  curl -sS --fail -o /dev/null "${form[@]}" -F "file=@$file" "$host"
}

# The policy's curl arguments for a file, fetched before the timed post.
_bu_policy_form() { bench_policy_form "$1" "$_bu_endpoint" "$_bu_work/token"; }

_bu_curl_post() { curl -sS --fail -o /dev/null "${POLICY_FORM[@]}" -F "file=@$1" "$POLICY_HOST"; }

_bu_pylo() { "$_bu_bin/pylo-store/pylo-store" --endpoint "$_bu_endpoint" --token-file "$_bu_work/token" "$@"; }

_bu_forget() { rm -f "$_bu_work/data/objects/$1"; }

# N fresh files of 1 KB in a new directory $1 (random bytes: every MD5 is new).
_bu_small_files() {
  mkdir -p "$1"
  head -c $(($2 * 1024)) /dev/urandom | split -b 1024 -a 5 - "$1/f"
}

_bu_service_pid= _bu_work=

# Stops the service and removes the scratch files; safe to call twice.
bench_upload_cleanup() {
  if [ -n "$_bu_service_pid" ]; then
    kill "$_bu_service_pid" 2>/dev/null || true
    wait "$_bu_service_pid" 2>/dev/null || true
    _bu_service_pid=
  fi
  [ -n "$_bu_work" ] && rm -rf "$_bu_work"
  _bu_work=
}

bench_upload() {
  local build=$1 large_mib=$2 small_files=$3 rounds=$4 small_rounds=$5
  _bu_bin=$build/apps
  _bu_work=$(mktemp -d)

  (umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$_bu_work/token")
  mkdir "$_bu_work/data"
  mkfifo "$_bu_work/service.out"
  local service=${ZENTORQ_BENCH_SERVICE:-$_bu_bin/pylo-store-service/pylo-store-service}
  echo "Service: \`$service\`; pylo-store: \`$_bu_bin/pylo-store/pylo-store\`."
  echo
  "$service" --listen 127.0.0.1 --port 0 --token-file "$_bu_work/token" \
    --data-dir "$_bu_work/data" >"$_bu_work/service.out" 2>"$_bu_work/service.log" &
  _bu_service_pid=$!
  local first
  exec 4<"$_bu_work/service.out"
  read -r -t 30 first <&4 || { cat "$_bu_work/service.log" >&2; return 1; }
  _bu_endpoint=${first##* }

  # --- one large file ---------------------------------------------------------
  local large=$_bu_work/large.bin md5 bytes
  head -c $((large_mib * 1024 * 1024)) /dev/urandom >"$large"
  md5=$(md5sum "$large" | cut -d' ' -f1)
  bytes=$(stat -c %s "$large")
  local t=$_bu_work/t
  mkdir "$t"
  local round column loads=
  for round in $(seq "$rounds"); do
    loads+="${loads:+; }$(cut -d' ' -f1-3 /proc/loadavg)"
    # Alternating order, so a machine's drift falls on every column.
    local order="pylo stored curl script"
    [ $((round % 2)) -eq 0 ] && order="script curl stored pylo"
    for column in $order; do
      case $column in
        pylo) _bu_forget "$md5"; _bu_time "$t/pylo" _bu_pylo upload "$large" ;;
        # Already stored: the same run without the post, so what is left is the hash (and one look-up).
        stored) _bu_time "$t/stored" _bu_pylo upload "$large" ;;
        curl) _bu_forget "$md5"; _bu_policy_form "$large"; _bu_time "$t/curl" _bu_curl_post "$large" ;;
        script) _bu_forget "$md5"; _bu_time "$t/script" _bu_user_script "$large" ;;
      esac
    done
  done
  rm -f "$large"

  local pw pc sw sc cw cc uw uc mb
  mb=$(awk -v b="$bytes" 'BEGIN {print b / 1e6}')
  pw=$(_bu_wall "$t/pylo"); pc=$(_bu_cpu "$t/pylo")
  sw=$(_bu_wall "$t/stored"); sc=$(_bu_cpu "$t/stored")
  cw=$(_bu_wall "$t/curl"); cc=$(_bu_cpu "$t/curl")
  uw=$(_bu_wall "$t/script"); uc=$(_bu_cpu "$t/script")
  awk -v mb="$mb" -v mib="$large_mib" -v r="$rounds" -v pw="$pw" -v pc="$pc" -v sw="$sw" -v sc="$sc" \
      -v cw="$cw" -v cc="$cc" -v uw="$uw" -v uc="$uc" \
      -v prange="$(_bu_range "$t/pylo" 1)" -v crange="$(_bu_range "$t/curl" 1)" -v urange="$(_bu_range "$t/script" 1)" \
      -v srange="$(_bu_range "$t/stored" 1)" -v loads="$loads" 'BEGIN {
    printf "## Uploads: one %d MiB file, `pylo-store upload` vs curl\n\n", mib
    printf "%d rounds, columns in alternating order; medians (wall range over the rounds). MB = 10^6 bytes; CPU = user + system of the command and its children.\n", r
    printf "Load average (1, 5, 15 min) at the start of each round: %s.\n\n", loads
    print "| what | wall s (median) | wall s (range) | MB/s | CPU s |"
    print "| --- | ---: | ---: | ---: | ---: |"
    printf "| `pylo-store upload` (whole upload) | %.2f | %s | %.0f | %.2f |\n", pw, prange, mb / pw, pc
    printf "| `pylo-store upload`, already stored (hash + look-up) | %.2f | %s | – | %.2f |\n", sw, srange, sc
    printf "| `pylo-store` post phase (whole − already stored) | %.2f | – | %.0f | %.2f |\n", pw - sw, mb / (pw - sw), pc - sc
    printf "| `curl -F` post, same fields and file | %.2f | %s | %.0f | %.2f |\n", cw, crange, mb / cw, cc
    printf "| user script: `md5sum` + 3 requests with curl | %.2f | %s | %.0f | %.2f |\n\n", uw, urange, mb / uw, uc
    printf "Hashing share of the whole upload: %.0f%%.\n\n", 100 * sw / pw
    print "| target | result |"
    print "| --- | --- |"
    v = uw / pw; printf "| whole upload ≥ 0.9× the user script'"'"'s MB/s | %.2f× %s |\n", v, (v >= 0.9 ? "met" : "**missed**")
    v = cw / (pw - sw); printf "| post phase ≥ 0.9× curl'"'"'s MB/s | %.2f× %s |\n", v, (v >= 0.9 ? "met" : "**missed**")
    v = (pc - sc) / cc; printf "| post phase CPU ≤ 2× curl'"'"'s | %.1f× %s |\n\n", v, (v <= 2 ? "met" : "**missed**")
  }'

  # --- many small files -------------------------------------------------------
  local s=$_bu_work/s
  mkdir "$s"
  loads=
  for round in $(seq "$small_rounds"); do
    loads+="${loads:+; }$(cut -d' ' -f1-3 /proc/loadavg)"
    local order="jobs1 jobs8 loop"
    [ $((round % 2)) -eq 0 ] && order="loop jobs8 jobs1"
    for column in $order; do
      # New random files for every run: nothing is already stored.
      local dir=$_bu_work/small-$column-$round
      _bu_small_files "$dir" "$small_files"
      case $column in
        jobs1) _bu_time "$s/jobs1" _bu_pylo upload --jobs 1 "$dir"/* ;;
        jobs8) _bu_time "$s/jobs8" _bu_pylo upload --jobs 8 "$dir"/* ;;
        loop) _bu_time "$s/loop" bash -c "$(declare -f _bu_user_script _bu_auth); _bu_work='$_bu_work' _bu_endpoint='$_bu_endpoint';"' for f in "$@"; do _bu_user_script "$f"; done' _ "$dir"/* ;;
      esac
      rm -rf "$dir"
    done
  done
  local j1 j8 lp
  j1=$(_bu_wall "$s/jobs1"); j8=$(_bu_wall "$s/jobs8"); lp=$(_bu_wall "$s/loop")
  awk -v n="$small_files" -v r="$small_rounds" -v j1="$j1" -v j8="$j8" -v lp="$lp" \
      -v c1="$(_bu_cpu "$s/jobs1")" -v c8="$(_bu_cpu "$s/jobs8")" -v cl="$(_bu_cpu "$s/loop")" \
      -v r1="$(_bu_range "$s/jobs1" 1)" -v r8="$(_bu_range "$s/jobs8" 1)" -v rl="$(_bu_range "$s/loop" 1)" \
      -v loads="$loads" 'BEGIN {
    printf "## Uploads: %d files of 1 KB\n\n", n
    printf "%d rounds, columns in alternating order, fresh random files for every run; medians.\n", r
    printf "Load average (1, 5, 15 min) at the start of each round: %s.\n\n", loads
    print "| what | wall s (median) | wall s (range) | ms per file | CPU s |"
    print "| --- | ---: | ---: | ---: | ---: |"
    printf "| `pylo-store upload --jobs 1` | %.2f | %s | %.1f | %.2f |\n", j1, r1, 1000 * j1 / n, c1
    printf "| `pylo-store upload --jobs 8` | %.2f | %s | %.1f | %.2f |\n", j8, r8, 1000 * j8 / n, c8
    printf "| shell loop: `md5sum` + 3 requests with curl per file | %.2f | %s | %.1f | %.2f |\n\n", lp, rl, 1000 * lp / n, cl
    print "| target | result |"
    print "| --- | --- |"
    # 90 s for 1,000 files before: 90 ms a file.
    v = (0.09 * n) / j8; printf "| `--jobs 8` ≥ 10× faster than before (90 ms a file) | %.1f× %s |\n", v, (v >= 10 ? "met" : "**missed**")
    v = lp / j8; printf "| `--jobs 8` faster than the curl loop | %.1f× %s |\n\n", v, (v > 1 ? "met" : "**missed**")
  }'
  exec 4<&-
  bench_upload_cleanup
}
