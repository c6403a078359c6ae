// The action registry: every action a machine table may call, with the kinds
// of its three arguments. Read by the table generator (to check the machine
// sources) and by the server (to declare the functions).
//
// Argument kinds, one letter per argument a1, a2, a3 (trailing ones may be
// left out in a source; a missing argument is 0):
//   N  a signed number            S  a state number of the same machine
//   E  an event code (1-32767)    T  a text in double quotes
//   C  a counter definition name   -  not taken (must be 0)
//   t, c, i, u  a provider function of that kind (text, colour, icon, URL),
//      registered in state/providers_list.h
//
// WARD_ACTION(name, kinds)       implemented; defined in its own module.
// WARD_ACTION_STUB(name, kinds)  not built yet: a stub that logs once, so the
//                                complete tables link. Turn an entry into
//                                WARD_ACTION when its real body lands.
#ifndef WARD_ACTION
#define WARD_ACTION(name, kinds)
#endif
#ifndef WARD_ACTION_STUB
#define WARD_ACTION_STUB(name, kinds)
#endif

// Core actions of the engine (sm_actions.cc).
WARD_ACTION(rtsetstate, "S")
WARD_ACTION(rtTimer, "N")
WARD_ACTION(rtTimerAtLeast, "N")
WARD_ACTION(rtRandomTimer, "N")
WARD_ACTION(rtArg1Timer, "")
WARD_ACTION(rtQueueEvent, "E")
WARD_ACTION(rtQueueEventWithArg, "EN")
WARD_ACTION(rtQueueEventCopyArgs, "E")
WARD_ACTION(rtQueueEventReverseAddressed, "E")
WARD_ACTION(rtQueueCentralEvent, "E")
WARD_ACTION(rtSendEventToMainMonitor, "E")
WARD_ACTION(rtSendEventToKV742LCD, "E")
WARD_ACTION(rtSendToneToggleEvent, "")
WARD_ACTION(rtIncrement, "C")
WARD_ACTION(rtDecrement, "C")
WARD_ACTION(rtDisconnectApp, "")

// Calls, faults and records.
WARD_ACTION(rtStartFault, "N")
WARD_ACTION(rtEndFault, "N")
WARD_ACTION(rtRecordEvent, "T")
WARD_ACTION(rtRecordEventAtOldTime, "T")
WARD_ACTION(rtRecordDiagnostic, "N")
WARD_ACTION(rtCheckMaintenanceFaultEnabled, "")
WARD_ACTION(rtCheckForFaults, "")

// Annunciation between modules, orphans and ambassadors.
WARD_ACTION(rtSendLocalAnnunciationNotifications, "")
WARD_ACTION(rtSendRemoteAnnunciationNotifications, "")
WARD_ACTION(rtCheckForOrphans, "")
WARD_ACTION(rtUpdateOrphanedFlags, "N")
WARD_ACTION(rtCheckForModuleFaultOrphan, "")
WARD_ACTION(rtUpdateOrphanedModuleFaultFlags, "N")
WARD_ACTION(rtAmbassadorKillEvents, "")
WARD_ACTION(rtAmbassadorForwardEvents, "")
WARD_ACTION(rtSignalRepresentedModule, "E")
WARD_ACTION(rtNotifyAudioManagerOfNetworkFault, "")

// Module records (state/stadb.cc).
WARD_ACTION(rtSetModuleExists, "N")
WARD_ACTION(rtSetModuleStatus, "N")
WARD_ACTION(rtSetModuleType, "")
WARD_ACTION(rtSetModuleIP, "")
WARD_ACTION(rtClearModuleType, "")
WARD_ACTION(rtClearModuleIP, "")
WARD_ACTION(rtSetMyModuleType, "")
WARD_ACTION(rtSetMyModuleIP, "")
WARD_ACTION(rtCheckIfExisted, "")
WARD_ACTION(rtCheckIfSupervised, "")
WARD_ACTION(rtSetMonitorExists, "N")

// Signals, debugging and the time server.
WARD_ACTION(rtSignalLocalStations, "E")
WARD_ACTION(rtDebug, "N")
WARD_ACTION(rtDebugStr, "T")
WARD_ACTION(rtUpdateTimeServer, "")
WARD_ACTION(rtBroadcastSingleEvent, "E")
WARD_ACTION(rtBroadcastSingleEventLocally, "E")
WARD_ACTION(rtBroadcastLocationEvent, "")

