# Shared by the scripts: Debian packages the build needs, installed when missing.

ZENTORQ_PACKAGES=(
  g++ make cmake pkg-config git ca-certificates
  qtbase5-dev libcpprest-dev libjsoncpp-dev libcpp-httplib-dev libboost1.74-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm valgrind openssl curl jq apache2-utils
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
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

njobs() { nproc 2>/dev/null || echo 2; }

# build_preset <preset>: configure and build one CMake preset.
build_preset() {
  log "configuring and building ($1)"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$(njobs)"
}
