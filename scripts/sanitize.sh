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
# Arguments are pytest options, as for scripts/test.sh; a marker expression
# given with -m is combined with the tier's own (below). SANITIZE_MARKERS
# overrides the tier's own expression.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

fail() { echo "sanitize: $*" >&2; exit 1; }
[ -x .venv/bin/python ] || fail ".venv is missing: run scripts/bootstrap.sh first"

# The flags of the native-asan preset, so the modules and the native tests are
# built alike.
san_flags=$(.venv/bin/python -c '
import json, sys
presets = json.load(open("CMakePresets.json"))["configurePresets"]
print(next(p for p in presets if p["name"] == "native-asan")["cacheVariables"]["CMAKE_CXX_FLAGS"])')
# Tests under PostgreSQL need a server and only reach native code that the
# other tests reach too; the heavy `slow` tests are the large adversarial
# inputs, which is where a memory fault would show, so they stay in unless the
# caller leaves them out.
markers=${SANITIZE_MARKERS-"not postgres"}
pytest_args=()
while [ $# -gt 0 ]; do
    case $1 in
        -m) markers="(${2:?-m needs an expression})${markers:+ and ($markers)}"; shift 2 ;;
        -m=*) markers="(${1#-m=})${markers:+ and ($markers)}"; shift ;;
        *) pytest_args+=("$1"); shift ;;
    esac
done
# A sanitizer's own exit status, distinct from pytest's 0-5 and ctest's 8.
san_exit=86

base_python=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
export CXX=${CXX:-g++}
asan_rt=$(readlink -f "$("$CXX" -print-file-name=libasan.so)")
ubsan_rt=$(readlink -f "$("$CXX" -print-file-name=libubsan.so)")
[ -f "$asan_rt" ] && [ -f "$ubsan_rt" ] || fail "$CXX has no libasan/libubsan runtime"

venv="$root/build/asan-venv"
ensure_venv "$venv" "$base_python"
install_groups "$venv" test dist scale
pip() { venv_pip "$venv" "$@"; }

echo "== sanitizer build of both modules (build/asan)"
# Debug build type: no -O3/-DNDEBUG appended after our -O1, and pybind11 then
# leaves the symbols in place for the reports' stack traces.
pip install --no-build-isolation --no-deps --force-reinstall \
    -C build-dir="$root/build/asan" \
    -C cmake.build-type=Debug \
    -C cmake.define.CMAKE_CXX_FLAGS="$san_flags" \
    .
install_runtime_deps "$venv"

# With libasan preloaded first, its exported __sanitizer_set_report_path
# interposes libubsan's, so libubsan never opens the file its log_path names
# and writes to stderr, where a test that captures a child's output would hide
# the report. Every interpreter of the asan venv therefore calls libubsan's own
# setter at start-up (a .pth hook; it does nothing without the preload).
site_packages=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
cat >"$site_packages/_ubsan_report_path.py" <<'PY'
"""Send libubsan's reports to the log_path of UBSAN_OPTIONS (sanitizer runs only)."""
import ctypes
import os


def _install():
    preload = os.environ.get("LD_PRELOAD", "").replace(" ", ":").split(":")
    ubsan = next((path for path in preload if "libubsan" in path), None)
    if ubsan is None:
        return
    for option in os.environ.get("UBSAN_OPTIONS", "").split(":"):
        if option.startswith("log_path="):
            path = option[len("log_path="):]
            ctypes.CDLL(ubsan).__sanitizer_set_report_path(os.fsencode(path))


_install()
PY
echo "import _ubsan_report_path" >"$site_packages/_ubsan_report_path.pth"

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
# The module libraries in the asan venv must be the sanitizer build (read, not
# imported: loading them needs the preloaded runtime). -P below keeps the
# source tree off sys.path, so these are the copies the tests import.
for name in _talvex_join _ruvadarada; do
    libs=("$site_packages/$name".*.so)
    [ "${#libs[@]}" -eq 1 ] && [ -f "${libs[0]}" ] || fail "no single $name library in $site_packages"
    grep -q __asan_init "${libs[0]}" || fail "${libs[0]} is not built with AddressSanitizer"
done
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
    "${marker_args[@]}" "${pytest_args[@]}" || status=$?
check_reports "the Python tests"
[ "$status" -ne "$san_exit" ] || fail "the Python test run ended with the sanitizer's exit status"
[ "$status" -eq 0 ] || fail "the Python tests failed under the sanitizers (pytest exit $status)"

echo "== native tests under ASan+UBSan with leak detection (build/native-asan)"
export PATH="$venv/bin:$PATH"  # the preset's Ninja generator finds this ninja
cmake --preset native-asan >/dev/null
cmake --build --preset native-asan
# The native tests are whole instrumented programs: no preloading, and their
# reports stay on stderr, where --output-on-failure shows them. The matcher's
# test checks against std::regex, whose recursion outgrows an 8 MB stack once
# the sanitizer enlarges its frames, so the stack is raised for this run;
# fake return stacks are left off here because they make that recursion about
# 15 times slower (the system's own code had them in the Python run above).
(
    ulimit -s 65536 2>/dev/null || ulimit -s "$(ulimit -H -s)"
    ASAN_OPTIONS="detect_leaks=1:${asan_common/detect_stack_use_after_return=1/detect_stack_use_after_return=0}" \
        UBSAN_OPTIONS="$ubsan_opts" \
        ctest --preset native-asan
) || fail "the native tests failed under the sanitizers (report above)"
echo "sanitize: no sanitizer report"
