# Shared by scripts/demo and scripts/test: install what is missing, configure
# and build one tree.

ZARIC_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZARIC_JOBS=${ZARIC_JOBS:-$(nproc)}

# What configuring and building the plain tree needs: a compiler, the build
# tools, OpenSSL and zlib, python3 for the ASN.1 generator, and the test and
# benchmark frameworks with the benchmarks' references (found when the tree
# is configured). The demo installs only these.
ZARIC_BUILD_PACKAGES="
  cmake ninja-build g++ make pkg-config python3
  ca-certificates
  libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  rapidjson-dev libgnutls28-dev
"

# What running the tests adds: clang for the fuzz targets and the sanitizer
# runtime, time zones for the time tests, the openssl command that makes
# test fixtures.
ZARIC_PACKAGES="
  $ZARIC_BUILD_PACKAGES
  clang libclang-rt-14-dev
  tzdata openssl
"

# ensure_packages [list] installs the Debian packages of |list| (default: all
# of ZARIC_PACKAGES) that are missing (as root), or names them and fails.
ensure_packages() {
  local missing=()
  local p
  for p in ${1:-$ZARIC_PACKAGES}; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}; run as root or install them" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build_tree <dir> [cmake options...] [-- targets...] configures one tree and
# builds the targets named after "--", or everything.
build_tree() {
  local dir=$1
  shift
  local options=() targets=()
  while [ $# -gt 0 ]; do
    if [ "$1" = "--" ]; then
      shift
      targets=("$@")
      break
    fi
    options+=("$1")
    shift
  done
  cmake -S "$ZARIC_ROOT" -B "$dir" -G Ninja -DZARIC_WERROR=ON "${options[@]}" >/dev/null
  ninja -C "$dir" -j "$ZARIC_JOBS" "${targets[@]}"
}