// Interface programs: enable checks, interface ids and hand-over.
WARD_ACTION_STUB(rtRelaunchComponent, "NN")
WARD_ACTION_STUB(rtCheckInovonicsDisabled, "")
WARD_ACTION_STUB(rtCheckEchoStreamDisabled, "")
WARD_ACTION_STUB(rtCheckCMDisabled, "")
WARD_ACTION_STUB(rtCheckRFPagingDisabled, "")
WARD_ACTION_STUB(rtCheckPhoneOutDisabled, "")
WARD_ACTION_STUB(rtCheckEmailerDisabled, "")
WARD_ACTION_STUB(rtCheckEventWriterDisabled, "")
WARD_ACTION_STUB(rtCheckReportEmailerDisabled, "")
WARD_ACTION_STUB(rtCheckExtAPINeeded, "")
WARD_ACTION_STUB(rtCheckRondishDisabled, "")
WARD_ACTION_STUB(rtCheckAPINeeded, "")
WARD_ACTION_STUB(rtCheckMGNeeded, "")
WARD_ACTION_STUB(rtCheckVayyarNeeded, "")
WARD_ACTION_STUB(rtCheckAutoPagingDisabled, "")
WARD_ACTION_STUB(rtCheckBaseSupervisionDisabled, "")
WARD_ACTION(rtCheckESMessagingMode, "")
WARD_ACTION(rtSetTransmitterResetKeepoutES, "N")
WARD_ACTION(rtSaveCMInterfaceId, "")
WARD_ACTION(rtSaveEWInterfaceId, "")
WARD_ACTION(rtSaveATInterfaceId, "")
WARD_ACTION(rtSaveAPIInterfaceId, "")
WARD_ACTION(rtSaveExtAPIInterfaceId, "")
WARD_ACTION(rtSavePushInterfaceId, "")
WARD_ACTION(rtSaveMediaGatewayInterfaceId, "")
WARD_ACTION(rtSaveRondishInterfaceId, "")
WARD_ACTION(rtSaveReportEmailerInterfaceId, "")
WARD_ACTION(rtClearAPAnnunciation, "")
WARD_ACTION(rtUpdateAPAnnunciation, "")
WARD_ACTION(rtClearCMAnnunciation, "")
WARD_ACTION(rtUpdateCMAnnunciation, "")
WARD_ACTION(rtClearEWAnnunciation, "")
WARD_ACTION(rtUpdateEWAnnunciation, "")
WARD_ACTION(rtClearATAnnunciation, "")
WARD_ACTION(rtUpdateATAnnunciation, "")
WARD_ACTION(rtSendEventToEW, "")
WARD_ACTION(rtSendEventToAPIServer, "")
WARD_ACTION(rtSendEventToExtAPI, "")
WARD_ACTION(rtSendEventToRondishInterface, "E")
WARD_ACTION_STUB(rtSendPushNotificationTest, "")

// Server health and nightly jobs.
WARD_ACTION_STUB(rtCheckFanStatus, "")
WARD_ACTION_STUB(rtCheckBackupScheduleWithUpdateClock, "")
WARD_ACTION_STUB(rtReap, "")
WARD_ACTION_STUB(rtCheckRTCTimeRequired, "")
WARD_ACTION_STUB(rtCheckRTCTimeValid, "")

// Incident reports.
WARD_ACTION(rtLoadIncidentReportSettings, "")
WARD_ACTION(rtCheckIncidentEventActive, "")
WARD_ACTION(rtSaveIncidentStartTime, "")
WARD_ACTION(rtSendIncidentReport, "E")

// Calls: inputs that start, end and swap calls.
WARD_ACTION(rtStartCall, "NN")
WARD_ACTION(rtEndCall, "NN")
WARD_ACTION(rtStartEscCall, "NN")
WARD_ACTION(rtEndEscCall, "NN")
WARD_ACTION(rtSwapCall, "NNN")
WARD_ACTION(rtCallTimer, "N")

