#!/usr/bin/env bash
# Builds the fuzz targets with ASan and UBSan and fuzzes each on one core for SECONDS
# (default 120): fuzz_convert (convert_stream_binary and the other routes, on PX bytes) and
# fuzz_write (the PX writer, on Arrow streams built from the bytes). Exits non-zero on any
# finding; the failing input is left in build/fuzz/findings/. The corpora grow in
# build/fuzz/corpus and build/fuzz/corpus_write from run to run.
set -euo pipefail
seconds=${1:-120}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/fuzz
mkdir -p "$work/corpus" "$work/corpus_write" "$work/findings"

# The core: the sources of the cubeflat_core library, as CMakeLists.txt lists them.
core=$(sed -n '/^add_library(cubeflat_core/,/)/p' "$root/CMakeLists.txt" | grep -o 'src/[a-z0-9_]*\.cpp' | sed "s|^|$root/|")
for target in fuzz_convert fuzz_write; do
    clang++ -std=c++17 -O1 -g -fno-omit-frame-pointer \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
        -I"$root/src" "$root/fuzz/$target.cpp" $core \
        -o "$work/$target"
done

cp --no-preserve=mode "$root"/fuzz/seeds/* "$work/corpus/"
if [ -d "$root/../shared/corpus" ]; then
    cp --no-preserve=mode "$root"/../shared/corpus/*.px "$work/corpus/"
fi

"$work/fuzz_convert" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/findings/" \
    "$work/corpus"
"$work/fuzz_write" -max_total_time="$seconds" -max_len=2048 -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/findings/write-" \
    "$work/corpus_write"
