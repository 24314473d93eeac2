#!/usr/bin/env bash
# Memory-safety tier: both modules and the native tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   1. The modules are built with the sanitizer flags into their own virtual
#      environment (build/asan-venv, build dir build/asan), never into .venv.
#   2. The Python suite runs there with the sanitizer runtimes preloaded into
#      the (uninstrumented) interpreter. Leak detection is off for this run:
#      the interpreter and pybind11 keep memory until exit on purpose.
#   3. The native CTest tests are built with the same flags (build/native-asan)
#      and run with leak detection on.
#
# Any sanitizer report fails the script, also one from a child process that a
# test started and whose failure the test did not look at. Run after
# scripts/bootstrap.sh, which makes .venv: its base interpreter is reused.
#
# SANITIZE_MARKERS overrides the pytest marker expression (default below).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

fail() { echo "sanitize: $*" >&2; exit 1; }

san_flags="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all"
san_flags+=" -fno-omit-frame-pointer -g -O1"
# Tests under PostgreSQL need a server and only reach native code that the
# other tests reach too; the heavy `slow` tests are the large adversarial
# inputs, which is where a memory fault would show, so they stay in.
markers=${SANITIZE_MARKERS-"not postgres"}
# A sanitizer's own exit status, distinct from pytest's 0-5 and ctest's 8.
san_exit=86

[ -x .venv/bin/python ] || fail ".venv is missing: run scripts/bootstrap.sh first"
base_python=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
export CXX=${CXX:-g++}
asan_rt=$(readlink -f "$("$CXX" -print-file-name=libasan.so)")
ubsan_rt=$(readlink -f "$("$CXX" -print-file-name=libubsan.so)")
[ -f "$asan_rt" ] && [ -f "$ubsan_rt" ] || fail "$CXX has no libasan/libubsan runtime"

venv="$root/build/asan-venv"
if ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    rm -rf "$venv"
    "$base_python" -m venv "$venv"
fi
pip() { "$venv/bin/python" -m pip --disable-pip-version-check -q "$@"; }
pip install -r requirements/test.txt ${EXTRA_REQUIREMENTS:-}

echo "== sanitizer build of both modules (build/asan)"
# Debug build type: no -O3/-DNDEBUG appended after our -O1, and pybind11 then
# leaves the symbols in place for the reports' stack traces.
pip install --no-build-isolation --no-deps --force-reinstall \
    -C build-dir="$root/build/asan" \
    -C cmake.build-type=Debug \
    -C cmake.define.CMAKE_CXX_FLAGS="$san_flags" \
    .

reports="$root/build/asan-reports"
rm -rf "$reports"
mkdir -p "$reports"
check_reports() {
    local found
    found=$(find "$reports" -type f | sort)
    if [ -n "$found" ]; then
        echo "sanitize: sanitizer report(s) in $1:" >&2
        local file
        for file in $found; do echo "---- $file" >&2; cat "$file" >&2; done
        exit 1
    fi
}

# Reports go to files (one per process id), so one from a child process is
# seen even when the test that started it only looked at its exit status.
# allocator_may_return_null=1 lets a malloc that cannot be served return null,
# as it does without the sanitizer, so a test may provoke MemoryError from the
# interpreter's own allocations; the sanitizer's operator new still stops the
# process with a report instead of throwing std::bad_alloc.
asan_common="exitcode=$san_exit:abort_on_error=0:detect_stack_use_after_return=1"
asan_common+=":check_initialization_order=1:strict_init_order=1"
asan_common+=":strict_string_checks=1:allocator_may_return_null=1"
ubsan_opts="print_stacktrace=1:halt_on_error=1:exitcode=$san_exit"

echo "== Python tests under ASan+UBSan (markers: ${markers:-all})"
# The module libraries must be the sanitizer build in the asan venv (found,
# not imported: loading them needs the preloaded runtime).
"$venv/bin/python" -P - "$venv" <<'EOF'
import importlib.util, pathlib, sys
venv = pathlib.Path(sys.argv[1]).resolve()
for name in ("_talvex_join", "_ruvadarada"):
    path = pathlib.Path(importlib.util.find_spec(name).origin).resolve()
    if venv not in path.parents:
        sys.exit(f"sanitize: {name} comes from {path}, not from {venv}")
    if b"__asan_init" not in path.read_bytes():
        sys.exit(f"sanitize: {path} is not built with AddressSanitizer")
EOF
marker_args=()
[ -n "$markers" ] && marker_args=(-m "$markers")
status=0
# -P keeps the working directory off sys.path, so nothing in the source tree
# shadows the installed modules. PYTHONMALLOC=malloc sends the interpreter's
# small objects through the sanitizer's allocator too, so an overrun of a
# Python object's buffer is caught and not hidden inside a pymalloc arena.
env LD_PRELOAD="$asan_rt:$ubsan_rt${LD_PRELOAD:+:$LD_PRELOAD}" \
    ASAN_OPTIONS="detect_leaks=0:$asan_common:log_path=$reports/asan" \
    UBSAN_OPTIONS="$ubsan_opts:log_path=$reports/ubsan" \
    PYTHONMALLOC=malloc \
    "$venv/bin/python" -P -m pytest -p no:cacheprovider --rootdir="$root" \
    "${marker_args[@]}" "$@" || status=$?
check_reports "the Python tests"
[ "$status" -ne "$san_exit" ] || fail "the Python test run ended with the sanitizer's exit status"
[ "$status" -eq 0 ] || fail "the Python tests failed under the sanitizers (pytest exit $status)"

echo "== native tests under ASan+UBSan with leak detection (build/native-asan)"
cmake -S . -B build/native-asan -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
    -DBUILD_PYTHON_MODULES=OFF -DBUILD_NATIVE_TESTS=ON \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$san_flags" >/dev/null
cmake --build build/native-asan
# The native tests are whole instrumented programs: no preloading, and their
# reports stay on stderr, where --output-on-failure shows them.
ASAN_OPTIONS="detect_leaks=1:$asan_common" UBSAN_OPTIONS="$ubsan_opts" \
    ctest --test-dir build/native-asan --output-on-failure
echo "sanitize: no sanitizer report"
