// The text batch, the layouts and the button actions.
#include <functional>
#include <string>
#include <vector>

#include "screens/layouts.h"
#include "screens/screens_test_support.h"

namespace {

using screens_test::Batch;
using screens_test::ScreensTest;

class BatchTest : public ScreensTest {};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

TEST_F(BatchTest, ALineThatWouldPassTheBoundSendsTheBatchBeforeIt) {
  struct Case {
    const char* name;
    size_t second_line;  // bytes with its newline
    std::vector<size_t> bodies;
  };
  // The first line takes 490 bytes; a 7-byte second line brings the body to 497 plus the NUL,
  // exactly the bound, while 8 bytes would need 499, so the first batch leaves alone as 491 (490
  // and its NUL) and the second line opens a batch of 9.
  const Case cases[] = {
      {"7 bytes fit: one body of 498", 7, {498}},
      {"8 bytes do not: 491 first, the line opens the next batch", 8, {491, 9}},
  };
  for (const Case& c : cases) {
    Device* tv = TV();
    SendKV782Text(tv, nullptr, "%s", Repeat('a', 489).c_str());  // 490 bytes with its newline
    SendKV782Text(tv, nullptr, "%s", Repeat('b', c.second_line - 1).c_str());
    Flush782Text(tv, nullptr);
    std::vector<Batch> sent = Sent();
    ASSERT_EQ(sent.size(), c.bodies.size()) << c.name;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].length, c.bodies[i]) << c.name << " batch " << i;
      EXPECT_EQ(sent[i].text.back(), '\n') << c.name << ": lines are never split";
    }
  }
}

TEST_F(BatchTest, FlushesAndClientSlots) {
  Device* tv = TV();
  Flush782Text(tv, nullptr);
  EXPECT_TRUE(Sent().empty()) << "an empty batch sends nothing";

  // rtFlush appends its own flush line before sending, so even an empty batch goes out as "F\n", 3
  // bytes with the NUL.
  Run(rtFlush, tv);
  std::vector<Batch> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "F\n");
  EXPECT_EQ(sent[0].length, 3u);

  // Slot 300 is addressed as tags 1 and 44; slot 0 is a real client.
  for (int slot : {300, 0}) {
    Data(tv)->client_slot = slot;
    Run(rtFlush, tv);
    // Each read of Sent() holds only the batch of the run just made, so the slot compared is the
    // one set for it.
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u) << slot;
    EXPECT_EQ(sent[0].slot, slot);
  }

  // No client: the batch is dropped, not kept for whoever comes next.
  Data(tv)->client_slot = -1;
  // The button line lands in the batch while no client is set; the flush that follows empties it
  // without sending, so nothing is left pending.
  Run(rtButtonText, tv, 0, Text("x"));
  Run(rtFlush, tv);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Pending(tv), "");
}

TEST_F(BatchTest, ALineOver497BytesIsDroppedAlone) {
  Device* tv = TV();
  SendKV782Text(tv, nullptr, "C 0");
  SendKV782Text(tv, nullptr, "%s", Repeat('x', 497).c_str());  // 498 with its newline
  SendKV782Text(tv, nullptr, "%s", Repeat('y', 496).c_str());  // 497: the longest that goes
  Flush782Text(tv, nullptr);
  std::vector<Batch> sent = Sent();
  // "C 0\n" takes 4 bytes; the 498-byte line is dropped without touching the batch; the 497-byte
  // line would need 4 + 497 + 1 = 502, so "C 0\n" is sent first and the long line goes alone as
  // 498 bytes with its NUL.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, "C 0\n");
  EXPECT_EQ(sent[1].length, 498u);
}

