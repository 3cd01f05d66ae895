#!/bin/sh
# Runs page tests with Node's test runner: `run.sh unit` (no browser) or `run.sh FILE.test.js`
# (in Debian's Chromium). Browser tests need `npm ci --prefix tests/page` first; without
# /usr/bin/chromium they are skipped (exit 77), never passed.
set -e
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v node >/dev/null 2>&1; then
  echo "page tests: node is not installed (apt-get install nodejs npm)" >&2
  exit 1
fi
if [ "$1" = unit ]; then
  exec node --test "$here/unit/"
fi
if [ ! -x "${QF_CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "page tests: SKIPPED, no Chromium at ${QF_CHROMIUM:-/usr/bin/chromium} (apt-get install chromium)" >&2
  exit 77
fi
if [ ! -d "$here/node_modules/playwright-core" ] || [ ! -d "$here/node_modules/axe-core" ]; then
  echo "page tests: run 'npm ci --prefix tests/page' first" >&2
  exit 1
fi
exec node --test --test-concurrency=1 "$here/$1"
