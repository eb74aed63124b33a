#!/usr/bin/env bash
# Compares reading a large NDJSON log (one event per line, into generic objects) by vesk's JSON
# reader with Python's json module over the same bytes. Usage: bench/json_bench.sh [MB]
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-100}
build=${BUILD_DIR:-build-bench}
file=${TMPDIR:-/tmp}/vesk_json_bench_${mb}mb.ndjson

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target json_bench >/dev/null

if [[ ! -s $file ]]; then
  python3 - "$file" "$mb" <<'PY'
import json, random, sys
path, mb = sys.argv[1], int(sys.argv[2])
random.seed(7)
words = ("the agent reads input files and writes a summary of results to the output folder "
         "naïve café résumé → ✓ 数据 analysis <tag> & \"quoted\" path/to/file.txt").split()
def text(n):
    return " ".join(random.choice(words) for _ in range(n))
def at(i):
    return "2024-05-06T%02d:%02d:%02d.%09d%s" % (i // 3600 % 24, i // 60 % 60, i % 60,
        random.randrange(10**9), random.choice(["Z", "+02:00", "-05:30"]))
def event(i):
    k = random.choice(["message", "tool_call", "tool_result", "setup", "usage", "status"])
    e = {"at": at(i), "kind": k}
    if k == "message":
        e.update(role="assistant", text=text(random.randint(5, 60)))
    elif k == "tool_call":
        e.update(id="call_%d" % i, tool=random.choice(["bash", "read_file", "web_search"]),
                 input={"command": text(6), "timeout": random.randint(1, 600), "cwd": "/work/in"})
    elif k == "tool_result":
        e.update(id="call_%d" % i, ok=random.random() < 0.9, output=text(random.randint(10, 120)),
                 bytes=random.randint(0, 1 << 20))
    elif k == "setup":
        e.update(command="pip install " + text(2), exit_code=random.choice([0, 0, 0, 1]),
                 seconds=round(random.random() * 30, 3))
    elif k == "usage":
        e.update(model={"input_tokens": random.randint(0, 200000), "output_tokens": random.randint(0, 8000),
                        "cache_read_tokens": random.randint(0, 100000)}, cost=random.random() / 10)
    else:
        e.update(state=random.choice(["running", "uploading", "succeeded"]), files=[text(1) for _ in range(3)],
                 progress=[random.random() for _ in range(4)], detail=None)
    return json.dumps(e, ensure_ascii=random.random() < 0.5) + "\n"
limit = mb * 1000 * 1000
with open(path, "w", encoding="utf-8") as f:
    size = i = 0
    while size < limit:
        line = event(i)
        f.write(line)
        size += len(line.encode())
        i += 1
PY
fi

bytes=$(stat -c %s "$file")
vesk_out=$("$build/bin/json_bench" "$file" 3)
echo "$vesk_out"
vesk_mbs=$(awk '{print $2}' <<<"$vesk_out")
# Python's figure: the whole one-liner, interpreter start included, best of three runs.
py_secs=
for _ in 1 2 3; do
  t0=$(date +%s.%N)
  python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1],"rb")]' "$file"
  t1=$(date +%s.%N)
  py_secs=$(awk -v a="$t0" -v b="$t1" -v best="$py_secs" 'BEGIN{d=b-a; if (best=="" || d<best) best=d; print best}')
done
py_mbs=$(awk -v b="$bytes" -v s="$py_secs" 'BEGIN{printf "%.1f", b/1e6/s}')
printf 'python %8s MB/s  (json.loads per line, best of 3 runs)\n' "$py_mbs"
awk -v a="$vesk_mbs" -v b="$py_mbs" 'BEGIN{printf "ratio  %8.2fx (vesk / python) over %s MB\n", a/b, "'"$mb"'"}'
