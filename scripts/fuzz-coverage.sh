#!/usr/bin/env bash
# Which functions of the decoders the checked-in fuzz inputs reach. Builds the harnesses'
# replay programs over decoders instrumented for gcov (build/fuzz-coverage), replays
# fuzz/corpus and fuzz/regressions through each, and prints for every decoder file the
# functions reached out of all (a template or lambda counts once, by where it starts) and the
# lines, with the functions and lines not reached. Run by hand; CI does not run it.
#   bash scripts/fuzz-coverage.sh [source files to report, default the decoders]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=build/fuzz-coverage

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  files=(dxtrade/frames.cpp dxtrade/envelope.cpp dxtrade/messages.cpp dxtrade/wire_records.cpp
         dxtrade/record_readers.cpp dxtrade/events.cpp dxtrade/json_value_text.cpp ibkr/tws/wire.cpp
         ibkr/tws/decode.cpp ibkr/mapping.cpp core/json_text.cpp core/json_fields.cpp
         core/config_file.cpp gui/bridge_messages.cpp app/command_args.cpp)
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DORVANTIX_FUZZ_ENGINE=coverage -DORVANTIX_TESTS=OFF -DORVANTIX_BENCH=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target fuzz_harnesses >/dev/null

find "$build" -name '*.gcda' -delete
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  name=${name%_fuzz}
  "$build/fuzz/${name}_fuzz" "fuzz/corpus/$name" "fuzz/regressions/$name" >/dev/null
done

objects="$build/fuzz/CMakeFiles/orvantix_fuzz_decoders.dir"
report=$(mktemp -d)
trap 'rm -rf "$report"' EXIT
(cd "$report" && find "$root/$objects" -name '*.gcda' -print0 |
  xargs -0 gcov --json-format --preserve-paths >/dev/null 2>&1)

python3 - "$root" "$report" "${files[@]}" <<'EOF'
import glob, gzip, json, os, sys

root, report, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]


def short(name):
    """A demangled name without namespaces' noise and with every parameter and template
    argument list emptied: read_list<>(), message_to_events()::{lambda()#3}::operator()."""
    name = name.replace("(anonymous namespace)::", "").replace("[abi:cxx11]", "")
    out, depth = [], 0
    for char in name:
        if char in ")>":
            depth -= 1
        if depth == 0:
            out.append(char)
        if char in "(<":
            depth += 1
    text = "".join(out)
    return text[: text.rfind(")") + 1] if ")" in text else text

functions = {}  # file -> {(start line, name): reached}
lines = {}      # file -> {line: reached}
for path in glob.glob(os.path.join(report, "*.gcov.json.gz")):
    with gzip.open(path, "rt") as data:
        for entry in json.load(data)["files"]:
            source = os.path.relpath(os.path.normpath(os.path.join(root, entry["file"])), root)
            if source not in wanted:
                continue
            seen = functions.setdefault(source, {})
            for function in entry["functions"]:
                name = short(function["demangled_name"])
                key = (function["start_line"], name)
                seen[key] = seen.get(key, False) or function["execution_count"] > 0
            hit = lines.setdefault(source, {})
            for line in entry["lines"]:
                hit[line["line_number"]] = hit.get(line["line_number"], False) or line["count"] > 0

total_reached = total = 0
for source in wanted:
    seen = functions.get(source, {})
    reached = sum(seen.values())
    total_reached += reached
    total += len(seen)
    hit = lines.get(source, {})
    print(f"{source}: functions {reached}/{len(seen)}, lines {sum(hit.values())}/{len(hit)}")
    for (start, name), was in sorted(seen.items()):
        if not was:
            print(f"  not reached: {name} (line {start})")
    missed = sorted(number for number, was in hit.items() if not was)
    if missed:
        print("  lines not reached: " + ", ".join(map(str, missed)))
print(f"all: functions {total_reached}/{total}")
EOF
