# Sanitizer options of single tests in the AddressSanitizer run (scripts/sanitize.sh asan), read by ctest.
