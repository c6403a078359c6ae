// Start-up orderings of the definitions the selected-station lists show.
#include "screens/orderings.h"

#include <cstdio>
#include <cstring>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "platform/debug_out.h"
#include "state/stadb.h"

// Holds the ZoneID of each zone record in table order. Only the first NumDefinedZones entries are
// meaningful, and a table with more than 256 records keeps only its first 256.
int OrderingOfDefinedZones[256];
int NumDefinedZones = 0;
int OrderingOfDefinedCallTypes[256];
int NumDefinedCallTypes = 0;
// Holds the Index of each check-in time record, up to 30 records.
// RepresentationOfDefinedCheckInTimes at the same position holds that record's label.
int OrderingOfDefinedCheckInTimes[30];
int NumDefinedCheckInTimes = 0;
char RepresentationOfDefinedCheckInTimes[30][kCheckInLabelSize];
// Holds the Index of each rounding schedule record, up to 30 records. The label at the same
// position in RepresentationOfDefinedRoundingSchedules belongs to it.
int OrderingOfDefinedRoundingSchedules[30];
int NumDefinedRoundingSchedules = 0;
char RepresentationOfDefinedRoundingSchedules[30][kRoundingLabelSize];

namespace {

// The week from Sunday; a clear bit shows '_'.
void Days(uint8_t weekdays, char (&out)[8]) {
  // Bit i stands for day i counted from Sunday, and bit 7 is ignored. For example, weekdays 0x41
  // sets bits 0 and 6 and gives "S_____S".
  static const char kLetters[] = "SMTWTFS";
  for (int i = 0; i < 7; ++i) out[i] = (weekdays >> i) & 1 ? kLetters[i] : '_';
  out[7] = '\0';
}

// Formats into room enough for any value, then keeps what fits the label:
// 16-bit minutes can make a four-digit hour.
template <size_t N>
void CutInto(char (&out)[N], const char* text) {
  // Zeroing the whole label and copying at most N-1 characters always leaves it terminated. A
  // label of 20 holds "hh:mm-hh:mm SMTWTFS" exactly (19 characters), while a four-digit hour loses
  // the tail of the day letters.
  std::memset(out, 0, N);
  std::memcpy(out, text, strnlen(text, N - 1));
}

// Walks the table from its first record until the records run out or all N places are filled,
// storing key(record) at each place in turn. Records past N are passed over without notice.
// Returns the number stored, which is 0 for an empty table.
template <class R, size_t N>
int Fill(uint32_t table, int (&ordering)[N], int (*key)(const R*)) {
  int n = 0;
  for (void* r = FindFirstRecord(table); r != nullptr && n < static_cast<int>(N); r = CurrentDB().NextRecord(r)) {
    ordering[n++] = key(static_cast<const R*>(r));
  }
  return n;
}

}  // namespace

void CheckInLabel(int start, int end, uint8_t weekdays, char (&out)[kCheckInLabelSize]) {
  char days[8];
  Days(weekdays, days);
  char text[96];
  // Minutes are split into hours and minutes, so start 510 and end 1020 give "08:30-17:00". The
  // 96-byte buffer holds any pair of ints, and the cut to the label happens afterwards.
  std::snprintf(text, sizeof text, "%02d:%02d-%02d:%02d %s", start / 60, start % 60, end / 60, end % 60, days);
  CutInto(out, text);
}

void RoundingLabel(int start, int end, int period, uint8_t weekdays, char (&out)[kRoundingLabelSize]) {
  char days[8];
  Days(weekdays, days);
  char text[128];
  // The period is printed the same way as the times, so 90 minutes shows as "(01:30)". The full
  // form is 27 characters and fits the 30-byte label.
  std::snprintf(text, sizeof text, "%02d:%02d-%02d:%02d (%02d:%02d) %s", start / 60, start % 60, end / 60, end % 60,
                period / 60, period % 60, days);
  CutInto(out, text);
}

void InitDefinitionOrderings() {
  // The lambdas capture nothing, so they convert to Fill's function-pointer parameter. The record
  // type has to be named explicitly because it cannot be deduced from the pointer.
  NumDefinedZones = Fill<dbrec::Zone>(dbtable::Zone, OrderingOfDefinedZones,
                                      [](const dbrec::Zone* z) { return static_cast<int>(z->ZoneID); });
  DebugOut("InitDefinedZoneOrdering: loaded %d zones\n", NumDefinedZones);
  NumDefinedCallTypes = Fill<dbrec::CallType>(dbtable::CallType, OrderingOfDefinedCallTypes,
                                              [](const dbrec::CallType* c) { return static_cast<int>(c->CallType); });
  DebugOut("InitDefinedCallTypeOrdering: loaded %d calltypes\n", NumDefinedCallTypes);

  // Written as its own loop rather than Fill because each record also needs a label at the same
  // position. Only WeekDays[0] is read as the day bitmap.
  NumDefinedCheckInTimes = 0;
  for (void* r = FindFirstRecord(dbtable::CheckInTimes); r != nullptr && NumDefinedCheckInTimes < 30;
       r = CurrentDB().NextRecord(r)) {
    const auto* c = static_cast<const dbrec::CheckInTimes*>(r);
    OrderingOfDefinedCheckInTimes[NumDefinedCheckInTimes] = c->Index;
    CheckInLabel(c->StartTime, c->EndTime, c->WeekDays[0], RepresentationOfDefinedCheckInTimes[NumDefinedCheckInTimes]);
    ++NumDefinedCheckInTimes;
  }
  DebugOut("InitDefinedCheckInTimeOrderingAndRepresentation: loaded %d checkin times\n", NumDefinedCheckInTimes);

  // Same walk as the check-in times, with the Period as the middle field of the label and the same
  // cap of 30.
  NumDefinedRoundingSchedules = 0;
  for (void* r = FindFirstRecord(dbtable::RoundingSchedules); r != nullptr && NumDefinedRoundingSchedules < 30;
       r = CurrentDB().NextRecord(r)) {
    const auto* s = static_cast<const dbrec::RoundingSchedules*>(r);
    OrderingOfDefinedRoundingSchedules[NumDefinedRoundingSchedules] = s->Index;
    RoundingLabel(s->StartTime, s->EndTime, s->Period, s->WeekDays[0],
                  RepresentationOfDefinedRoundingSchedules[NumDefinedRoundingSchedules]);
    ++NumDefinedRoundingSchedules;
  }
  DebugOut("InitDefinedRoundingScheduleOrderingAndRepresentation: loaded %d rounding schedules\n",
           NumDefinedRoundingSchedules);
}