// Interface-program notices: LCD panel, media gateway, foreign forwarding.
WARD_ACTION(rtUpdateLCDAnnun, "")
WARD_ACTION(rtClearLCDAnnun, "")
WARD_ACTION(rtSendEventToMediaGateway, "")
WARD_ACTION(rtSendNewEventToMediaGateway, "E")
WARD_ACTION(rtForwardForeignAction, "")
WARD_ACTION(rtCheckOverridableSource, "E")
WARD_ACTION(rtCheckOverridingDest, "E")
WARD_ACTION(rtSaveOverriddenDevice, "N")
WARD_ACTION(rtQueueOverridingEvent, "NE")
WARD_ACTION(rtCheckOverriddenSource, "NE")

// Foreign devices: location, supervision timer, battery (foreign.cc).
WARD_ACTION(rtCheckFDIsMobile, "")
WARD_ACTION(rtClearFDLocation, "")
WARD_ACTION(rtCheckFDLocation, "N")
WARD_ACTION(rtUpdateFDLocation, "")
WARD_ACTION(rtNotifyOldFDLocation, "")
WARD_ACTION(rtNotifyNewFDLocation, "")
WARD_ACTION(rtSetFDTimer, "")
WARD_ACTION(rtUpdateForeignBatteryLowStatus, "N")

// Telephone ports: dialing, targets, commands (telephone.cc).
WARD_ACTION(rtResetDialPlan, "")
WARD_ACTION(rtClearDialString, "")
WARD_ACTION(rtAppendDialString, "")
WARD_ACTION(rtCheckPhoneAccess, "")
WARD_ACTION(rtFindDialTarget, "")
WARD_ACTION(rtValidateFoundTarget, "")
WARD_ACTION(rtMarkNameLookupResult, "")
WARD_ACTION(rtSendDialTargetEvent, "E")
WARD_ACTION(rtSendDialTargetEventIfAutoAcknowledge, "E")
WARD_ACTION(rtCheckTelephoneAcknowledge, "")
WARD_ACTION(rtStartPhoneCommand, "")
WARD_ACTION(rtRequestAudioDisconnect, "")

// Rounding.
WARD_ACTION(rtUpdateRounding, "NN")
WARD_ACTION(rtSetActiveRoundingReminderTimer, "")
WARD_ACTION(rtCheckRoundingEnabled, "")
WARD_ACTION(rtCheckRoundingResetButton, "")

// Audio requests, location and zone broadcasts.
WARD_ACTION(rtConnectCall, "")
WARD_ACTION(rtDisconnectCall, "")
WARD_ACTION(rtHoldCall, "")
WARD_ACTION(rtSetMultiAudioSubset, "N")
WARD_ACTION(rtSendLocationBroadcastRequest, "EN")
WARD_ACTION(rtCheckLocationBroadcast, "E")
WARD_ACTION(rtCheckSourceZoneBroadcast, "")

// Transmitter behaviours.
WARD_ACTION(rtCheckCheckInSchedule, "")
WARD_ACTION(rtSetCheckInTimer, "")
WARD_ACTION(rtQueueUnlessScheduledIgnore, "E")
WARD_ACTION(rtTransmitterResetTimer, "")
WARD_ACTION(rtClearTransmitterMaxRSSI, "")
WARD_ACTION(rtUpdateTransmitterMaxRSSI, "")
WARD_ACTION(rtSaveTransmitterMaxRSSI, "")
WARD_ACTION(rtCheckTransmitterInUse, "")
WARD_ACTION(rtSetTransmitterInUse, "N")
WARD_ACTION(rtSetTransmitterTimer, "")
WARD_ACTION(rtCheckTransLocationAlgorithm, "")
WARD_ACTION(rtClearTransLocation, "")
WARD_ACTION(rtUpdateTransLocation, "")
WARD_ACTION(rtCheckDetectedLocationBroadcast, "")
WARD_ACTION(rtUpdateBatteryChanged, "")
WARD_ACTION(rtUpdateBatteryLowStatus, "N")
WARD_ACTION(rtCheckTamperEnabled, "")
WARD_ACTION(rtTransmitterKillEvents, "")

