# Sourced by the benchmark scripts: their results block and the check for
# the tools they need; for those that weigh this tree's client against one
# built from an earlier revision, both builds of libtranscoder_client.so (and,
# as its dependency, the service), Release, without tests or Java, and the
# driver that serves both.
# Expects $root (the project), $build (this tree's build folder), $work (the
# script's own folder) and $jobs (may be empty: the build tool's default).

bench_configure() {  # source build
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DRAV27_TESTS=OFF -DRAV27_JAVA=OFF \
        -DRAV27_FFMPEG=ON >"$2.cmake.log" 2>&1 || { cat "$2.cmake.log"; exit 1; }
    cmake --build "$2" ${jobs:+-j "$jobs"} --target transcoder_client >"$2.build.log" 2>&1 ||
        { cat "$2.build.log"; exit 1; }
}

# The baseline's client, from its own copy of the tree at revision $1 (kept
# while the revision stays the same). Sets base_src, base_build and base_id.
bench_build_base() {
    base_src=$work/base-src
    base_build=$work/base-build
    base_id=$(git -C "$root" rev-parse "$1")
    if [[ ! -f $base_src/.rev || $(cat "$base_src/.rev") != "$base_id" ]]; then
        rm -rf "$base_src" "$base_build"
        mkdir -p "$base_src"
        git -C "$root" archive "$base_id" | tar -x -C "$base_src"
        echo "$base_id" >"$base_src/.rev"
    fi
    bench_configure "$base_src" "$base_build"
}

# A native driver (source, output, more link flags): it links whichever
# libtranscoder_client.so the loader finds (LD_LIBRARY_PATH), built against
# this tree's declarations of the client, so one binary serves both builds.
bench_build_driver() {
    local android_lib
    android_lib=/usr/lib/$(gcc -print-multiarch)/android
    c++ -std=c++17 -O2 -Wall -Wextra -Werror -Wformat=2 -I"$root/include" -I"$root/platform/binder/include" \
        -I"$root/bench/support" -isystem /usr/include/android "$1" -o "$2" \
        -L"$build/platform/transcoder_client" -ltranscoder_client -L"$build/platform/binder" -lbinder \
        -L"$android_lib" -lutils -llog "${@:3}" -pthread -Wl,-rpath,"$android_lib"
}

# The lines run.sh collects: a results block of the benchmark NAME.
bench_results() {  # name row...
    local name=$1
    shift
    echo
    echo "=== RESULTS $name ==="
    printf '%s\n' "$@"
    echo "=== END RESULTS ==="
}

# Ends the script with one "not run" row when a tool is missing: ROW is the
# row's measure, value and goal ("(N) ... | n/a | <= X").
bench_need_tools() {  # name row tool...
    local name=$1 row=$2 tool
    shift 2
    for tool; do
        if ! command -v "$tool" >/dev/null; then
            bench_results "$name" "| $row | not run: $tool missing |"
            exit 0
        fi
    done
}

# This tree's client, configured once and brought up to date after.
bench_build_tree() {
    if [[ ! -f $build/CMakeCache.txt ]]; then
        bench_configure "$root" "$build"
    else
        cmake --build "$build" ${jobs:+-j "$jobs"} --target transcoder_client >"$work/build.log" 2>&1 ||
            { cat "$work/build.log"; exit 1; }
    fi
}