// The batch keeps its length beside its text; whichever way the text was
// emptied, the next lines start it afresh and a batch is sent at its true
// length (a stale length would send NULs or old bytes, or send too soon).
TEST_F(BatchTest, EveryWayOfEmptyingTheBatchStartsTheNextAfresh) {
  struct Case {
    const char* name;
    std::function<void(Device*)> empty;
  };
  const Case cases[] = {
      {"flushed", [](Device* d) { Flush782Text(d, nullptr); }},
      {"client gone and back",
       [](Device* d) {
         EVTMSG e{};
         e.type = kClientDown;
         e.side = 2;
         DispatchToDevice(d, &e);
         e.type = kClientUp;
         e.data1 = 0;
         DispatchToDevice(d, &e);
       }},
      {"first byte cleared alone", [](Device* d) { Data(d)->text[0] = '\0'; }},
      {"sent by the bound", [](Device* d) { SendKV782Text(d, nullptr, "%s", Repeat('z', 300).c_str()); }},
  };
  for (const Case& c : cases) {
    Device* tv = TV();
    Data(tv)->client_slot = 0;
    SendKV782Text(tv, nullptr, "%s", Repeat('a', 300).c_str());
    c.empty(tv);
    // In the bound case 301 bytes of a and 301 of z would need 603, so the a line is sent at once
    // and the z line stays, ahead of the lines appended next.
    const bool bound = std::string(c.name) == "sent by the bound";
    const std::vector<Batch> before = Sent();
    SendKV782Text(tv, nullptr, "C 0");
    SendKV782Text(tv, nullptr, "%s", Repeat('b', 150).c_str());
    // Each case then adds "C 0\n" and 151 bytes of b; in the bound case that makes 301 + 4 + 151 =
    // 456 bytes, 457 with the NUL, still under the bound, so all three lines are pending together.
    const std::string want = (bound ? Repeat('z', 300) + "\n" : "") + "C 0\n" + Repeat('b', 150) + "\n";
    EXPECT_EQ(Pending(tv), want) << c.name;
    Flush782Text(tv, nullptr);
    const std::vector<Batch> sent = Sent();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].text, want) << c.name;
    // The sent length is the pending text plus its NUL, which a stale kept count would get wrong.
    EXPECT_EQ(sent[0].length, want.size() + 1) << c.name;
    if (bound) {
      ASSERT_EQ(before.size(), 1u);
      EXPECT_EQ(before[0].text, Repeat('a', 300) + "\n");
    }
  }
}

TEST_F(BatchTest, HostileTextsLeaveAsOneLine) {
  Device* tv = TV();
  Run(rtButtonText, tv, 0, Text("AB\"C\nX"));
  // The quote and the newline inside the label both become spaces, so the label neither ends early
  // nor starts a second line; 10066329 and 16777215 are the normal colour 0x999999 and white
  // 0xFFFFFF.
  EXPECT_EQ(Pending(tv), "B 0 0 870 1020 1049 1079 \"AB C X\" 0 10066329 16777215\n");
}

TEST_F(BatchTest, TheClientSlotFollowsTheConnectionBeforeTheMachinesRun) {
  Device* tv = TV();
  Data(tv)->client_slot = -1;
  EVTMSG up{};
  up.type = kClientUp;
  up.data1 = 7;
  up.side = 2;
  // The up event's data1 becomes the client slot as soon as the device hears it, before any line
  // is drawn.
  DispatchToDevice(tv, &up);
  EXPECT_EQ(Data(tv)->client_slot, 7);
  Run(rtButtonText, tv, 0, Text("half a board"));
  EVTMSG down = up;
  down.type = kClientDown;
  // The down event puts the slot back to -1 and empties the half-drawn batch.
  DispatchToDevice(tv, &down);
  EXPECT_EQ(Data(tv)->client_slot, -1);
  EXPECT_EQ(Pending(tv), "") << "what was drawn for the gone client is not sent to the next";
}