// Screens (screens/): the text batch, layouts and buttons.
WARD_ACTION(rtFlush, "")
WARD_ACTION(rtClearScreen, "N")
WARD_ACTION(rtClearStyle, "")
WARD_ACTION(rtButtonIcon, "NN")
WARD_ACTION(rtButtonColor, "NN")
WARD_ACTION(rtButtonTextColor, "NN")
WARD_ACTION(rtButtonColors, "NNN")
WARD_ACTION(rtButtonIconFunc, "NiN")
WARD_ACTION(rtButtonColorFunc, "NcN")
WARD_ACTION(rtButtonTextColorFunc, "NcN")
WARD_ACTION(rtButtonText, "NT")
WARD_ACTION(rtButtonFunc, "NtN")
WARD_ACTION(rtButton2Text, "NTT")
WARD_ACTION(rtRemvButton, "N")
WARD_ACTION(rtRemvListAndScrollButtons, "NN")
WARD_ACTION(rtClearScroll, "")
WARD_ACTION(rtScrollDown, "N")
WARD_ACTION(rtScrollUp, "N")
WARD_ACTION(rtSetScroll, "N")
WARD_ACTION(rtSetCurrentScreen, "N")
// Screens: display annunciation and tones.
WARD_ACTION(rtInitTVTone, "")
WARD_ACTION(rtUpdateTVTone, "")
WARD_ACTION(rtToggleTVTone, "")
WARD_ACTION(rtResetTVTone, "")
WARD_ACTION(rtSendTVTone, "")
WARD_ACTION(rtTimerTVTone, "")
// Screens: call buttons and the display client's properties.
WARD_ACTION(rtCallButton, "NNN")
WARD_ACTION(rtMiniCallButton, "NN")
WARD_ACTION(rtStatusButton, "NN")
WARD_ACTION(rtFaultButton, "NN")
WARD_ACTION(rtSetStatusFilter, "N")
WARD_ACTION(rtSelectedStationCallButton, "NN")
WARD_ACTION(rtSelectedStationStatusButton, "NNN")
WARD_ACTION(rtSelectedStationSideButtons, "NNN")
WARD_ACTION(rtSaveAppInterfaceId, "")
WARD_ACTION(rtSetScreenSize, "NN")
WARD_ACTION(rtUpdateScreenSize, "")
WARD_ACTION(rtUpdateIsAndroid, "")
WARD_ACTION(rtUpdateIsLocked, "")
WARD_ACTION(rtUpdateIsKV730, "")
WARD_ACTION(rtCheckIsKV730, "")
WARD_ACTION(rtCheckMonitorType, "")
WARD_ACTION(rtDebugFunc, "tN")
WARD_ACTION_STUB(rtQueryPairedSettings, "")
WARD_ACTION(rtProcessPairedSettings, "")
WARD_ACTION_STUB(rtQueryPairedHandsetThreshold, "")
WARD_ACTION(rtProcessPairedHandsetThreshold, "")
WARD_ACTION(rtSendPairedVolumes, "")
// Screens: icon and map views.
WARD_ACTION(rtLoadMonitorViews, "")
WARD_ACTION(rtLoadMonitorActiveView, "")
WARD_ACTION(rtCheckMonitorViews, "")
WARD_ACTION(rtCheckMonitorActiveView, "")
WARD_ACTION(rtSetMonitorActiveView, "N")
WARD_ACTION(rtLoadIconData, "")
WARD_ACTION(rtLoadMapData, "")
WARD_ACTION(rtClearSentIconData, "")
WARD_ACTION(rtRefreshIconView, "")
WARD_ACTION(rtMapBackground, "N")
WARD_ACTION(rtRefreshMapView, "")
WARD_ACTION(rtSaveIconSource, "")
WARD_ACTION(rtSaveMapLocationSource, "")
WARD_ACTION(rtSelectedLocationMap, "NN")
WARD_ACTION(rtSelectedLocationPin, "NN")
WARD_ACTION(rtSelectDetectedLocationFromScroll, "")
WARD_ACTION(rtImageURLFunc, "NuN")
// The selected station's kind event: built with the selected-station screens.
WARD_ACTION_STUB(rtQueueSavedSourceType, "")
// Screens: supervision and hand-over of a display client.
WARD_ACTION(rtPingApp, "")
WARD_ACTION(rtGo, "TN")
WARD_ACTION(rtLaunchURL, "T")
WARD_ACTION(rtExitApp, "")

#undef WARD_ACTION
#undef WARD_ACTION_STUB
