# Sanitizer options of single tests in the ThreadSanitizer run (scripts/sanitize.sh tsan), read by ctest.
