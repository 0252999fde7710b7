// Linked into every executable of a sanitizer build (-DKX_SANITIZE=...):
// the runtime reads its defaults here, so a test behaves the same run by
// ctest, by hand, or as a child process another test starts. Variables
// such as LSAN_OPTIONS still add to or override these.
#define KX_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))

KX_SANITIZER_HOOK const char* __asan_default_options() { return "detect_leaks=1"; }
KX_SANITIZER_HOOK const char* __lsan_default_options() { return "suppressions=" KX_LSAN_SUPPRESSIONS; }
KX_SANITIZER_HOOK const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