TEST_F(BatchTest, AMonitorHearsPressesOnlyOnWhatItDrew) {
  Device* m = Monitor(1);
  Device* tv = TV();
  Data(m)->layout = 8;
  // The lambda asks the engine's before_device_event hook whether the event reaches the device's
  // machines; code 1208 plus a slot is a press on that slot's button.
  auto heard = [](Device* d, int code, int data2 = 0) {
    EVTMSG e{};
    e.type = code;
    e.data2 = data2;
    return GetEngineHooks().before_device_event(d, &e);
  };
  EXPECT_FALSE(heard(m, 1208 + 4)) << "nothing drawn yet";
  Run(rtButtonText, m, 4, Text("Calls"));
  // Layout 8 gives slot 11 no size, so drawing it adds no region and a press on 11 is refused.
  Run(rtButtonText, m, 11, Text("unused slot of no size"));
  EXPECT_TRUE(heard(m, 1208 + 4));
  EXPECT_FALSE(heard(m, 1208 + 5));
  EXPECT_FALSE(heard(m, 1208 + 11));
  AppendScreenLine(m, IconWidgetLine(50, {87, 156, 219, 288}, "Room", "", 0, 0, {0, 0, 0, 0}, 0, 0));
  EXPECT_TRUE(heard(m, 1278, 0)) << "widget 0 is region 50";
  EXPECT_FALSE(heard(m, 1278, 1));
  // Removing the button withdraws its region as well.
  Run(rtRemvButton, m, 4);
  EXPECT_FALSE(heard(m, 1208 + 4));
  Run(rtButtonText, m, 4, Text("Calls"));
  Run(rtClearScreen, m, 8);
  EXPECT_FALSE(heard(m, 1208 + 4)) << "a clear forgets every region";
  EXPECT_TRUE(heard(m, 1207)) << "a press on no region is not checked";
  EXPECT_TRUE(heard(tv, 1208 + 4)) << "only monitors are checked";
}

TEST_F(BatchTest, EachMonitorKeepsItsOwnRegionsWhateverDrewLast) {
  Device* a = Monitor(1);
  Device* b = Monitor(2);
  auto heard = [](Device* d, int region) {
    EVTMSG e{};
    e.type = 1208 + region;
    return GetEngineHooks().before_device_event(d, &e);
  };
  Run(rtButtonText, a, 4, Text("A"));
  Run(rtButtonText, b, 5, Text("B"));
  // Regions are kept per device, so drawing on b in between leaves what a has drawn untouched.
  Run(rtButtonText, a, 6, Text("A"));  // a draws again after b
  EXPECT_TRUE(heard(a, 4));
  EXPECT_TRUE(heard(a, 6));
  EXPECT_FALSE(heard(a, 5)) << "drawn on b only";
  EXPECT_TRUE(heard(b, 5));
  EXPECT_FALSE(heard(b, 4)) << "drawn on a only";
  // A client coming up forgets what the device that drew last had drawn.
  EVTMSG up{};
  up.type = kClientUp;
  up.data1 = 2;
  // The up event is still passed on while a's regions are forgotten.
  ASSERT_TRUE(GetEngineHooks().before_device_event(a, &up));
  EXPECT_FALSE(heard(a, 4));
  Run(rtButtonText, a, 7, Text("A"));
  EXPECT_TRUE(heard(a, 7));
  EXPECT_FALSE(heard(a, 6));
  EXPECT_TRUE(heard(b, 5)) << "b keeps its own";
  // Released right after drawing: what it drew is gone, and what it draws
  // next counts again.
  GetEngineHooks().release_device_data(a);
  EXPECT_FALSE(heard(a, 7));
  Run(rtButtonText, a, 9, Text("A"));
  EXPECT_TRUE(heard(a, 9));
  EXPECT_FALSE(heard(b, 9));
}

TEST_F(BatchTest, OnlyTheScreenTypesHaveScreenData) {
  // Types from -2 to 299 take in negative and unlisted values; only 52 to 56, 116 and 117 yield a
  // block, and none of them does when data is null.
  for (int type = -2; type < 300; ++type) {
    const DeviceDef def = {"any", nullptr, nullptr, nullptr, static_cast<int16_t>(type)};
    Device d{};
    d.definition = &def;
    // One static buffer, aligned for the block, serves every type, since only the type and a
    // non-null data pointer decide the result.
    alignas(ScreenDeviceData) static char block[sizeof(ScreenDeviceData)];
    d.data = block;
    const bool screen = (type >= 52 && type <= 56) || type == 116 || type == 117;
    EXPECT_EQ(ScreenData(&d) != nullptr, screen) << type;
    d.data = nullptr;
    EXPECT_EQ(ScreenData(&d), nullptr) << type;
  }
  // A device with data but no definition also yields null.
  Device none{};
  none.data = &none;
  EXPECT_EQ(ScreenData(&none), nullptr) << "no definition";
  EXPECT_EQ(ScreenData(nullptr), nullptr);
}

