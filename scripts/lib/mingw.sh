# The Windows cross build's third-party part: Debian source packages of the
# libraries the project links, cross-built once for x86_64-w64-mingw32 into a
# cache outside the repository and reused from there. Sourced after common.sh.

MINGW_PACKAGES=(mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev
  dpkg-dev ninja-build)
MINGW_TRIPLE=x86_64-w64-mingw32
# The -posix compilers: std::thread and std::mutex need the winpthreads model.
MINGW_CC=/usr/bin/$MINGW_TRIPLE-gcc-posix
MINGW_CXX=/usr/bin/$MINGW_TRIPLE-g++-posix
MINGW_CACHE=${ZENTORQ_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zentorq}
# Source package name, and the folder it unpacks to under the build tree.
MINGW_SOURCES=(qtbase-opensource-src:qtbase openssl:openssl libjsoncpp:jsoncpp cpprest:cpprest curl:curl
  googletest:googletest cpp-httplib:cpp-httplib)
MINGW_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
MINGW_PATCHES=$(cd "$MINGW_HERE/../../cmake/mingw" && pwd)/patches
MINGW_TOOLCHAIN=$(cd "$MINGW_HERE/../../cmake/mingw" && pwd)/toolchain-$MINGW_TRIPLE.cmake

# Our own deb-src list, derived from the system's deb lines, so that neither
# the system's lists nor its sources file change.
MINGW_APT_DIR=$MINGW_CACHE/apt-src
MINGW_APT=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$MINGW_APT_DIR/parts"
  -o "Dir::State::Lists=$MINGW_APT_DIR/lists" -o "Dir::Cache=$MINGW_APT_DIR/cache" -o Debug::NoLocking=1)

