# Sanitizer options of single tests in the AddressSanitizer run (scripts/sanitize.sh asan), read by
# ctest after the test lists; each adds to the options the script exported.

# Its child crashes on purpose (SIGSEGV) and the test checks that the signal ends it: the child's
# fault goes to the kernel, not to ASan's handler.
set_tests_properties("Table/LogThreadEnd.EveryLineLoggedBeforeTheEndIsInHubLog/Segfault  # GetParam() = Segfault"
  PROPERTIES ENVIRONMENT "ASAN_OPTIONS=$ENV{ASAN_OPTIONS}:handle_segv=0")

# Memory bounds measured as resident size: ASan keeps freed blocks in its quarantine (256 MB by
# default) and the frames of every thread's calls on the heap (to find uses after return), so the
# peak would count memory the program gave back or never asked for; and its allocator hands freed
# pages back to the system only every few seconds, so a size read right after a pass would count
# what the pass freed. Without all three, what stays is the program's own use plus ASan's fixed
# share (shadow, redzones), and the bounds hold.
foreach(test
    "WsServerLimitsTest.LargeMessagesStayWithinTheBudgetAndASmallClientIsStillAnswered"
    "LanRetrievalEndpoint.StalledClientsHoldNoWholeCopyAndAreDropped"
    "RosterSyncTest.OneSoundCameraAmongTenThousandHostileRowsRecordsAndDetects"
    "RosterSyncTest.HostileRepliesOf15MiBCostBoundedMemoryAndNothingAfterThePass")
  set_tests_properties("${test}" PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=$ENV{ASAN_OPTIONS}:quarantine_size_mb=0:thread_local_quarantine_size_kb=0:detect_stack_use_after_return=0:allocator_release_to_os_interval_ms=0")
endforeach()

# The hub runs out of descriptors on purpose. UBSan's vptr check tests whether an object's memory is
# readable through a pipe it opens; without a descriptor every checked call is reported as an
# invalid vptr (the object's type then cannot be read, so no suppression can name it). The test runs
# in the plain run only.
set_tests_properties("WsServerDescriptorsTest.RunningOutOfDescriptorsPausesAcceptingAndTheApiComesBack" PROPERTIES
  DISABLED TRUE)
