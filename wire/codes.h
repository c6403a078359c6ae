// Event codes: the one place each code the server handles by number is
// named. A code that also has a name on the text interfaces
// (wire/event_types.cc) carries that name here with a k in front, and
// wire/codes_test.cc holds the two to the same numbers. The other codes stay
// inside the server; their names are this project's, with what the code means
// beside it.
#pragma once

namespace wire {

// Stations, calls and modules (names of the text interfaces).
inline constexpr int kTimeUpdate = 305;
inline constexpr int kCallStart = 307;
inline constexpr int kCallEnd = 308;
inline constexpr int kFaultStart = 309;
inline constexpr int kFaultEnd = 310;
inline constexpr int kAttendRequest = 315;
inline constexpr int kAudioConnect = 323;
inline constexpr int kAudioDisconnect = 324;
inline constexpr int kTransmitterLeaving = 1065;
inline constexpr int kSourceZoneChange = 1593;
inline constexpr int kAudioStream = 1880;
inline constexpr int kPageSelected = 2167;
inline constexpr int kPairedMasterOffline = 2173;
inline constexpr int kPairedMasterIncomingAudioConnected = 2174;
inline constexpr int kPairedMasterPageAudioConnected = 2175;
inline constexpr int kPairedMasterAudioConnected = 2176;
inline constexpr int kPairedMasterAudioDisconnected = 2177;
inline constexpr int kPairedMasterAnnunciationChange = 2181;

// Codes without a name on the text interfaces.
inline constexpr int kTimer = 302;                        // a machine's timer ran out
inline constexpr int kTimeSet = 306;                      // TimeSet: the clock is set to the event's time
inline constexpr int kAudioNotMade = 325;                 // an audio connection could not be made
inline constexpr int kNameLookupNothingFound = 345;       // a name lookup found no station or zone
inline constexpr int kNameLookupMultipleFound = 346;      // a name lookup found more than one
inline constexpr int kNameLookupStationFound = 347;       // a name lookup found a station
inline constexpr int kNameLookupZoneFound = 348;          // a name lookup found a zone
inline constexpr int kNameLookupComplete = 349;           // the last answer of a name lookup
inline constexpr int kTimeSuggestion = 350;               // TimeSuggestion: another module suggests the time
inline constexpr int kCallUpdate = 391;                   // a call's flags changed (the record's 73 bytes)
inline constexpr int kClientUp = 1200;                    // an event-interface client came up
inline constexpr int kClientDown = 1201;                  // an event-interface client went down
inline constexpr int kFirstButtonPress = 1208;            // first of the screen button presses
inline constexpr int kLastButtonPress = 1257;             // last of the screen button presses
inline constexpr int kWidgetPress = 1278;                 // a press on a screen widget
inline constexpr int kStationNameAnswer = 1313;           // the answer to a station name query
inline constexpr int kToneChanged = 1365;                 // a display's tone changed
inline constexpr int kAppPage = 1375;                     // an app sends a page
inline constexpr int kMessagesRead = 1377;                // an app read its messages
inline constexpr int kFollowUpdate = 1545;                // a followed call is updated between modules
inline constexpr int kDestroy = 1560;                     // a device is destroyed
inline constexpr int kModuleUp = 1561;                    // a module came up (going up)
inline constexpr int kModuleDown = 1562;                  // a module went down
inline constexpr int kAnnunChanged = 1566;                // annunciation changed
inline constexpr int kMinute = 1567;                      // a new minute began
inline constexpr int kDeviceExisted = 1571;               // a device's existence check is due
inline constexpr int kDeviceSupervised = 1572;            // a monitor is supervised
inline constexpr int kTransmitterZonesChanged = 1592;     // a transmitter's zones changed
inline constexpr int kCheckInStart = 1596;                // a check-in began
inline constexpr int kAudioConnectedPointToPoint = 1598;  // audio connected point to point
inline constexpr int kAudioConnectedMultipoint = 1599;    // audio connected multipoint
inline constexpr int kPagingOverflow = 1620;              // the paging queue overflowed
inline constexpr int kPagingDown = 1621;                  // the paging engine stopped
inline constexpr int kPagingUp = 1622;                    // the paging engine runs again
inline constexpr int kToneToggle = 1932;                  // toggle the tone of the main monitor or paired master
inline constexpr int kPairedMasterToneSilence = 1935;     // a paired master's tone silence (priority byte)
inline constexpr int kPhoneTargetValid = 1708;            // a dialled target is valid
inline constexpr int kPhoneTargetInvalid = 1709;          // a dialled target is invalid
inline constexpr int kPhoneDialStringFull = 1710;         // the dial string is full
inline constexpr int kLocationChanged = 1740;             // a foreign device's location changed
inline constexpr int kLocationCleared = 1741;             // a foreign device's location was cleared
inline constexpr int kAcknowledgePossible = 1783;         // a call at the phone's target can be acknowledged
inline constexpr int kAcknowledgeNotPossible = 1784;      // it cannot
inline constexpr int kTamperSupervised = 1834;            // a tamper input is supervised
inline constexpr int kOtherRevision = 1839;               // a module's software revision differs from ours
inline constexpr int kOtherChecksum = 1840;               // a module's configuration checksum differs from ours
inline constexpr int kFaultsPresent = 1868;               // faults are present
inline constexpr int kMaintenanceFaultOn = 1869;          // a maintenance fault is on
inline constexpr int kDeviceIsMobile = 1874;              // a foreign device is mobile
inline constexpr int kTransmitterInUse = 1883;            // a transmitter is in use
inline constexpr int kTransmitterAwaiting = 1884;         // a transmitter waits for its first report
inline constexpr int kOrphanFound = 1888;                 // a station's orphaned call was found
inline constexpr int kOrphanNone = 1889;                  // no orphaned call of the station
inline constexpr int kModuleOrphanFound = 1891;           // a module's orphaned call was found
inline constexpr int kModuleOrphanNone = 1892;            // no orphaned call of the module
inline constexpr int kModuleFaultOrphanChange = 1893;     // a module's faults' orphaned flag changed
inline constexpr int kFanNormal = 2107;                   // the fan's speed is normal
inline constexpr int kClockCheckNotNeeded = 2115;         // the clock needs no check
inline constexpr int kAnnunThrottled = 2121;              // annunciation changed, throttled to once a second
inline constexpr int kPinRight = 2130;                    // the PIN entered on the LCD panel is right
inline constexpr int kPinWrong = 2131;                    // it is wrong
inline constexpr int kOnlineWithToken = 2135;             // an app came online with a push token
inline constexpr int kTokenSaved = 2136;                  // an app's push token was saved
inline constexpr int kTokenCleared = 2137;                // an app's push token was cleared
inline constexpr int kTimeoutEnabled = 2139;              // an app's offline time-out is enabled
inline constexpr int kMayGoOffline = 2140;                // an app may go offline
inline constexpr int kPairedMasterPresent = 2172;         // a paired master answers that it is there
inline constexpr int kPairedMasterChanged = 2180;         // a paired monitor's record names another master or none
inline constexpr int kPairedMasterAnnunciation = 2182;    // the answer to a paired master's annunciation query
inline constexpr int kPairedSettings = 2184;              // the answer to a paired master's volume query
inline constexpr int kPairedHandsetThreshold = 2185;      // the answer to a paired master's handset query
inline constexpr int kAppAudioPreconnected = 2202;        // data2 port, data3 IPv4 (network order)
inline constexpr int kAppAudioConnected = 2203;           // an app's audio connected
inline constexpr int kAppAudioLost = 2204;                // an app's audio was lost
inline constexpr int kProxyCreated = 2205;                // U reply, data1 the caller leg's proxy port
inline constexpr int kProxyConnected = 2206;              // L reply, data1 the callee leg's proxy port
inline constexpr int kProxyStats = 2207;                  // Q reply, data1 a packet count
inline constexpr int kBackgroundAudioKept = 2208;         // an app keeps its audio in the background
inline constexpr int kBackgroundAudioEnded = 2209;        // an app's background audio ended
inline constexpr int kVagueLocationAlgorithm = 2211;      // a transmitter uses the vague location rule
inline constexpr int kExactLocationAlgorithm = 2212;      // a transmitter uses the exact location rule
inline constexpr int kESNotDirected = 2213;               // an EchoStream transmitter is not directed
inline constexpr int kESDirected = 2214;                  // an EchoStream transmitter is directed
inline constexpr int kResetKeepoutOver = 2216;            // a transmitter's reset keep-out is over
inline constexpr int kRecordEvent = 2222;                 // a call record's event, with its text
inline constexpr int kRoundingNotActive = 2242;           // rounding is not active
inline constexpr int kRoundingToReminder = 2243;          // rounding counts towards the reminder
inline constexpr int kRoundingInReminder = 2244;          // rounding is in the reminder window
inline constexpr int kRoundingNoReminder = 2245;          // rounding counts down, no reminder
inline constexpr int kRoundingEnabled = 2256;             // rounding is enabled
inline constexpr int kRoundingResetButtonEnabled = 2258;  // rounding's reset button is enabled
inline constexpr int kLocationBroadcastRequest = 2283;    // a location broadcast is asked of the central device
inline constexpr int kIncidentActive = 2301;              // an incident report is active
inline constexpr int kIncidentInactive = 2302;            // an incident report is inactive
inline constexpr int kDatabaseSaveFailed = 2310;          // the database image could not be saved
inline constexpr int kDatabaseSaved = 2311;               // the database image was saved again after failures

// Lines of the displays' clients (names of the text interfaces first).
inline constexpr int kDial0 = 1627;              // Dial0: digit keys 0-9 follow in order
inline constexpr int kMonitorAnswer = 1202;      // a monitor answers the server's poll ("A")
inline constexpr int kPressOnNoRegion = 1207;    // a touch outside every region ("B 254")
inline constexpr int kScreenRedraw = 1366;       // a display's screen is drawn afresh ("R", or after a new size)
inline constexpr int kScreenSize = 1367;         // a display reports its screen size ("S")
inline constexpr int kAppHidden = 1368;          // an app went to the background ("H")
inline constexpr int kFirstNotification = 1370;  // an app's notification channel 0; channels 1-4 follow
inline constexpr int kFirstLCDButton = 1379;     // the LCD panel's button 1; buttons 2-6 follow
inline constexpr int kKeyA = 1640;               // letter keys A-Z follow in order
inline constexpr int kKeySpace = 1666;           // the space key
inline constexpr int kKeyEnter = 1667;           // the enter key
inline constexpr int kKeyBackspace = 1668;       // the backspace key
inline constexpr int kKeyEscape = 1669;          // the escape key
inline constexpr int kFirstHardKey = 1674;       // a monitor's hard key 0; keys 1-16 follow
inline constexpr int kPushTokenReceived = 2134;  // an app sent its push token (the token as payload)
inline constexpr int kNoPushSessions = 2138;     // the push relay has no sessions ("NS")
inline constexpr int kAppGoingOffline = 2141;    // an app goes offline ("X")
inline constexpr int kAppIsAndroid = 2143;       // an app connected as an Android one

// Checks of the screens' machines.
inline constexpr int kOwnerIsPatient = 1288;           // the selected foreign device's owner is a patient
inline constexpr int kAccessNeeded = 1289;             // the open Access record lacks a right: a password is needed
inline constexpr int kAccessNotNeeded = 1290;          // the open record grants every right
inline constexpr int kAccessPasswordRight = 1291;      // the dialled access password has a record
inline constexpr int kAccessPasswordWrong = 1292;      // it has none, or the display waits after wrong ones
inline constexpr int kAccessPasswordSet = 1293;        // an access password is entered on the display
inline constexpr int kAccessPasswordNone = 1294;       // none is
inline constexpr int kRedetectGranted = 1295;          // the display holds the Redetect right
inline constexpr int kRedetectRefused = 1296;          // it does not
inline constexpr int kClockGranted = 1297;             // the display holds the Clock right
inline constexpr int kClockRefused = 1298;             // it does not
inline constexpr int kZoneGranted = 1299;              // the display holds the Zone right
inline constexpr int kZoneRefused = 1300;              // it does not
inline constexpr int kMasterGranted = 1301;            // the display holds the Master right
inline constexpr int kMasterRefused = 1302;            // it does not
inline constexpr int kStationGranted = 1303;           // the display holds the Station right
inline constexpr int kStationRefused = 1304;           // it does not
inline constexpr int kPatientGranted = 1305;           // the display holds the Patient right
inline constexpr int kPatientRefused = 1306;           // it does not
inline constexpr int kStaffGranted = 1307;             // the display holds the Staff right
inline constexpr int kStaffRefused = 1308;             // it does not
inline constexpr int kDialedTimeComplete = 1309;       // the typed clock has all twelve digits
inline constexpr int kIsKV730 = 2145;                  // the monitor's client is a KV730 terminal
inline constexpr int kIsNotKV730 = 2146;               // it is not
inline constexpr int kIsMainMonitor = 2147;            // the monitor is the main monitor
inline constexpr int kIsStandardMonitor = 2148;        // the monitor is a standard one
inline constexpr int kIsNonInteractiveMonitor = 2149;  // the monitor only shows the call board
inline constexpr int kIsPairedMonitor = 2150;          // the monitor is paired with a master

}  // namespace wire
