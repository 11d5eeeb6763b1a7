# The storage-receive benchmark group, sourced by scripts/bench: how fast the
# service's own storage takes one large POST from `curl -F`, its data
# directory on tmpfs and on the real disk, beside `openssl dgst -md5` of the
# same cached file (one core's MD5, the ceiling of a single hashing pass).
# Prints Markdown tables on stdout.
#
#   bench_storage_receive SERVICE SIZE_MIB ROUNDS [BASELINE_SERVICE]
#
# With BASELINE_SERVICE (another build of pylo-store-service, e.g. from main)
# both services run side by side and take the posts in alternating order.
# The disk rows use ZENTORQ_BENCH_DISK_DIR (default /var/tmp), which must not be tmpfs.

_sr_work= _sr_disk= _sr_pids=()

# Stops the services and removes the scratch files; safe to call twice.
bench_storage_receive_cleanup() {
  local pid
  for pid in "${_sr_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  _sr_pids=()
  [ -n "$_sr_work" ] && rm -rf "$_sr_work"
  [ -n "$_sr_disk" ] && rm -rf "$_sr_disk"
  _sr_work= _sr_disk=
}

# Starts SERVICE on a free port with data dir DIR; sets _sr_endpoint.
_sr_start() {
  local service=$1 dir=$2 name=$3 first
  mkdir -p "$dir"
  mkfifo "$_sr_work/$name.out"
  "$service" --listen 127.0.0.1 --port 0 --token-file "$_sr_work/token" --data-dir "$dir" \
    >"$_sr_work/$name.out" 2>"$_sr_work/$name.log" &
  _sr_pid=$!
  _sr_pids+=("$_sr_pid")
  local fd
  exec {fd}<"$_sr_work/$name.out"
  read -r -t 30 first <&"$fd" || { cat "$_sr_work/$name.log" >&2; return 1; }
  _sr_endpoint=${first##* }
}

# CPU seconds (user + system) a process has used so far.
_sr_cpu() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }


# One timed post of file $1 by the service $2 (pid $3, data dir $4); appends
# "wall service-cpu" to file $5. The object is removed first, so each post stores it anew.
_sr_post() {
  local file=$1 endpoint=$2 pid=$3 dir=$4 out=$5 md5 before after start end
  md5=$(md5sum "$file" | cut -d' ' -f1)
  rm -f "$dir/objects/$md5" "$dir/objects/$md5".*
  sync
  bench_policy_form "$file" "$endpoint" "$_sr_work/token"
  before=$(_sr_cpu "$pid")
  start=$(date +%s.%N)
  curl -sS --fail -o /dev/null "${POLICY_FORM[@]}" -F "file=@$file" "$POLICY_HOST"
  end=$(date +%s.%N)
  after=$(_sr_cpu "$pid")
  [ -f "$dir/objects/$md5" ] || { echo "the object was not stored" >&2; return 1; }
  awk -v s="$start" -v e="$end" -v b="$before" -v a="$after" 'BEGIN {print e - s, a - b}' >>"$out"
}

_sr_minmax() { awk -v c="$2" '{print $c}' "$1" | sort -g | awk 'NR==1{a=$1} {b=$1} END {printf "%s %s\n", a, b}'; }

