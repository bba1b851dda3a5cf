#!/usr/bin/env bash
# Installs every Debian package the suite needs to build, test and benchmark.
# Idempotent: when everything is already present it only runs one dpkg query.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang clang-format libclang-rt-14-dev
  patch  # applies cmake/patches to the system JUCE sources at configure time
  # JUCE and what its Linux modules link against
  juce-modules-source juce-tools
  libasound2-dev libjack-jackd2-dev libcurl4-openssl-dev libfreetype-dev
  libfontconfig1-dev libx11-dev libxcomposite-dev libxcursor-dev libxext-dev
  libxinerama-dev libxrandr-dev libxrender-dev libgl-dev libgtk-3-dev
  libwebkit2gtk-4.0-dev lv2-dev liblilv-dev
  # signal processing and linear algebra
  libfftw3-dev libeigen3-dev libopenblas-dev
  # codecs
  libflac-dev libvorbis-dev libogg-dev libopus-dev libopusfile-dev libmpcdec-dev
  libwavpack-dev libmpg123-dev libavformat-dev libavcodec-dev libavutil-dev
  libswresample-dev
  # capture, page bridge; the pages' typeface is converted with woff2, tested in chromium
  libpulse-dev libcpp-httplib-dev woff2 chromium nodejs
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libebur128-dev
  python3 python3-numpy python3-scipy python3-torch python3-soundfile
  sox flac vorbis-tools opus-tools wavpack musepack-tools lame ffmpeg
  lilv-utils jalv jackd2 playerctl xvfb xdotool pulseaudio pulseaudio-utils openssl
  # a real DAW for the plug-ins' teardown check (ardour7-lua, ardour-vst3-scanner)
  ardour
)

missing=()
while read -r name status; do
  [ "$status" = "installed" ] || missing+=("$name")
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
# dpkg-query prints nothing for packages it has never heard of
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
done
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u | sed '/^$/d')

# The pages' npm packages (typeface, playwright-core), from the lock file; again only when
# the lock file changed since the last install.
install_page_packages() {
  local webui stamp
  webui="$(cd "$(dirname "$0")/.." && pwd)/webui"
  stamp="$webui/node_modules/.tq-installed-lock.json"
  if ! command -v npm >/dev/null; then
    # Debian's nodejs comes without npm (a machine with another nodejs build has it already).
    DEBIAN_FRONTEND=noninteractive ${SUDO:-} apt-get install -y -qq --no-install-recommends npm
  fi
  if ! cmp -s "$webui/package-lock.json" "$stamp"; then
    (cd "$webui" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$webui/package-lock.json" "$stamp"
  fi
}

if [ "${#missing[@]}" -eq 0 ]; then
  install_page_packages
  exit 0
fi

echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
# jackd2 asks about realtime priority; answer no without a prompt
echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_page_packages