TEST_F(BatchTest, ALineBuiltFromAFormatCountsAsTheClientReadsIt) {
  Device* m = Monitor(1);
  auto heard = [m](int region) {
    EVTMSG e{};
    e.type = 1208 + region;
    return GetEngineHooks().before_device_event(m, &e);
  };
  // A region counts only when the line has every field the client reads: eight after the slot for
  // this B line, while the second has seven and the WI line lacks its width.
  SendKV782Text(m, nullptr, "B 0 %d 0 0 10 10 \"x\" 0 0 0", 7);
  SendKV782Text(m, nullptr, "B 0 %d 0 0 10 10 \"x\" 0 0", 8);                 // a field short: the client refuses it
  SendKV782Text(m, nullptr, "WI %d 5 5 5 9 \"a\" \"b\" 0 0 0 0 0 0 0 0", 9);  // no width
  EXPECT_TRUE(heard(7));
  EXPECT_FALSE(heard(8));
  EXPECT_FALSE(heard(9));
  // An R line for the same slot takes region 7 back off the account.
  SendKV782Text(m, nullptr, "R 0 7 0 0 10 10");
  EXPECT_FALSE(heard(7));
  Run(rtButtonText, m, 4, Text("Calls"));
  ASSERT_TRUE(heard(4));
  SendKV782Text(m, nullptr, "X");
  EXPECT_FALSE(heard(4)) << "an exit forgets every region";
}

TEST_F(BatchTest, AFreshBlockStartsAtNone) {
  const ScreenDeviceData* d = Data(MakeDevice(&screens_test::kTVDef, kTVPort, 0, -1));
  EXPECT_EQ(d->client_slot, -1);
  EXPECT_EQ(d->layout, 0);
  EXPECT_EQ(d->source.kind, 255);
  EXPECT_EQ(d->source.module, 255);
  EXPECT_EQ(d->source.line, 255);
  EXPECT_EQ(d->source.address, 255);
  // detected_locations holds int16_t, so the none value is read through uint16_t as 0xFFFF.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(static_cast<uint16_t>(d->detected_locations[i]), 0xFFFF) << i;
  EXPECT_EQ(d->fault_filter, 255);
  EXPECT_EQ(d->tone_track, 255);
  EXPECT_EQ(d->map_picture, 0xFFFF);
  // The last and the first slot of a fresh block carry the clear styles: normal colour and white
  // text.
  EXPECT_EQ(d->colour[49], 0x999999);
  EXPECT_EQ(d->text_colour[0], 0xFFFFFF);
}

// ---------------------------------------------------------------- layouts

class LayoutTest : public ScreensTest {};

TEST_F(LayoutTest, CornersScaleToTheClientsSize) {
  struct Case {
    const char* name;
    int kind;  // 0 monitor, 1 app, 2 TV
    int width, height, layout, slot;
    ScreenRect expected;
  };
  // ButtonCorners fills the rectangle and returns 0; at 1920x1080 layout 8 slot 4 keeps its design
  // corners, the same ones rtButtonText writes for that slot further down.
  const Case cases[] = {
      {"monitor 1920x1080 layout 8 slot 4", 0, 1920, 1080, 8, 4, {1560, 306, 1919, 440}},
      {"monitor 1280x720 layout 8 slot 0", 0, 1280, 720, 8, 0, {0, 0, 191, 89}},
      {"app 320x568 layout 0 slot 0", 1, 320, 568, 0, 0, {0, 0, 0, 0}},
      {"app 375x667 layout 1 slot 1", 1, 375, 667, 1, 1, {53, 0, 319, 51}},
      {"TV keeps design corners at any size", 2, 1280, 720, 7, 20, {100, 10, 1819, 210}},
      {"an unused slot is the empty rectangle", 2, 1920, 1080, 7, 1, {0, 0, 0, 0}},
      {"layout 7 slot 24", 2, 1920, 1080, 7, 24, {100, 794, 1819, 994}},
      {"layout 12 slot 39", 0, 1920, 1080, 12, 39, {0, 303, 1547, 639}},
  };
  for (const Case& c : cases) {
    Device* d = c.kind == 0 ? Monitor(1) : c.kind == 1 ? App(0) : TV();
    Data(d)->width = c.width;
    Data(d)->height = c.height;
    Data(d)->layout = c.layout;
    ScreenRect r;
    ASSERT_EQ(ButtonCorners(d, c.slot, &r), 0) << c.name;
    EXPECT_EQ(r, c.expected) << c.name << ": " << r.x1 << " " << r.y1 << " " << r.x2 << " " << r.y2;
  }
  ScreenRect r;
  // Slots 50 and -1 lie outside 0-49, so ButtonCorners returns nonzero and leaves the case to the
  // caller.
  EXPECT_NE(ButtonCorners(TV(), 50, &r), 0);
  EXPECT_NE(ButtonCorners(TV(), -1, &r), 0);
}

