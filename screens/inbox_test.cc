// The app inbox read from the shared page list: which app sees which page,
// read and deleted marks, the history and message providers, the reply
// buttons by sender, and the selection across the 16-bit id wrap.
#include <cstring>
#include <string>
#include <vector>

#include "platform/debug_out.h"
#include "screens/screens_test_support.h"
#include "state/inbox.h"
#include "state/intake.h"
#include "wire/page_records.h"

namespace {

using screens_test::ScreensTest;

// The expected colour of a read slot, and of an inbox with nothing unread.
constexpr int kRead = 0xCCCCCC;
constexpr int kUnread = 0xFFFFFF;

class InboxTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    // The page list is shared, so it is emptied before and after each test.
    ClearAppPageList();
  }
  void TearDown() override {
    ClearAppPageList();
    ScreensTest::TearDown();
  }

  // A page to the listed apps, stored as the paging engine's would be.
  void Page(const char* text, std::initializer_list<int> apps, int sender_kind = kPageSenderStaff, int sender_index = 0,
            int sender_module = 0, int target_kind = kPageTargetStaff, int target_index = 0, int original_sender = 0,
            int32_t time = static_cast<int32_t>(screens_test::kNow)) {
    AppPage p = {};
    p.sender_kind = static_cast<uint8_t>(sender_kind);
    p.sender_index = static_cast<uint8_t>(sender_index);
    p.sender_module = static_cast<uint8_t>(sender_module);
    p.original_sender = static_cast<uint8_t>(original_sender);
    p.target_kind = static_cast<uint8_t>(target_kind);
    p.target_index = static_cast<uint8_t>(target_index);
    p.time = time;
    // The copy stops one byte short of the field, so the zeroed record keeps a terminating NUL.
    std::memcpy(p.text, text, strnlen(text, sizeof p.text - 1));
    // Each listed app's bit in the page's app map decides whose inbox the page reaches.
    for (int a : apps) SetBit(p.apps, a, 256);
    DebugCapture quiet;
    DispatchAppPage(&p);
  }

  // The history as the screen shows it from the scroll offset: each slot's
  // text, "*" before an unread one.
  std::vector<std::string> History(Device* app) {
    std::vector<std::string> out;
    // At most 8 slots; the first slot whose provider fails ends the list.
    for (int k = 0; k < 8; ++k) {
      char text[kProviderTextSize] = {};
      if (MessageHistoryText(app, &machine_, text, k) != 0) break;
      out.push_back((MessageHistoryColor(app, &machine_, k) == kUnread ? "*" : "") + std::string(text));
    }
    return out;
  }
  std::string Provided(TextProviderFn provider, Device* app) {
    char text[kProviderTextSize] = {};
    // A failing provider stands for a removed button or field.
    return provider(app, &machine_, text, 0) == 0 ? std::string(text) : std::string("(removed)");
  }
  // Selects and then marks read, as opening a message on the screen does.
  void Open(Device* app, int slot) {
    Run(rtSelectMessageToView, app, slot);
    Run(rtMarkSelectedMessageRead, app);
  }
  // The selected id, read by value (the block is packed).
  static uint16_t Selected(Device* app) { return ScreenData(app)->selected_message; }
  // Counts unread messages by asking for the next one until none is left.
  int Unread(Device* app) {
    int n = 0;
    while (NthUnreadMessage(app, n) != nullptr) ++n;
    return n;
  }
};

