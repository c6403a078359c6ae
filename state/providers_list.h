// The provider registry: functions the machine tables pass to screen actions
// as arguments, by kind. Read by the table generator (which checks each
// provider argument's kind against its action's) and by the server (which
// declares the functions; they live in screens/).
//
//   text and URL providers: int name(Device*, Machine*, char* out, intptr_t arg)
//     write at most 63 characters and a NUL into `out`; 0 shows the button
//     with that text, nonzero removes it.
//   colour and icon providers: int name(Device*, Machine*, intptr_t arg)
//     return 0xRRGGBB or an icon number.
#ifndef WARD_PROVIDER
#define WARD_PROVIDER(name, kind)
#endif
#ifndef WARD_TEXT_PROVIDER
#define WARD_TEXT_PROVIDER(name) WARD_PROVIDER(name, 't')
#endif
#ifndef WARD_COLOUR_PROVIDER
#define WARD_COLOUR_PROVIDER(name) WARD_PROVIDER(name, 'c')
#endif
#ifndef WARD_ICON_PROVIDER
#define WARD_ICON_PROVIDER(name) WARD_PROVIDER(name, 'i')
#endif
#ifndef WARD_URL_PROVIDER
#define WARD_URL_PROVIDER(name) WARD_PROVIDER(name, 'u')
#endif

// Clocks, lists and device information (screens/providers.cc).
WARD_TEXT_PROVIDER(WallClock)
WARD_TEXT_PROVIDER(DateAndTime)
WARD_TEXT_PROVIDER(ScrollUpButton)
WARD_TEXT_PROVIDER(ScrollDownCalls)
WARD_TEXT_PROVIDER(ScrollDownStatus)
WARD_TEXT_PROVIDER(ScrollDownFaults)
WARD_TEXT_PROVIDER(MoreCalls)
WARD_TEXT_PROVIDER(AnyFaults)
WARD_TEXT_PROVIDER(InfoAddress)
WARD_TEXT_PROVIDER(InfoVersionName)
WARD_TEXT_PROVIDER(TimeDialString)
WARD_COLOUR_PROVIDER(AnyCallColor)
WARD_COLOUR_PROVIDER(AnyStatusColor)
WARD_COLOUR_PROVIDER(MonitorToneSilenceColor)
WARD_TEXT_PROVIDER(InfoDeviceName)
WARD_TEXT_PROVIDER(InfoMACAddressSystem)
WARD_TEXT_PROVIDER(InfoMACAddressFacility)
WARD_TEXT_PROVIDER(InfoIPAddressFacility)
WARD_TEXT_PROVIDER(InfoMasterLabel)
WARD_TEXT_PROVIDER(InfoMasterName)
WARD_TEXT_PROVIDER(StationStatResetText)
WARD_TEXT_PROVIDER(IsPairedText)
WARD_TEXT_PROVIDER(SelectedStationTitle)
WARD_TEXT_PROVIDER(SelectedStationSubTitleSided)
WARD_TEXT_PROVIDER(SelectedPatientName)
WARD_TEXT_PROVIDER(SelectedPatientLocationName)
WARD_TEXT_PROVIDER(SelectedLocationName)
WARD_TEXT_PROVIDER(DetectedLocationName)
WARD_TEXT_PROVIDER(DutyDialString)
WARD_TEXT_PROVIDER(DutyTextMessageString)
WARD_TEXT_PROVIDER(DutySearchString)
WARD_TEXT_PROVIDER(DutyDialEnterButton)
WARD_TEXT_PROVIDER(HiddenDialString)
WARD_COLOUR_PROVIDER(PairedAudioActiveColor)
WARD_ICON_PROVIDER(PairedAudioIcon)
WARD_COLOUR_PROVIDER(MultiAudioSubsetColor)
WARD_TEXT_PROVIDER(StationSpeakerLevel)
WARD_TEXT_PROVIDER(StationMicGainLevel)
WARD_COLOUR_PROVIDER(AccessPasswordActiveColor)
WARD_TEXT_PROVIDER(AccessPasswordRefusal)
WARD_TEXT_PROVIDER(RelayName1)
WARD_TEXT_PROVIDER(RelayName2)
WARD_COLOUR_PROVIDER(RelayColor2)
WARD_COLOUR_PROVIDER(RelayTextColor2)

// Views and pictures (screens/views.cc).
WARD_URL_PROVIDER(SelectedPatientImage)
WARD_COLOUR_PROVIDER(DetectedLocationButtonColor)

// The app's inbox and menu (screens/inbox.cc).
WARD_TEXT_PROVIDER(MessageHistoryText)
WARD_COLOUR_PROVIDER(MessageHistoryColor)
WARD_COLOUR_PROVIDER(MessagesColor)
WARD_ICON_PROVIDER(MessagesIcon)
WARD_TEXT_PROVIDER(ScrollDownMessageHistory)
WARD_TEXT_PROVIDER(SelectedMessageText)
WARD_TEXT_PROVIDER(SelectedMessageSender)
WARD_TEXT_PROVIDER(SelectedMessageTextTime)
WARD_TEXT_PROVIDER(LabelForKnownSender)
WARD_TEXT_PROVIDER(MessageReply)
WARD_TEXT_PROVIDER(MessageReplyTalk)
WARD_TEXT_PROVIDER(MessageReplyGroup)
WARD_URL_PROVIDER(MakerWebSite)

// The LCD panel (screens/lcd.cc).
WARD_TEXT_PROVIDER(Brand_and_WallClock)
WARD_TEXT_PROVIDER(HighestPriorityCall)
WARD_TEXT_PROVIDER(HighestPriorityFault)
WARD_TEXT_PROVIDER(NthLCDCall)
WARD_TEXT_PROVIDER(NthLCDCallTop)
WARD_TEXT_PROVIDER(NthLCDCallBottom)
WARD_TEXT_PROVIDER(NthLCDFault)
WARD_TEXT_PROVIDER(NthLCDFaultTop)
WARD_TEXT_PROVIDER(NthLCDFaultBottom)
WARD_TEXT_PROVIDER(PINCode)
WARD_TEXT_PROVIDER(PINArrow)
WARD_TEXT_PROVIDER(PINRefusal)
WARD_TEXT_PROVIDER(PINWait)
WARD_COLOUR_PROVIDER(KV742CallLED)
WARD_COLOUR_PROVIDER(KV742FaultLED)
WARD_COLOUR_PROVIDER(KV742VolumeColor)

// Component supervision (state/components.cc).
WARD_TEXT_PROVIDER(InfoFanRPM)

// The selected station's lists and settings title.
WARD_TEXT_PROVIDER(ScrollDownZones)
WARD_TEXT_PROVIDER(ScrollDownCallTypes)
WARD_TEXT_PROVIDER(ScrollDownCheckIn)
WARD_TEXT_PROVIDER(ScrollDownRounding)
WARD_TEXT_PROVIDER(StationOrMasterSettingsSubTitled)

#undef WARD_PROVIDER
#undef WARD_TEXT_PROVIDER
#undef WARD_COLOUR_PROVIDER
#undef WARD_ICON_PROVIDER
#undef WARD_URL_PROVIDER
