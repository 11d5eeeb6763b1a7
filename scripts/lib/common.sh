# Shared by the scripts: Debian packages the build needs, installed when missing.

ZENTORQ_PACKAGES=(
  g++ make cmake pkg-config git ca-certificates
  qtbase5-dev libcpprest-dev libjsoncpp-dev libcpp-httplib-dev libboost1.74-dev libcurl4-openssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm clang-format-14 clang-tidy-14 valgrind openssl curl jq apache2-utils
  xvfb xauth stress-ng help2man prometheus
)

log() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

ensure_packages() {
  local missing=()
  for p in "${ZENTORQ_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
    "${missing[@]}"
}

# ensure_node: Node and npm (Debian's, only when no npm is found: another
# packager's Node bundles its own npm and conflicts with Debian's), then the
# interop tests' peers from the lockfile. Skipped while the lockfile is the one
# node_modules was installed from.
ensure_node() {
  command -v npm >/dev/null 2>&1 || ensure_packages nodejs npm
  local dir=tests/interop stamp=tests/interop/node_modules/.installed-from-lock
  local lock
  lock=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ -d "$dir/node_modules" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$lock" ]; then
    return 0
  fi
  log "installing the interop tests' peers (npm ci in $dir)"
  (cd "$dir" && timeout 600 npm ci --no-audit --no-fund --ignore-scripts)
  echo "$lock" >"$stamp"
}

# The interop tests' Ceph cluster (tests/ceph/rgw-cluster) and the balancer in
# front of several service instances; ZENTORQ_SKIP_CEPH=1 leaves them out.
ZENTORQ_CEPH_PACKAGES=(ceph-mon ceph-osd ceph-mgr radosgw ceph-common haproxy)
ensure_ceph() {
  [ "${ZENTORQ_SKIP_CEPH:-}" = 1 ] && return 0
  ensure_packages "${ZENTORQ_CEPH_PACKAGES[@]}"
}

# ZENTORQ_JOBS caps build and test parallelism on a shared machine.
njobs() { echo "${ZENTORQ_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# make_room PRESET...: a shared CI disk can be nearly full. Below
# ZENTORQ_MIN_FREE_GIB (default 8) free where the build trees live, the trees
# of the named presets (already tested) are removed, each with a line.
make_room() {
  local need=$((${ZENTORQ_MIN_FREE_GIB:-8} * 1024 * 1024)) free preset
  for preset in "$@"; do
    free=$(df -Pk build 2>/dev/null | awk 'NR == 2 { print $4 }')
    [ -n "$free" ] && [ "$free" -lt "$need" ] || return 0
    [ -d "build/$preset" ] || continue
    log "$((free / 1024)) MiB free: removing build/$preset (tested) to make room"
    rm -rf "build/$preset"
  done
}

# build_preset <preset>: configure and build one CMake preset.
build_preset() {
  log "configuring and building ($1)"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$(njobs)"
}

# workflow_preset <preset>: configure, build and test it through its workflow
# preset. cmake --workflow takes no -j; the jobs go through the environment.
workflow_preset() {
  mkdir -p build
  log "$(df -Ph build | awk 'NR == 2 { print $4 }') free for the build trees; configuring, building and testing ($1)"
  CMAKE_BUILD_PARALLEL_LEVEL=$(njobs) CTEST_PARALLEL_LEVEL=$(njobs) cmake --workflow --preset "$1"
}

# bench_machine: the Markdown section naming the machine and versions a benchmark ran on.
bench_machine() {
  local qt cpprest jsoncpp httplib
  qt=$(dpkg-query -W -f='${Version}' qtbase5-dev 2>/dev/null || echo '?')
  cpprest=$(dpkg-query -W -f='${Version}' libcpprest-dev 2>/dev/null || echo '?')
  jsoncpp=$(dpkg-query -W -f='${Version}' libjsoncpp-dev 2>/dev/null || echo '?')
  httplib=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev 2>/dev/null || echo '?')
  echo "## Machine"
  echo
  echo "- CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores"
  echo "- RAM: $(free -g | awk '/^Mem:/{print $2}') GiB; kernel $(uname -r); $(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "- Compiler: $(c++ --version | head -1); Release (-O3), -Wall -Wextra -Werror"
  echo "- Qt $qt, cpprestsdk $cpprest, jsoncpp $jsoncpp, cpp-httplib $httplib, Google Benchmark $(dpkg-query -W -f='${Version}' libbenchmark-dev 2>/dev/null || echo '?'), $(valgrind --version), $(ab -V 2>/dev/null | sed -n 's/^This is \(ApacheBench, Version [^ ]*\).*/\1/p')"
  echo "- Load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
}

# check_format: every C++ source as .clang-format has it. The version is
# pinned, since another clang-format may lay out the same file otherwise.
# To fix: clang-format-14 -i $(git ls-files '*.cpp' '*.h')
check_format() {
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run -Werror
}

# bench_median <file> <column>: the median of one column of numbers.
bench_median() { awk -v c="$2" '{print $c}' "$1" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# bench_policy_form <file> <endpoint> <token file>: the file's upload policy,
# asked for as a user's script would (md5sum, then curl); leaves the storage's
# address in POLICY_HOST and curl's form arguments in POLICY_FORM.
bench_policy_form() {
  local file=$1 endpoint=$2 token=$3 md5 answer field value
  md5=$(md5sum "$file" | cut -d' ' -f1)
  answer=$(curl -sS --fail -H "Authorization: $(cat "$token")" -H 'Content-Type: application/json' \
    --data "{\"md5\":\"$md5\",\"name\":\"$(basename "$file")\"}" "$endpoint/stores/post_policy")
  POLICY_HOST=$(jq -r .data.host <<<"$answer")
  POLICY_FORM=()
  while IFS=$'\t' read -r field value; do
    POLICY_FORM+=(--form-string "$field=$value")
  done < <(jq -r '.data.formParameters | to_entries[] | [.key, .value] | @tsv' <<<"$answer")
}
