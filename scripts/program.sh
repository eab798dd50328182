# Sourced by demo.sh and serve.sh: what both need before they run the
# program. Expects $root (the project) and $build (the build folder).
. "$root/scripts/configure.sh"

# Installs the Debian packages the build and the run need that are missing,
# each known by a command on the PATH or by a file's absolute path. $1: the
# caller's name for its lines.
program_install() {
  local who=$1
  local needed=()
  # A bare name is only ever a command: the folder the script runs in may
  # hold a file or folder of that name (the project's own cmake/).
  need() {
    if [[ "$2" == /* ]]; then
      [[ -e "$2" ]] || needed+=("$1")
    else
      command -v "$2" >/dev/null 2>&1 || needed+=("$1")
    fi
  }
  need cmake cmake
  need ninja-build ninja
  need g++ g++
  need pkg-config pkg-config
  need ffmpeg ffmpeg
  need libavformat-dev /usr/include/x86_64-linux-gnu/libavformat/avformat.h
  need libavcodec-dev /usr/include/x86_64-linux-gnu/libavcodec/avcodec.h
  need libavfilter-dev /usr/include/x86_64-linux-gnu/libavfilter/avfilter.h
  need libswscale-dev /usr/include/x86_64-linux-gnu/libswscale/swscale.h
  need libswresample-dev /usr/include/x86_64-linux-gnu/libswresample/swresample.h
  need libavutil-dev /usr/include/x86_64-linux-gnu/libavutil/avutil.h
  need libass-dev /usr/include/ass/ass.h
  # The one font the service draws burnt-in subtitles with.
  need fonts-dejavu-core /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
  need libseccomp-dev /usr/include/seccomp.h
  need android-libutils-dev /usr/include/android/utils/RefBase.h
  need android-liblog-dev /usr/include/android/android/log.h
  need libgtest-dev /usr/include/gtest/gtest.h
  need openjdk-17-jdk-headless javac
  # The serve mode's HTTP server; the program jar names these jars by path.
  need libjetty9-java /usr/share/java/jetty9-server.jar
  need python3 python3
  unset -f need
  if [[ ${#needed[@]} -gt 0 ]]; then
    echo "$who: installing ${needed[*]}"
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    # Waits for another apt's locks rather than failing at once.
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
      --no-install-recommends "${needed[@]}"
  fi
}

# Builds the library, its service and the program's jars (Release) into
# $build, showing the build's output when it fails. $1: the caller's name.
program_build() {
  local who=$1
  echo "$who: building into $build"
  mkdir -p "$build"
  local build_log="$build/$who-build.log"
  if ! configure "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAV27_FFMPEG=ON -DRAV27_TESTS=OFF \
       >"$build_log" 2>&1; then
    echo "$who: the configure failed (the next run configures afresh); its output ($build_log):"
    tail -n 150 "$build_log"
    exit 1
  fi
  if ! cmake --build "$build" --target RAV27_transcoder_jni_kk oku_transcoder oku_transcoder_cli \
       >>"$build_log" 2>&1; then
    echo "$who: the build failed; its output ($build_log):"
    tail -n 150 "$build_log"
    exit 1
  fi
}

# After the usage: the program's own options, once it is built. $1: the
# heading, $2...: the program's arguments before --help.
program_help() {
  local heading=$1
  shift
  local cli_jar="$build/java/oku-transcoder-cli.jar"
  if [[ -f "$cli_jar" ]] && command -v java >/dev/null 2>&1; then
    echo
    echo "$heading ($cli_jar):"
    java -jar "$cli_jar" "$@" --help
    return 0
  fi
  return 1
}
