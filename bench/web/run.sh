#!/usr/bin/env bash
# The browser receiving page's speed beside Chromium's own data channel:
#   bench/web/run.sh [MiB] [--js-host]   (default 256; root, chromium, python3-websockets, npm ci
#   in tests/web; --js-host: the sender is a Chromium page instead of quillfen send)
# QF_BUILD picks the build whose quillfen and quillfen-rendezvous run (default build/release,
# else build/asan; the sender's speed depends on it).
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${1:-256}
build=${QF_BUILD:-}
if [ -z "$build" ]; then
  build=build/release
  [ -x "$build/src/cli/quillfen" ] || build=build/asan
fi
export QF_QUILLFEN=$PWD/$build/src/cli/quillfen QF_RENDEZVOUS=$PWD/$build/server/quillfen-rendezvous
echo "build: $build"
page=$(tests/web/e2e/netns.sh node bench/web/receive_bench.js "$mib" "${2:-}")
ref=$(/usr/bin/python3 bench/rtc/chromium_reference.py "$mib")
page_mbps=$(sed -n 's/.*MB\/s=\([0-9.]*\).*/\1/p' <<<"$page")
ref_mbps=$(sed -n 's/.*MBps=\([0-9.]*\).*/\1/p' <<<"$ref" | head -1)
echo "$page"
echo "$ref"
printf '%-34s %10s\n' "receive of $mib MiB" "MB/s"
from="quillfen send"
[ "${2:-}" = "--js-host" ] && from="a Chromium page"
printf '%-34s %10s\n' "page ($from -> Chromium)" "$page_mbps"
printf '%-34s %10s\n' "Chromium to Chromium reference" "${ref_mbps:-see line above}"