TEST_F(LayoutTest, EveryLayoutStaysInsideItsDesignSpace) {
  for (int layout = 0; layout < kLayoutCount; ++layout) {
    // Layouts 0 to 6 are checked against a 320x568 design space and the rest against 1920x1080; a
    // rectangle may end exactly on the edge.
    const int w = layout <= 6 ? 320 : 1920, h = layout <= 6 ? 568 : 1080;
    for (int slot = 0; slot < kSlotCount; ++slot) {
      const ButtonRect& b = kScreenLayouts[layout][slot];
      EXPECT_LE(b.x + b.width, w) << layout << " " << slot;
      EXPECT_LE(b.y + b.height, h) << layout << " " << slot;
    }
  }
  // Ranges step as written: layout 10 slots 10-11 are 123 apart, 12-14 124.
  EXPECT_EQ(kScreenLayouts[10][11].y, 303);
  EXPECT_EQ(kScreenLayouts[10][14].y, 675);
  // Frames come with the layouts that name them, and only with those.
  EXPECT_EQ(kScreenLayouts[8][40], (ButtonRect{1650, 0, 135, 135}));
  EXPECT_EQ(kScreenLayouts[11][42], (ButtonRect{0, 0, 1, 1}));
  EXPECT_EQ(kScreenLayouts[2][5], (ButtonRect{80, 518, 80, 50}));
  EXPECT_EQ(kScreenLayouts[3][5], (ButtonRect{160, 318, 32, 50}));
}

TEST_F(LayoutTest, ButtonActionsWriteTheirLines) {
  Device* m = Monitor(3);
  // The clear writes "C 3" for monitor 3 and selects layout 8, whose slot 4 corners the B line
  // then carries with the label and the clear styles.
  Run(rtClearScreen, m, 8);
  Run(rtButtonText, m, 4, Text("Calls"));
  EXPECT_EQ(Pending(m), "C 3\nB 3 4 1560 306 1919 440 \"Calls\" 0 10066329 16777215\n");

  // Setting the first byte empties the pending batch between steps; BatchLength then counts it as
  // empty.
  Data(m)->text[0] = '\0';
  Run(rtButtonColors, m, 4, 0x669ACC, 0);
  Run(rtButtonIcon, m, 4, 9);
  // Only the B2 line appears, so the colour and icon calls change the slot's style without writing
  // a line of their own.
  Run(rtButton2Text, m, 4, Text("one"), Text("two"));
  EXPECT_EQ(Pending(m), "B2 3 4 1560 306 1919 440 \"one\" \"two\" 13421772 6724300 0 0\n");

  Data(m)->text[0] = '\0';
  // Five list slots from 31 (31 to 35) are removed, and with them slots 38 and 39, each as an R
  // line with its layout 8 corners.
  Run(rtRemvListAndScrollButtons, m, 5, 31);
  EXPECT_EQ(Pending(m),
            "R 3 31 0 315 1547 438\nR 3 32 0 438 1547 561\nR 3 33 0 562 1547 685\nR 3 34 0 686 1547 809\n"
            "R 3 35 0 810 1547 933\nR 3 38 1176 945 1361 1079\nR 3 39 1362 945 1547 1079\n");

  // Slots outside 0-49 change and write nothing.
  Data(m)->text[0] = '\0';
  Run(rtButtonColor, m, 50, 1);
  Run(rtButtonText, m, 50, Text("x"));
  Run(rtRemvButton, m, -1);
  EXPECT_EQ(Pending(m), "");
}

