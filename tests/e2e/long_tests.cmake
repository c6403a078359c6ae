# Read by CTest after the end-to-end tests are listed. Most of these tests
# wait on real time (minutes of paging, reconnects, loads at a set rate),
# so the suite runs more of them at once than there are cores; starting the
# longest first keeps it from ending on one long test started last. Costs
# are seconds under the sanitizer build on two cores; a local run replaces
# them with the times it measured.
set(ward_long_tests
  WholeRoadE2E.FiftyAlarmsPrintEachHopsMedianAndNinetyNinthPercentile 108
  PagingE2E.PendantThatMissesItsCheckInRaisesACall 100
  PagingE2E.OpenCallsArePagedAgainOnceAMinute 82
  CheckInClockE2E.AWindowTheClockStepsOverWhollyIsSkippedOneOpenAtTheStepIsExpected 70
  ModbusE2E.PresenceDialAcceptCallsTimeAndASilentModule 65
  WardpanelLoad.FullScreensTwentyTimesASecondForAMinute 64
  PagingE2E.StormPagesEveryCallOnceWithoutOverflow 54
  PagingE2E.HundredCallsInOneWriteArePagedRepagedAndResetEveryOne 45
  SlowReaderE2E.StuckClientsNeverDelayAnInnocentOne 33
  SupervisionE2E.ApiProgramUpAtTheStartIsNeitherStartedAgainNorFaulted 32
  SupervisionE2E.PagerProgramThatNeverConnectsIsRetriedOnceThenOnlyOnRepair 30
  WholeRoadE2E.PullCordReachesEveryHopAndItsResetClearsThemAndAPeerCallShows 28
  ImageSaveE2E.ChangeOnAFullDiskIsSavedOnceThereIsRoomAndFaultedUntilThen 28
  ImageSaveE2E.StopOnAFullDiskSaysTheChangesAreLostAndExitsWithThree 26
  SupervisionE2E.EventWriterIsRestartedFiveSecondsAfterItDies 28
  PushRelayE2E.RelayWithoutSettingsSaysWhyInItsLog 70)
# A name not in this run (renamed, filtered out) is ignored by CTest.
while(ward_long_tests)
  list(POP_FRONT ward_long_tests name cost)
  set_tests_properties("${name}" PROPERTIES COST "${cost}")
endwhile()