TEST_F(InboxTest, PageToAppsThreeAndSevenIsInBothInboxesAndReadingIsPerApp) {
  Device* three = App(3);
  Device* five = App(5);
  Device* seven = App(7);
  // Apps 3 and 7 get the shared page and 7 also gets its own; app 5 gets nothing. Each app keeps
  // its own read marks.
  Page("Lunch at noon", {3, 7});
  Page("For seven only", {7});

  EXPECT_EQ(History(three), (std::vector<std::string>{"*Lunch at noon"}));
  EXPECT_EQ(History(seven), (std::vector<std::string>{"*For seven only", "*Lunch at noon"}));
  EXPECT_EQ(History(five), std::vector<std::string>{});
  // 13 is the unread icon and 12 the all-read one.
  EXPECT_EQ(MessagesIcon(three, &machine_, 0), 13);
  EXPECT_EQ(MessagesColor(five, &machine_, 0), kRead);
  EXPECT_EQ(MessagesIcon(five, &machine_, 0), 12);

  Open(three, 0);
  EXPECT_EQ(Provided(SelectedMessageText, three), "Lunch at noon");
  EXPECT_EQ(History(three), (std::vector<std::string>{"Lunch at noon"}));
  EXPECT_EQ(MessagesIcon(three, &machine_, 0), 12);
  EXPECT_EQ(MessagesColor(three, &machine_, 0), kRead);
  EXPECT_EQ(History(seven), (std::vector<std::string>{"*For seven only", "*Lunch at noon"}))
      << "app 3 reading the page leaves it unread for app 7";
  // 0xFF0000 is the colour for unread messages waiting.
  EXPECT_EQ(MessagesColor(seven, &machine_, 0), 0xFF0000);
  EXPECT_EQ(Unread(seven), 2);

  // The history screen's timer marks every page read for that app alone.
  Run(rtMarkMessagesRead, seven);
  EXPECT_EQ(Unread(seven), 0);
  EXPECT_EQ(History(seven), (std::vector<std::string>{"For seven only", "Lunch at noon"}));
  EXPECT_EQ(History(five), std::vector<std::string>{}) << "marking read adds no page to an inbox";
}

TEST_F(InboxTest, DeletingReadMessagesLeavesUnreadOnesAndHidesTheRestEverywhere) {
  Device* app = App(3);
  Device* other = App(7);
  for (const char* t : {"one", "two", "three", "four"}) Page(t, {3, 7});
  // Newest first: four, three, two, one. Open "three" and "one".
  Open(app, 1);
  const uint16_t three_id = Selected(app);
  Open(app, 3);
  ASSERT_EQ(Unread(app), 2);

  // Only the two opened pages go, and only for app 3; app 7 keeps all four.
  Run(rtDeleteReadMessages, app);
  EXPECT_EQ(History(app), (std::vector<std::string>{"*four", "*two"}));
  EXPECT_EQ(Unread(app), 2);
  EXPECT_EQ(GetMessageByID(app, three_id), nullptr) << "a deleted message is not found by its id";
  EXPECT_EQ(Provided(SelectedMessageText, app), "(removed)") << "the selection went with it";
  EXPECT_EQ(History(other), (std::vector<std::string>{"*four", "*three", "*two", "*one"}));

  // Scrolled by one, slot 0 is the second message, and the scroll-down
  // button shows only while a message lies beyond.
  ScreenData(app)->scroll = 1;
  EXPECT_EQ(History(app), (std::vector<std::string>{"*two"}));
  // At scroll 1 the scroll-up button shows, with empty text.
  EXPECT_EQ(Provided(ScrollUpButton, app), "");
  char out[kProviderTextSize];
  // With two messages left and scroll 1, slot 1 lies past the last message, so the button hides.
  // At scroll 0, slot 1 holds "two" and the button shows.
  EXPECT_NE(ScrollDownMessageHistory(app, &machine_, out, 1), 0);
  ScreenData(app)->scroll = 0;
  EXPECT_EQ(ScrollDownMessageHistory(app, &machine_, out, 1), 0);
  EXPECT_NE(ScrollDownMessageHistory(app, &machine_, out, 2), 0);

  // Reading everything and deleting again empties the inbox, not the list.
  Run(rtMarkMessagesRead, app);
  // Marking everything read for app 3 and deleting again removes the rest from its inbox only.
  Run(rtDeleteReadMessages, app);
  EXPECT_EQ(History(app), std::vector<std::string>{});
  EXPECT_EQ(MessagesIcon(app, &machine_, 0), 12);
  // The list still holds all four pages because app 7 deleted none.
  EXPECT_EQ(AppPageCount(), 4);
}

