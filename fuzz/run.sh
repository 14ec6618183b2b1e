#!/usr/bin/env bash
# Builds the fuzz target with ASan and UBSan and fuzzes convert_stream_binary on one core
# for SECONDS (default 120). Exits non-zero on any finding; the failing input is left in
# build/fuzz/findings/. The corpus grows in build/fuzz/corpus from run to run.
set -euo pipefail
seconds=${1:-120}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/fuzz
mkdir -p "$work/corpus" "$work/findings"

# The core: every source but the command line tool and the Python modules.
core=$(ls "$root"/src/*.cpp | grep -v -e '/cli\.cpp$' -e '/pybind\.cpp$' -e '/pxtable\.cpp$')
clang++ -std=c++17 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$root/src" "$root/fuzz/fuzz_convert.cpp" $core \
    -o "$work/fuzz_convert"

cp --no-preserve=mode "$root"/fuzz/seeds/* "$work/corpus/"
if [ -d "$root/../shared/corpus" ]; then
    cp --no-preserve=mode "$root"/../shared/corpus/*.px "$work/corpus/"
fi

"$work/fuzz_convert" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/findings/" \
    "$work/corpus"
