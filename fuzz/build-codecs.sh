#!/usr/bin/env bash
# Builds libspng and libjpeg-turbo from Debian's source packages with the
# fuzzer's compiler and flags, static, into DIR/prefix, so that the fuzz
# targets reach the codecs' own code with coverage and sanitizers:
#
#   bash fuzz/build-codecs.sh DIR [CC] [CFLAGS]
#
# CC defaults to clang-14, CFLAGS to the fuzz preset's flags. The sources
# come through apt-get source with the machine's own apt configuration: the
# mirrors of its deb entries, turned into deb-src entries in a private apt
# configuration under DIR/apt (the machine's lists and caches are not
# changed). Each package is fetched at the version of the installed
# library (libspng0, libjpeg62-turbo) where there is one. The prefix holds
# libspng.a, libjpeg.a and libturbojpeg.a, their headers and pkg-config
# files (spng, libjpeg, libturbojpeg); the SIMD code of libjpeg-turbo and
# libspng is left out, since assembly carries no coverage. A finished
# prefix is kept: the script does nothing when DIR/prefix/built names the
# same versions and flags. Needs apt-get, dpkg-source, cmake and the
# compiler. Ends non-zero, with a line on stderr, on any failure.
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: build-codecs.sh DIR [CC] [CFLAGS]" >&2
    exit 2
fi
mkdir -p "$1"
dir="$(cd "$1" && pwd)"
cc="${2:-clang-14}"
cflags="${3:--O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all}"
# No fused multiply-add, as in the project's own code.
cflags="-g -ffp-contract=off $cflags"
prefix="$dir/prefix"
apt="$dir/apt"
jobs="${CODEC_JOBS:-4}"

fail() {
    echo "build-codecs: $*" >&2
    exit 1
}
for tool in apt-get dpkg-source cmake "$cc"; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool not found"
done

# The installed library's source version, or nothing (then apt's candidate).
installed() {
    dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true
}
spng_version="$(installed libspng0)"
jpeg_version="$(installed libjpeg62-turbo)"
wanted="libspng=${spng_version:-candidate} libjpeg-turbo=${jpeg_version:-candidate} cc=$cc cflags=$cflags"
if [ -f "$prefix/built" ] && [ "$(cat "$prefix/built")" = "$wanted" ]; then
    echo "build-codecs: $prefix already holds $wanted"
    exit 0
fi

# A private apt configuration: the machine's deb entries as deb-src ones.
rm -rf "$apt"
mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/src"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >>"$apt/sources.list.d/machine.list"
done
for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$file" >"$apt/sources.list.d/$(basename "$file")"
done
apt_options=(-q -o "Dir::Etc::sourcelist=/dev/null" -o "Dir::Etc::sourceparts=$apt/sources.list.d"
             -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "Debug::NoLocking=1"
             -o "APT::Sandbox::User=root")
echo "build-codecs: reading the source lists of the machine's apt entries"
# A repository without sources fails its part of the update; the fetch
# below says whether what is needed came.
apt-get "${apt_options[@]}" update >"$apt/update.log" 2>&1 || true

fetch() {  # fetch PACKAGE VERSION: the unpacked source tree's path on stdout
    local package=$1 version=$2 asked=$1
    [ -z "$version" ] || asked="$package=$version"
    if ! (cd "$apt/src" && apt-get "${apt_options[@]}" source "$asked") >"$apt/source-$package.log" 2>&1; then
        if [ -n "$version" ] && (cd "$apt/src" && apt-get "${apt_options[@]}" source "$package") \
            >"$apt/source-$package.log" 2>&1; then
            echo "build-codecs: $package $version has no source in the lists; took apt's candidate" >&2
        else
            tail -n 5 "$apt/update.log" "$apt/source-$package.log" >&2
            fail "cannot fetch the source of $package (does the machine's apt reach a Debian mirror?)"
        fi
    fi
    find "$apt/src" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1
}
spng_src="$(fetch libspng "$spng_version")"
jpeg_src="$(fetch libjpeg-turbo "$jpeg_version")"
[ -f "$spng_src/spng/spng.c" ] || fail "no spng/spng.c in $spng_src"
[ -f "$jpeg_src/CMakeLists.txt" ] || fail "no CMakeLists.txt in $jpeg_src"

rm -rf "$prefix"
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"

# libspng is one C file; SPNG_DISABLE_OPT leaves out its SIMD filters, as
# Debian's build does.
echo "build-codecs: libspng from $spng_src"
mkdir -p "$dir/spng"
# shellcheck disable=SC2086
"$cc" $cflags -DSPNG_STATIC -DSPNG_DISABLE_OPT=1 -c "$spng_src/spng/spng.c" -o "$dir/spng/spng.o" \
    2>"$dir/spng/build.log" || { cat "$dir/spng/build.log" >&2; fail "libspng does not build"; }
ar rcs "$prefix/lib/libspng.a" "$dir/spng/spng.o"
cp "$spng_src/spng/spng.h" "$prefix/include/"
cat >"$prefix/lib/pkgconfig/spng.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: spng
Description: libspng built for fuzzing
Version: ${spng_version:-unknown}
Requires.private: zlib
Libs: -L\${libdir} -lspng -lz -lm
Cflags: -I\${includedir} -DSPNG_STATIC
EOF

# libjpeg-turbo: the libjpeg and TurboJPEG archives only.
echo "build-codecs: libjpeg-turbo from $jpeg_src"
jpeg_build="$dir/libjpeg-turbo"
rm -rf "$jpeg_build"
cmake -S "$jpeg_src" -B "$jpeg_build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_C_FLAGS_DEBUG="" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_SIMD=OFF -DWITH_TURBOJPEG=ON -DCMAKE_INSTALL_PREFIX="$prefix" \
    >"$dir/libjpeg-turbo.log" 2>&1 || { tail -n 20 "$dir/libjpeg-turbo.log" >&2; fail "libjpeg-turbo does not configure"; }
cmake --build "$jpeg_build" --target jpeg-static turbojpeg-static -j "$jobs" >>"$dir/libjpeg-turbo.log" 2>&1 ||
    { tail -n 20 "$dir/libjpeg-turbo.log" >&2; fail "libjpeg-turbo does not build"; }
cp "$jpeg_build/libjpeg.a" "$jpeg_build/libturbojpeg.a" "$prefix/lib/"
cp "$jpeg_src/jpeglib.h" "$jpeg_src/jmorecfg.h" "$jpeg_src/jerror.h" "$jpeg_src/turbojpeg.h" \
   "$jpeg_build/jconfig.h" "$prefix/include/"
for module in libjpeg libturbojpeg; do
    cat >"$prefix/lib/pkgconfig/$module.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $module
Description: $module of libjpeg-turbo built for fuzzing
Version: ${jpeg_version:-unknown}
Libs: -L\${libdir} -l${module#lib}
Cflags: -I\${includedir}
EOF
done

echo "$wanted" >"$prefix/built"
echo "build-codecs: $prefix holds libspng ${spng_version:-(candidate)} and libjpeg-turbo ${jpeg_version:-(candidate)}"
