# The fuzz smoke run: every libFuzzer target of fuzz/ for 20 s against its seeds and the inputs
# earlier runs kept (scripts/fuzz.sh builds them in build/fuzz with clang-19), so that a reader
# of outside input that starts to crash shows in the ordinary test run.
add_test(NAME fuzz_smoke COMMAND "${PROJECT_SOURCE_DIR}/scripts/fuzz.sh" 20)
set_tests_properties(fuzz_smoke PROPERTIES LABELS "fuzz" TIMEOUT 1200 SKIP_RETURN_CODE 77)