bench_storage_receive() {
  local service=$1 size_mib=$2 rounds=$3 baseline=${4:-}
  _sr_work=$(mktemp -d /dev/shm/zentorq-bench-receive.XXXXXX)
  (umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$_sr_work/token")
  _sr_disk=$(mktemp -d "${ZENTORQ_BENCH_DISK_DIR:-/var/tmp}/zentorq-bench-receive.XXXXXX")
  local disk=$_sr_disk
  local file=$_sr_work/upload.bin
  head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"
  local bytes
  bytes=$(stat -c %s "$file")
  local columns=(ours)
  [ -n "$baseline" ] && columns+=(baseline)

  echo "## Storage receive: one $size_mib MiB \`curl -F\` post into the service's own storage"
  echo
  echo "Service: \`$service\`${baseline:+; baseline: \`$baseline\`}. The file is in tmpfs (page cache);"
  echo "the object is removed before each post. $rounds rounds, columns in alternating order; medians"
  echo "(range). MB = 10^6 bytes; service CPU = user + system of the service process during the post."
  echo
  echo "| data dir | what | MB/s (median) | MB/s (range) | wall s | service CPU s | load at start |"
  echo "| --- | --- | ---: | ---: | ---: | ---: | --- |"
  local where
  for where in tmpfs disk; do
    local dir_of_ours dir_of_baseline
    if [ "$where" = tmpfs ]; then
      dir_of_ours=$_sr_work/data-ours dir_of_baseline=$_sr_work/data-baseline
    else
      dir_of_ours=$disk/data-ours dir_of_baseline=$disk/data-baseline
    fi
    local ep_ours pid_ours ep_baseline= pid_baseline=
    _sr_start "$service" "$dir_of_ours" "ours-$where"
    ep_ours=$_sr_endpoint pid_ours=$_sr_pid
    if [ -n "$baseline" ]; then
      _sr_start "$baseline" "$dir_of_baseline" "baseline-$where"
      ep_baseline=$_sr_endpoint pid_baseline=$_sr_pid
    fi
    local t=$_sr_work/t-$where load
    mkdir "$t"
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    # One post each to warm up, not counted.
    _sr_post "$file" "$ep_ours" "$pid_ours" "$dir_of_ours" "$t/warm"
    [ -n "$baseline" ] && _sr_post "$file" "$ep_baseline" "$pid_baseline" "$dir_of_baseline" "$t/warm"
    local round column order
    for round in $(seq "$rounds"); do
      order="ours baseline md5"
      [ $((round % 2)) -eq 0 ] && order="md5 baseline ours"
      for column in $order; do
        case $column in
          ours) _sr_post "$file" "$ep_ours" "$pid_ours" "$dir_of_ours" "$t/ours" ;;
          baseline) [ -n "$baseline" ] && _sr_post "$file" "$ep_baseline" "$pid_baseline" "$dir_of_baseline" "$t/baseline" ;;
          md5)
            local s e
            s=$(date +%s.%N); openssl dgst -md5 "$file" >/dev/null; e=$(date +%s.%N)
            awk -v s="$s" -v e="$e" 'BEGIN {print e - s, e - s}' >>"$t/md5" ;;
        esac
      done
    done
    for column in "${columns[@]}" md5; do
      local label wall cpu lo hi
      case $column in
        ours) label='service' ;;
        baseline) label='baseline service' ;;
        md5) label='`openssl dgst -md5` of the file (anchor)' ;;
      esac
      wall=$(bench_median "$t/$column" 1)
      cpu=$(bench_median "$t/$column" 2)
      read -r lo hi < <(_sr_minmax "$t/$column" 1)
      awk -v w="$where" -v l="$label" -v b="$bytes" -v wall="$wall" -v cpu="$cpu" -v lo="$lo" -v hi="$hi" \
          -v md5="$column" -v load="$load" 'BEGIN {
        printf "| %s | %s | %.0f | %.0f–%.0f | %.2f | %s | %s |\n", w, l, b / 1e6 / wall, b / 1e6 / hi, b / 1e6 / lo, wall,
          (md5 == "md5" ? "–" : sprintf("%.2f", cpu)), load }'
    done
    for pid in "${_sr_pids[@]}"; do
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
    _sr_pids=()
  done
  echo
  local ours_tmpfs
  ours_tmpfs=$(awk -v b="$bytes" -v w="$(bench_median "$_sr_work/t-tmpfs/ours" 1)" 'BEGIN {printf "%.0f", b / 1e6 / w}')
  echo "| target | result |"
  echo "| --- | --- |"
  echo "| one post into tmpfs ≥ 700 MB/s | $ours_tmpfs MB/s $([ "$ours_tmpfs" -ge 700 ] && echo met || echo '**missed**') |"
  echo "- Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  # Here too: scripts/bench runs the groups in a subshell, whose variables its EXIT trap never sees.
  bench_storage_receive_cleanup
}
