# Sourced by the scripts that build: one configure of a build folder.

# configure BUILD_DIR [cmake arguments...]: cmake -S (the project) -B BUILD_DIR
# with the arguments. A configure that fails leaves a cache that keeps what it
# did not find (a compiler, a package's folder, a NOTFOUND), which a later run
# would take as it is; so its cache is removed, and the next run of any script
# configures that folder afresh.
configure() {
  local dir=$1
  shift
  local project
  project="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  if cmake -S "$project" -B "$dir" "$@"; then
    return 0
  fi
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  echo "configure: $dir failed; its cache is removed, so the next run configures it afresh" >&2
  return 1
}