mingw_source_lists() {
  mkdir -p "$MINGW_APT_DIR/parts" "$MINGW_APT_DIR/lists/partial" "$MINGW_APT_DIR/cache/archives/partial"
  local parts=$MINGW_APT_DIR/parts
  : >"$parts/src.sources"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*\bdeb\b.*$/Types: deb-src/' "$f" >>"$parts/src.sources" && echo >>"$parts/src.sources"
  done
  : >"$parts/src.list"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^deb\([[:space:]]\)/deb-src\1/p' "$f" >>"$parts/src.list"
  done
  # Refreshed once a day; a failed refresh keeps the lists there are.
  if [ -z "$(find "$MINGW_APT_DIR/lists" -maxdepth 1 -name '*Sources*' -mtime -1 2>/dev/null | head -1)" ]; then
    log "refreshing the Debian source lists ($MINGW_APT_DIR)"
    apt-get "${MINGW_APT[@]}" update -qq >"$MINGW_APT_DIR/update.log" 2>&1 ||
      { tail -5 "$MINGW_APT_DIR/update.log" >&2; ls "$MINGW_APT_DIR"/lists/*Sources* >/dev/null 2>&1; }
  fi
}

# mingw_versions <package>: the versions the lists name, newest first.
mingw_versions() {
  local versions
  versions=$(apt-cache "${MINGW_APT[@]}" showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p')
  [ -n "$versions" ] || { echo "no source package $1 in $MINGW_APT_DIR" >&2; return 1; }
  # dpkg's order (~ sorts first); the lists are small, so a plain insertion.
  local sorted=() v i
  for v in $versions; do
    for ((i = 0; i < ${#sorted[@]}; i++)); do
      dpkg --compare-versions "$v" gt "${sorted[i]}" && break
    done
    sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
  done
  printf '%s\n' "${sorted[@]}"
}

# mingw_fetch <package>: prints the .dsc of the newest version at hand, fetching
# it when missing. A version the archive does not serve yet (its .dsc 404s while
# the lists already name it) is passed over for the next one.
mingw_fetch() {
  local pkg=$1 dir=$MINGW_CACHE/sources v dsc uri
  mkdir -p "$dir"
  for v in $(mingw_versions "$pkg"); do
    dsc=$dir/${pkg}_${v#*:}.dsc
    if [ -f "$dsc" ] && [ -f "$dsc.complete" ]; then
      echo "$dsc"
      return 0
    fi
    uri=$(apt-get "${MINGW_APT[@]}" source --print-uris "$pkg=$v" 2>/dev/null | sed -n "s/^'\([^']*\.dsc\)'.*/\1/p")
    [ -n "$uri" ] && /usr/lib/apt/apt-helper download-file "$uri" "$dir/probe.dsc" >/dev/null 2>&1 || continue
    rm -f "$dir/probe.dsc"
    log "fetching the source package $pkg $v"
    (cd "$dir" && apt-get "${MINGW_APT[@]}" source --download-only -qq "$pkg=$v" >"$dir/$pkg.log" 2>&1) ||
      { tail -5 "$dir/$pkg.log" >&2; continue; }
    touch "$dsc.complete"
    echo "$dsc"
    return 0
  done
  echo "no version of $pkg could be fetched" >&2
  return 1
}

# run_logged <log> <what> <command...>: quiet; the log's tail on failure.
run_logged() {
  local file=$1 what=$2
  shift 2
  if ! "$@" >>"$file" 2>&1; then
    echo "failed: $what; the last lines of $file:" >&2
    tail -40 "$file" >&2
    return 1
  fi
}

# mingw_deps: sets MINGW_PREFIX to the cached cross build of the dependencies,
# building it when no complete one exists. The prefix is named after what goes
# into it (source versions, patches, the build steps with their flags, the
# toolchain file, the compiler),
# and must stay at that path: Qt bakes it in.
mingw_deps() {
  mingw_source_lists
  local entry pkg dscs=() key_input
  for entry in "${MINGW_SOURCES[@]}"; do
    pkg=${entry%%:*}
    dscs+=("$(mingw_fetch "$pkg")") || return 1
  done
  key_input=$(
    printf '%s\n' "${dscs[@]##*/}"
    sha256sum "$MINGW_PATCHES"/*.diff "$MINGW_TOOLCHAIN" | cut -d' ' -f1
    declare -f mingw_build_deps | sha256sum | cut -d' ' -f1
    "$MINGW_CXX" --version | head -1
    "$MINGW_CC" --version | head -1
  )
  MINGW_PREFIX=$MINGW_CACHE/mingw-$(sha256sum <<<"$key_input" | cut -c1-16)
  if [ -f "$MINGW_PREFIX/.complete" ]; then
    log "Windows dependencies: reusing $MINGW_PREFIX"
    return 0
  fi
  # One builder at a time per prefix; a second run waits and then reuses it.
  mkdir -p "$MINGW_CACHE"
  exec {lock}>"$MINGW_PREFIX.lock"
  flock "$lock"
  local rc=0
  if [ ! -f "$MINGW_PREFIX/.complete" ]; then
    # A subshell: the build's PATH and helpers stay there.
    (mingw_build_deps "${dscs[@]}") && echo "$key_input" >"$MINGW_PREFIX/.complete" || rc=1
  fi
  flock -u "$lock"
  exec {lock}>&-
  return $rc
}

mingw_build_deps() {
  local p=$MINGW_PREFIX b=$MINGW_PREFIX.build jobs i entry
  jobs=$(njobs)
  rm -rf "$p" "$b"
  # Builds that stopped half-way, of any key, are of no use.
  local stale
  for stale in "$MINGW_CACHE"/mingw-*.build; do
    [ -d "$stale" ] && flock -n "${stale%.build}.lock" rm -rf "$stale" "${stale%.build}"
  done
  mkdir -p "$p" "$b/logs"
  local logs=$b/logs
  local start=$SECONDS
  log "cross-building the Windows dependencies into $p (logs in $logs)"
  local dscs=("$@")
  for i in "${!MINGW_SOURCES[@]}"; do
    entry=${MINGW_SOURCES[i]}
    run_logged "$logs/unpack.log" "unpacking ${entry%%:*}" dpkg-source -x "${dscs[i]}" "$b/${entry#*:}" || return 1
  done
  # Whatever calls the bare triple names (qtbase's mkspec, OpenSSL's prefix)
  # gets the -posix compilers too: one libstdc++ model for every DLL.
  mkdir -p "$b/bin"
  local tool
  for tool in gcc g++ c++ cpp gcc-ar gcc-nm gcc-ranlib; do
    [ -e "/usr/bin/$MINGW_TRIPLE-$tool-posix" ] && ln -s "/usr/bin/$MINGW_TRIPLE-$tool-posix" "$b/bin/$MINGW_TRIPLE-$tool"
  done
  ln -sf "$MINGW_CXX" "$b/bin/$MINGW_TRIPLE-c++"
  export PATH=$b/bin:$PATH
  local patch
  for patch in "$MINGW_PATCHES"/*.diff; do
    run_logged "$logs/patch.log" "applying ${patch##*/}" \
      patch -d "$b/$(basename "$patch" .diff | cut -d- -f1)" -p1 -i "$patch" || return 1
  done

  local tc=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$MINGW_TOOLCHAIN" -DZENTORQ_MINGW_PREFIX="$p"
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$p" -DBUILD_SHARED_LIBS=ON)

  log "  openssl"
  (cd "$b/openssl" &&
    run_logged "$logs/openssl.log" "configuring openssl" ./Configure mingw64 --cross-compile-prefix=$MINGW_TRIPLE- \
      --prefix="$p" --libdir=lib shared no-tests &&
    run_logged "$logs/openssl.log" "building openssl" make -j"$jobs" build_sw &&
    run_logged "$logs/openssl.log" "installing openssl" make install_sw) || return 1

  log "  qtbase (Core, Network, Concurrent, Test)"
  mkdir -p "$b/qt-build"
  # configure builds qmake serially unless MAKEFLAGS asks for jobs.
  (cd "$b/qt-build" &&
    MAKEFLAGS=-j$jobs run_logged "$logs/qtbase.log" "configuring qtbase" "$b/qtbase/configure" \
      -opensource -confirm-license -release -shared -prefix "$p" \
      -xplatform win32-g++ -device-option CROSS_COMPILE=$MINGW_TRIPLE- \
      -nomake examples -nomake tests -no-opengl -no-gui -no-widgets -no-dbus -no-icu \
      -no-feature-sql -no-feature-xml -qt-zlib -qt-pcre -qt-doubleconversion \
      -openssl-linked OPENSSL_INCDIR="$p/include" OPENSSL_LIBDIR="$p/lib" \
      OPENSSL_LIBS="-lssl -lcrypto -lws2_32 -lcrypt32" &&
    run_logged "$logs/qtbase.log" "building qtbase" make -j"$jobs" &&
    run_logged "$logs/qtbase.log" "installing qtbase" make install) || return 1

  cmake_dep() {
    local name=$1
    shift
    log "  $name"
    run_logged "$logs/$name.log" "configuring $name" cmake -S "$b/$name" -B "$b/$name-build" "${tc[@]}" "$@" &&
      run_logged "$logs/$name.log" "building $name" cmake --build "$b/$name-build" -j"$jobs" &&
      run_logged "$logs/$name.log" "installing $name" cmake --install "$b/$name-build"
  }
  cmake_dep jsoncpp -DBUILD_STATIC_LIBS=OFF -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_TESTS=OFF \
    -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_EXAMPLE=OFF || return 1
  # http.sys, the only Windows listener, is MSVC-only; some of cpprestsdk's
  # exported functions carry no export attribute MinGW honours.
  cmake_dep cpprest -DCMAKE_CXX_STANDARD=17 -DCPPREST_EXCLUDE_WEBSOCKETS=ON -DCPPREST_EXCLUDE_COMPRESSION=ON \
    -DCPPREST_EXCLUDE_BROTLI=ON -DCPPREST_HTTP_LISTENER_IMPL=none -DBUILD_SAMPLES=OFF -DBUILD_TESTS=OFF \
    -DWERROR=OFF -DCMAKE_SHARED_LINKER_FLAGS=-Wl,--export-all-symbols || return 1
  # Schannel, Windows' own TLS, as the upload component expects there.
  cmake_dep curl -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_ZLIB=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DENABLE_MANUAL=OFF || return 1
  cmake_dep googletest || return 1
  # Header only; its pkg-config file as Debian's names it.
  install -D -m644 "$b/cpp-httplib/httplib.h" "$p/include/httplib.h"
  cat >"$p/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$p
Name: cpp-httplib
Description: A C++ header-only HTTP/HTTPS server and client library
Version: $(sed -n 's/.*CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$b/cpp-httplib/httplib.h")
Cflags: -I\${prefix}/include
Libs: -lws2_32 -lcrypt32
PC
  rm -rf "$b"
  log "Windows dependencies built in $((SECONDS - start)) s"
}
