#!/usr/bin/env bash
# Installs every system and npm dependency. Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake pkg-config git ca-certificates python3
  libgtest-dev googletest libbenchmark-dev libfmt-dev
  libwebkit2gtk-4.1-dev xvfb xauth imagemagick x11-apps xdotool dbus
  libdbusmenu-gtk3-dev libkeybinder-3.0-dev libnotify-dev
  libsecret-1-dev gnome-keyring libsecret-tools
  dovecot-imapd openssl libcurl4-openssl-dev libssl-dev
  radicale
  chromium fonts-liberation fonts-noto-color-emoji
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  nlohmann-json3-dev libsodium-dev libhowardhinnant-date-dev tzdata libidn2-dev
  libgmime-3.0-dev isync
  libnss3-tools
  minisign
  lintian
  nodejs npm
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian's packages on this machine; do not replace them.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=(); for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f ui/package.json ]; then
  if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
    (cd ui && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
  fi
fi

# The local SMTP server of the native sending tests (npm smtp-server, pinned in its own package.json).
if [ -f tests/support/smtp/package.json ]; then
  if [ ! -d tests/support/smtp/node_modules ] || [ tests/support/smtp/package-lock.json -nt tests/support/smtp/node_modules/.package-lock.json ]; then
    (cd tests/support/smtp && npm ci --no-audit --no-fund)
  fi
fi

# The unsubscribe browser helper's headless-browser package (puppeteer-core, pinned in helper/).
if [ -f helper/package.json ]; then
  if [ ! -d helper/node_modules ] || [ helper/package-lock.json -nt helper/node_modules/.package-lock.json ]; then
    (cd helper && npm ci --no-audit --no-fund)
  fi
fi
