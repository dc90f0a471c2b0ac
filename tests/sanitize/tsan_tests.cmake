# Sanitizer options of single tests in the ThreadSanitizer run (scripts/sanitize.sh tsan), read by
# ctest after the test lists.

# Memory bounds measured as resident size cannot hold under ThreadSanitizer, whose shadow memory is
# several times the memory the program touches; they run in the plain and the ASan runs, and hold
# no threads of their own worth checking here.
foreach(test
    "WsServerLimitsTest.LargeMessagesStayWithinTheBudgetAndASmallClientIsStillAnswered"
    "RosterSyncTest.OneSoundCameraAmongTenThousandHostileRowsRecordsAndDetects"
    "RosterSyncTest.HostileRepliesOf15MiBCostBoundedMemoryAndNothingAfterThePass")
  set_tests_properties("${test}" PROPERTIES DISABLED TRUE)
endforeach()