TEST_F(LayoutTest, ClearScreenSelectsTheLayoutAndResetsTheScreen) {
  struct Case {
    intptr_t layout;
    int expected;
  };
  // 18 and -1 fall back to layout 0, while 17 and 7 are kept as given; in every case scroll,
  // current screen, styles and slot data go back to zero or their clear values.
  for (Case c : {Case{18, 0}, Case{-1, 0}, Case{17, 17}, Case{7, 7}}) {
    Device* tv = TV();
    Data(tv)->scroll = 4;
    Data(tv)->current_screen = 2;
    Data(tv)->colour[3] = 1;
    Data(tv)->slot_data[3] = 9;
    Run(rtClearScreen, tv, c.layout);
    EXPECT_EQ(Data(tv)->layout, c.expected) << c.layout;
    EXPECT_EQ(Data(tv)->scroll, 0);
    EXPECT_EQ(Data(tv)->current_screen, 0);
    EXPECT_EQ(Data(tv)->colour[3], 0x999999);
    EXPECT_EQ(Data(tv)->slot_data[3], 0);
    EXPECT_EQ(Pending(tv), "C 0\n");
  }
}

TEST_F(LayoutTest, ClearStyleResetsEverySlotsStyleAndNothingBesides) {
  Device* m = Monitor(3);
  ScreenDeviceData* d = Data(m);
  d->current_screen = 7;
  for (int i = 0; i < kSlotCount; ++i) {
    d->icon[i] = 100 + i;
    d->colour[i] = 200 + i;
    d->text_colour[i] = 300 + i;
    d->slot_data[i] = static_cast<uint8_t>(i + 1);
  }
  Run(rtClearStyle, m);
  // Unlike rtClearScreen, which zeroes slot_data, rtClearStyle leaves slot data and the current
  // screen alone.
  for (int i = 0; i < kSlotCount; ++i) {
    EXPECT_EQ(d->icon[i], 0) << i;
    EXPECT_EQ(d->colour[i], 0x999999) << i;
    EXPECT_EQ(d->text_colour[i], 0xFFFFFF) << i;
    EXPECT_EQ(d->slot_data[i], i + 1) << i;
  }
  EXPECT_EQ(d->current_screen, 7);
}

TEST_F(LayoutTest, Scrolling) {
  Device* m = Monitor(1);
  Run(rtSetScroll, m, 3);
  Run(rtScrollUp, m, 5);
  // Scrolling up from 3 by 5 stops at 0 rather than going negative; down 5 twice then gives 10 and
  // up 3 gives 7.
  EXPECT_EQ(Data(m)->scroll, 0);
  Run(rtScrollDown, m, 5);
  Run(rtScrollDown, m, 5);
  Run(rtScrollUp, m, 3);
  EXPECT_EQ(Data(m)->scroll, 7);
  Run(rtClearScroll, m);
  EXPECT_EQ(Data(m)->scroll, 0);
}

// A provider that declines turns the button into an R line.
int Declines(Device*, Machine*, char*, intptr_t) { return -1; }
// Writes "n=" and the argument into the provider's buffer and returns 0, which lets the button be
// drawn with that text.
int Says(Device*, Machine*, char* out, intptr_t arg) {
  snprintf(out, kProviderTextSize, "n=%d", static_cast<int>(arg));
  return 0;
}

TEST_F(LayoutTest, ButtonFuncDrawsOrRemovesByTheProvider) {
  Device* tv = TV();
  // The provider travels through the intptr_t argument as a function pointer, with 5 as the value
  // handed to it.
  Run(rtButtonFunc, tv, 39, reinterpret_cast<intptr_t>(&Says), 5);
  Run(rtButtonFunc, tv, 39, reinterpret_cast<intptr_t>(&Declines), 5);
  // Both lines carry the same corners for slot 39; the decline alone turns the B line into an R
  // line.
  EXPECT_EQ(Pending(tv), "B 0 39 1560 990 1819 1049 \"n=5\" 0 10066329 16777215\nR 0 39 1560 990 1819 1049\n");
}

}  // namespace
