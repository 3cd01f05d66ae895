#!/usr/bin/env bash
# Runs every pairing of the namespace lab (tests/lab/session_lab_test) RUNS times (default 5) and
# prints one row per pairing: how the programs met, how many runs connected, and the median and
# worst time from the receiver's start until it printed "Connected directly (". Needs root (the lab
# builds network namespaces); the lab test skips its cases otherwise.
#   bench/lab/table.sh [BUILD_DIR] [RUNS] [GTEST_FILTER]
# Set KEEP=FILE to keep the raw "lab:" lines of every run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
runs="${2:-5}"
filter="${3:-Routers/*}"
cmake --build "$build" --target session_lab_test >/dev/null
test_bin="$build/tests/lab/session_lab_test"

raw=$(mktemp /tmp/quillfen-labtable.XXXXXX)
trap 'rm -f "$raw"' EXIT
for run in $(seq 1 "$runs"); do
  echo "run $run of $runs ..." >&2
  # A failing case still prints its line; the table counts it as not connected.
  "$test_bin" --gtest_filter="$filter" 2>&1 | grep -E '^lab: case=' >>"$raw" || true
done
[ -n "${KEEP:-}" ] && cp "$raw" "$KEEP"

python3 - "$raw" "$runs" <<'EOF'
import re, statistics, sys
from collections import Counter, OrderedDict

raw, runs = sys.argv[1], int(sys.argv[2])
rows = OrderedDict()
for line in open(raw):
    f = dict(re.findall(r'(\w+)=("[^"]*"|\S+)', line))
    f = {k: v.strip('"') for k, v in f.items()}
    r = rows.setdefault(f["case"], {"pair": f"{f['sender']}->{f['receiver']}", "ok": [], "paths": Counter(), "fail": []})
    if f.get("connected") == "yes":
        ms = int(f["connect_ms"])
        help_ = f.get("help", "")
        if ":door" in help_:
            path = "door"
        elif ":path" in help_:
            path = "punch"
        else:
            sides = f.get("receiver_path", "").split()
            path = f"ice {sides[0]}->{sides[3]}" if len(sides) >= 5 else "ice"
            if any(":" in s and s.count(":") > 1 for s in sides):
                path += " (IPv6)"
        r["ok"].append(ms)
        r["paths"][path] += 1
    else:
        r["fail"].append(int(f.get("after_ms", "0")))

fmt = "{:<22} {:<22} {:<22} {:>9} {:>10} {:>9}"
print(fmt.format("pairing", "routers", "path", "connected", "median_ms", "worst_ms"))
for name, r in rows.items():
    path = ", ".join(f"{p}" + (f" x{n}" if len(r["paths"]) > 1 else "") for p, n in r["paths"].most_common()) or "none"
    ok = r["ok"]
    med = f"{statistics.median(ok):.0f}" if ok else "-"
    worst = f"{max(ok)}" if ok else "-"
    if not ok and r["fail"]:
        med = f"({statistics.median(r['fail']):.0f})"
        worst = f"({max(r['fail'])})"
    print(fmt.format(name, r["pair"], path, f"{len(ok)}/{len(ok) + len(r['fail'])}", med, worst))
print("times: receiver's start to the channel open; in parentheses: to the receiver giving up")
EOF
