# Shared by the scripts: package installation and the build.
# shellcheck shell=bash

PELVAD_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the build and the tests need.
PELVAD_PACKAGES=(build-essential cmake pkg-config libxml2-dev liblog4cpp5-dev libsystemd-dev
                 nlohmann-json3-dev libgtest-dev libgmock-dev
                 python3-gammu gammu gammu-smsd smstools)
# python3-gammu, gammu, gammu-smsd and smstools are for the tests only: an
# independent SMS codec to check ours against, and stock AT clients and
# SMS spoolers to run against modem-sim.

# Installs the packages among "$@" that are missing.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y "${missing[@]}"
}

# build DIR [cmake options...]: configures and builds the tree in DIR, of
# type $PELVAD_BUILD_TYPE (default RelWithDebInfo; an option after DIR wins).
# $PELVAD_BUILD_TARGET, when set, builds that target instead of all.
build_tree() {
  local dir=$1
  shift
  cmake -S "$PELVAD_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE="${PELVAD_BUILD_TYPE:-RelWithDebInfo}" "$@"
  cmake --build "$dir" -j"$(nproc)" ${PELVAD_BUILD_TARGET:+--target "$PELVAD_BUILD_TARGET"}
}

# The number of tests ctest runs at once: $PELVAD_TEST_JOBS, else one a
# core.  The scenes spend nearly all their time waiting for the programs
# they start (a modem's reply, a poll period), so a machine of few cores
# may run several a core: CI does.
test_jobs() {
  echo "${PELVAD_TEST_JOBS:-$(nproc)}"
}
