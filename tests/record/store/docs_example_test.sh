#!/usr/bin/env bash
# The Python example of docs/recording-store.md, run as it stands (standard
# library only) on a store the recorder just wrote, prints every sample of the
# recorder's --raw rows of the same run, the same numbers in the same order.
#   docs_example_test.sh DOC RECORDER WORK
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: docs_example_test.sh DOC RECORDER WORK" >&2; exit 2; }
doc=$1 recorder=$2 work=$3
rm -rf -- "$work"
mkdir -p -- "$work"
cd "$work"
"$recorder" --duration 1 --store run.qrec --raw raw.csv --quiet
awk '/^```python$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$doc" >example.py
[ -s example.py ] || { echo "no python example in $doc" >&2; exit 1; }
python3 example.py >samples.txt
python3 - <<'PY'
raw = [line.split(',') for line in open('raw.csv').read().splitlines()[1:]]
got = [line.split() for line in open('samples.txt').read().splitlines()]
assert len(raw) > 1000, len(raw)
assert len(got) == len(raw), (len(got), len(raw))
for i, (r, g) in enumerate(zip(raw, got)):
    assert float(r[0]) == float(g[0]) and float(r[1]) == float(g[1]), (i, r, g)
print(f'{len(got)} samples as --raw wrote them')
PY