// The buttons of the message view by the sender's kind and the page's
// target, and what a reply then aims at.
TEST_F(InboxTest, ReplyButtonsFollowTheSenderAndTheTarget) {
  // Database records that give each sender kind a name: staff 9, monitor 2, app 4, and the station
  // at module 5, index 70, placed at location 12.
  auto* staff = Add<dbrec::Staff>(db_, dbtable::Staff);
  staff->Index = 9;
  std::memcpy(staff->Name, "Rose Okafor", 11);
  auto* monitor = Add<dbrec::Monitor>(db_, dbtable::Monitor);
  monitor->Index = 2;
  std::memcpy(monitor->Name, "NURSES", 6);
  auto* app_record = Add<dbrec::MobileApp>(db_, dbtable::MobileApp);
  app_record->Index = 4;
  std::memcpy(app_record->Name, "PHONE4", 6);
  auto* location = Add<dbrec::Location>(db_, dbtable::Location);
  location->Index = 12;
  std::memcpy(location->Name, "Bath C-RB102", 12);
  auto* station = Add<dbrec::StationLocation>(db_, dbtable::StationLocation);
  station->StationModule = 5;
  station->StationIndex = 70;
  station->Location = 12;

  // Each case lists the expected sender name and the four button texts; "(removed)" means the
  // provider failed.
  struct Case {
    const char* what;
    int sender_kind, sender_index, target_kind;
    const char *sender, *label, *reply, *talk, *group;
  } cases[] = {
      {"nobody", kPageSenderNone, 0, kPageTargetStaff, "(removed)", "(removed)", "(removed)", "(removed)", "(removed)"},
      {"a master", kPageSenderStation, 70, kPageTargetStaff, "Bath C-RB102", "Sender", "(removed)", "Talk",
       "(removed)"},
      {"staff", kPageSenderStaff, 9, kPageTargetGroup, "Rose Okafor", "Sender", "Reply", "(removed)", "Reply Group"},
      {"a monitor", kPageSenderMonitor, 2, kPageTargetAllStaff, "NURSES", "Sender", "(removed)", "(removed)",
       "Reply Group"},
      {"an app", kPageSenderApp, 4, kPageTargetGroupAndSecond, "PHONE4", "Sender", "(removed)", "(removed)",
       "Reply Group"},
      {"unknown staff", kPageSenderStaff, 200, kPageTargetStaff, "(removed)", "Sender", "Reply", "(removed)",
       "(removed)"},
  };
  // Staff index 200 has no record, so its name is removed, but the label and Reply still show
  // because they go by the sender's kind.
  Device* app = App(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round adds a page sent at 1760003640 (2025-10-09 09:54 UTC) and opens slot 0, the
    // newest, so every case views its own page.
    Page("Call me", {3}, c.sender_kind, c.sender_index, 5, c.target_kind, 33, 21, 1760003640);
    Run(rtSelectMessageToView, app, 0);
    EXPECT_EQ(Provided(SelectedMessageSender, app), c.sender);
    EXPECT_EQ(Provided(LabelForKnownSender, app), c.label);
    EXPECT_EQ(Provided(MessageReply, app), c.reply);
    EXPECT_EQ(Provided(MessageReplyTalk, app), c.talk);
    EXPECT_EQ(Provided(MessageReplyGroup, app), c.group);
    EXPECT_EQ(Provided(SelectedMessageTextTime, app), "2025-10-09 09:54");
  }

  // Gone selection: every button of the view is removed.
  Run(rtMarkMessagesRead, app);
  Run(rtDeleteReadMessages, app);
  for (TextProviderFn p : {SelectedMessageText, SelectedMessageSender, SelectedMessageTextTime, LabelForKnownSender,
                           MessageReply, MessageReplyTalk, MessageReplyGroup})
    EXPECT_EQ(Provided(p, app), "(removed)");
}

