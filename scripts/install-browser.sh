#!/usr/bin/env bash
# Installs what the browser tests (tests/browser) need: Debian's chromium,
# Node.js and npm where no node and npm are on the PATH yet, and the pinned
# playwright-core of tests/browser/package-lock.json (npm ci, never a browser
# download: the tests drive /usr/bin/chromium). Idempotent: does nothing when
# all of it is there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tests="$here/../tests/browser"

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
missing=()
[ -x /usr/bin/chromium ] || missing+=(chromium)
# A node from elsewhere (its own package bringing npm) is kept; Debian's only where there is none.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ "${#missing[@]}" -gt 0 ]; then
    lock=(-o DPkg::Lock::Timeout=600)
    "${sudo[@]}" apt-get "${lock[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
    echo "install-browser: installed ${missing[*]}"
fi

# The pinned playwright-core runs on Node.js 18, Debian 12's own.
major=$(node -p "process.versions.node.split('.')[0]")
if [ "$major" -lt 18 ]; then
    echo "install-browser: node $(node --version) on the PATH ($(command -v node)) is older than 18, which playwright-core needs" >&2
    exit 1
fi

pinned=$(node -p "require('$tests/package-lock.json').packages['node_modules/playwright-core'].version")
have=$(node -p "try { require('$tests/node_modules/playwright-core/package.json').version } catch (e) { '' }")
if [ "$have" != "$pinned" ]; then
    (cd "$tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
    echo "install-browser: playwright-core $pinned in tests/browser/node_modules"
else
    echo "install-browser: chromium, node and playwright-core $pinned present"
fi
