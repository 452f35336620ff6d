# Sourced by the scripts that run sanitized builds (test.sh, loaded_suite.sh, fuzz.sh), with
# `top` set to the repository. A sanitizer report aborts the process that made it; leaks in
# system libraries loaded by Qt and the C runtime are listed in the suppression file.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:verify_asan_link_order=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"
# For the TSan tree: ctest runs with these options, leaving out the tests it cannot run
# (the virtual bus's own tests preload into python, which carries no TSan runtime).
tsan_options="halt_on_error=1"
tsan_ctest_exclude='^(vcan\.|ecu\.e2e_vcan$|format$)'
