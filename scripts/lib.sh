# Shared by scripts/demo and scripts/test: install what is missing, configure
# and build one tree.

ZARIC_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZARIC_JOBS=${ZARIC_JOBS:-$(nproc)}

ZARIC_PACKAGES="
  cmake ninja-build g++ make pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  tzdata ca-certificates
  libssl-dev zlib1g-dev
  rapidjson-dev
"

# ensure_packages installs the Debian packages that are missing (as root), or
# names them and fails.
ensure_packages() {
  local missing=()
  local p
  for p in $ZARIC_PACKAGES; do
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

# build_tree <dir> [cmake options...] configures and builds one tree.
build_tree() {
  local dir=$1
  shift
  cmake -S "$ZARIC_ROOT" -B "$dir" -G Ninja -DZARIC_WERROR=ON "$@" >/dev/null
  ninja -C "$dir" -j "$ZARIC_JOBS"
}
