// The orderings the selected-station lists are drawn from: zones, call
// types, check-in times and rounding schedules in table order, with the
// labels of the times. Built once at start-up; a table changed later shows
// from the next start.
#pragma once

#include <cstdint>

constexpr int kCheckInLabelSize = 20;
constexpr int kRoundingLabelSize = 30;

extern int OrderingOfDefinedZones[256];
extern int NumDefinedZones;
extern int OrderingOfDefinedCallTypes[256];
extern int NumDefinedCallTypes;
extern int OrderingOfDefinedCheckInTimes[30];
extern int NumDefinedCheckInTimes;
extern char RepresentationOfDefinedCheckInTimes[30][kCheckInLabelSize];
extern int OrderingOfDefinedRoundingSchedules[30];
extern int NumDefinedRoundingSchedules;
extern char RepresentationOfDefinedRoundingSchedules[30][kRoundingLabelSize];

// Builds all four from the current database, logging each count.
void InitDefinitionOrderings();

// "hh:mm-hh:mm SMTWTFS" of a check-in time, "hh:mm-hh:mm (hh:mm) SMTWTFS"
// of a rounding schedule (a day's letter '_' when its bit is clear), cut to
// the label's size.
void CheckInLabel(int start, int end, uint8_t weekdays, char (&out)[kCheckInLabelSize]);
void RoundingLabel(int start, int end, int period, uint8_t weekdays, char (&out)[kRoundingLabelSize]);
