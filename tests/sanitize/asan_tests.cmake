# Sanitizer options of single tests in the AddressSanitizer run (scripts/sanitize.sh asan), read by
# ctest after the test lists; each adds to the options the script exported.

# Its child crashes on purpose (SIGSEGV) and the test checks that the signal ends it: the child's
# fault goes to the kernel, not to ASan's handler.
set_tests_properties("Table/LogThreadEnd.EveryLineLoggedBeforeTheEndIsInHubLog/Segfault" PROPERTIES
  ENVIRONMENT "ASAN_OPTIONS=$ENV{ASAN_OPTIONS}:handle_segv=0")
