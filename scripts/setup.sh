#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine (as root), idempotently:
# MinGW-w64, Wine, CMake, OpenSSL, Python 3, GoogleTest sources, the benchmark peer's headers
# (spdlog, fmt), PostgreSQL, psycopg and nginx for the collector's team deployment, and JsonCpp built from Debian's source package with the cross compiler into the
# dependency folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="${GORSE_DEPS_DIR:-$here/.deps}"
extra_packages=("$@")

packages=(cmake make g++ g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 openssl
          googletest python3 ca-certificates xvfb libspdlog-dev libfmt-dev libz-mingw-w64-dev
          binutils-mingw-w64-x86-64 lldb-16
          postgresql python3-psycopg nginx
          # A second host language for the C interface tests: Rust, cross-compiled for MinGW.
          rustc libstd-rust-dev-windows "${extra_packages[@]}")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

src_list=/etc/apt/sources.list.d/gorse-deb-src.sources
need_update=0
if [ ! -f "$src_list" ]; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$src_list"
    else
        grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/gorse-deb-src.list
        src_list=/etc/apt/sources.list.d/gorse-deb-src.list
    fi
    need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ] || [ ! -f "$deps/jsoncpp/lib/libjsoncpp.a" ]; then
    if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
        echo "setup: apt-get update"
        apt-get update -qq
    fi
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# JsonCpp 1.9.5 from Debian's source package, cross-built as a static library.
if [ ! -f "$deps/jsoncpp/lib/libjsoncpp.a" ]; then
    mkdir -p "$deps/src"
    cd "$deps/src"
    if ! ls libjsoncpp_*.orig.tar.* >/dev/null 2>&1; then
        echo "setup: fetching the JsonCpp source package"
        apt-get source --download-only libjsoncpp >/dev/null 2>&1 || {
            apt-get update -qq && apt-get source --download-only libjsoncpp >/dev/null
        }
    fi
    tarball=$(ls libjsoncpp_*.orig.tar.* | head -n 1)
    rm -rf jsoncpp-src && mkdir jsoncpp-src
    tar -xf "$tarball" -C jsoncpp-src --strip-components=1
    echo "setup: building JsonCpp with the MinGW-w64 cross compiler"
    cmake -S jsoncpp-src -B jsoncpp-build -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_CROSSCOMPILING_EMULATOR= -DCMAKE_BUILD_TYPE=Release \
        -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DBUILD_SHARED_LIBS=OFF \
        -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_PKGCONFIG_SUPPORT=OFF \
        -DJSONCPP_WITH_CMAKE_PACKAGE=OFF -DCMAKE_INSTALL_PREFIX="$deps/jsoncpp" >/dev/null
    cmake --build jsoncpp-build -j2 >/dev/null
    cmake --install jsoncpp-build >/dev/null
    # Some layouts install to lib64 or name the archive differently.
    if [ ! -f "$deps/jsoncpp/lib/libjsoncpp.a" ]; then
        found=$(find "$deps/jsoncpp" -name 'libjsoncpp*.a' | head -n 1)
        mkdir -p "$deps/jsoncpp/lib" && cp "$found" "$deps/jsoncpp/lib/libjsoncpp.a"
    fi
fi
echo "setup: ready (dependencies in $deps)"