TEST_F(InboxTest, ReplyTargetsComeFromTheSelectedMessage) {
  Device* app = App(3);
  ScreenDeviceData* data = ScreenData(app);
  Page("group page", {3}, kPageSenderStaff, 9, 0, kPageTargetGroupAndSecond, 4, 17);
  // Newest first: slot 0 is the master's page and slot 1 the staff group page.
  Page("from a master", {3}, kPageSenderStation, 70, 5);

  // A master on module 5, station index 70: line 2, address 6.
  Run(rtClearSavedSource, app);
  std::memcpy(data->source.name, "KEPT", 4);
  Run(rtSelectMessageToView, app, 0);
  Run(rtSaveSenderAsDialTarget, app);
  EXPECT_EQ(data->source.kind, 2);
  EXPECT_EQ(data->source.type, 50);
  EXPECT_EQ(data->source.module, 5);
  EXPECT_EQ(data->source.line, 2);
  EXPECT_EQ(data->source.address, 6);
  EXPECT_EQ(data->source.side, 2);
  EXPECT_STREQ(data->source.name, "KEPT") << "name and side stay as the clear left them";

  // Staff: no dial target; the sender and the group as page targets.
  Run(rtClearSavedSource, app);
  // Slot 1 is the staff page, whose sender cannot be dialled.
  Run(rtSelectMessageToView, app, 1);
  Run(rtSaveSenderAsDialTarget, app);
  EXPECT_EQ(data->source.kind, kSavedSourceNone);
  Run(rtSaveSenderAsPageTarget, app);
  EXPECT_EQ(data->page_target_kind, kPageTargetStaff);
  EXPECT_EQ(data->page_target_index, 9);
  Run(rtSaveSelectedMessageGroupAsPageTarget, app);
  EXPECT_EQ(data->page_target_kind, kPageTargetGroupAndSecond);
  EXPECT_EQ(data->page_target_index, 4);
  EXPECT_EQ(data->original_sender, 17);

  // A slot with no message changes no selection.
  Run(rtSelectMessageToView, app, 5);
  EXPECT_EQ(Provided(SelectedMessageText, app), "group page");
}

TEST_F(InboxTest, SelectionHoldsAcrossTheMessageIdWrap) {
  Device* app = App(3);
  // Ids are handed out from 32766, so the third page takes the id past 32767.
  NEXT_MESSAGE_ID = 32766;
  Page("before", {3});
  Page("at the top", {3});
  Page("wrapped", {3});
  // The list stores the id as signed; the selection holds the same 16 bits unsigned, 32768.
  ASSERT_EQ(AppPageList->message_id, -32768);
  struct Case {
    int slot;
    uint16_t id;
    const char* text;
  } cases[] = {{0, 32768, "wrapped"}, {1, 32767, "at the top"}, {2, 32766, "before"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Run(rtSelectMessageToView, app, c.slot);
    EXPECT_EQ(Selected(app), c.id);
    ASSERT_NE(GetMessageByID(app, c.id), nullptr);
    EXPECT_EQ(Provided(SelectedMessageText, app), c.text);
  }
  Run(rtSelectMessageToView, app, 0);
  Run(rtMarkSelectedMessageRead, app);
  // Only the newest page, the one opened, is read.
  EXPECT_EQ(History(app), (std::vector<std::string>{"wrapped", "*at the top", "*before"}));
  // Id 0xFFFF and then 0 follow on.
  NEXT_MESSAGE_ID = -1;
  Page("last id", {3});
  Page("first id again", {3});
  Run(rtSelectMessageToView, app, 1);
  // Slot 1 is the older of the two pages, which took 0xFFFF.
  EXPECT_EQ(Selected(app), 0xFFFF);
  EXPECT_EQ(Provided(SelectedMessageText, app), "last id");
}

TEST_F(InboxTest, LongTextsShowTheirFirstSixtyThreeCharacters) {
  Device* app = App(3);
  const std::string text(150, 'x');
  Page(text.c_str(), {3});
  Run(rtSelectMessageToView, app, 0);
  // The 150-character text shows as its first 63 characters, both in the view and in the history
  // slot.
  EXPECT_EQ(Provided(SelectedMessageText, app), text.substr(0, 63));
  EXPECT_EQ(History(app), (std::vector<std::string>{"*" + text.substr(0, 63)}));
  // A monitor is no app: no inbox.
  Device* monitor = Monitor(3);
  // NthMessage gives a monitor no message, and its icon falls back to all read.
  EXPECT_EQ(NthMessage(monitor, 0), nullptr);
  EXPECT_EQ(MessagesIcon(monitor, &machine_, 0), 12);
}

}  // namespace
