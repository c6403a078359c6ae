// Call colours and the texts of call buttons.
#pragma once

#include <string>

#include "state/calls.h"

// Face colour of a call type's screen colour code; its text colour.
int KV782CallColor(int type);
int KV782CallTextColor(int colour);
// The record's source name, with "-<side letter>" unless it came from both sides.
std::string SourceText(const ANNUNEVT* record);
// The extra text of a call button on this device: patient, location and the
// patients at the location, joined with ", ", cut to 60 characters and "..."
// from 64 on.
std::string CallButtonExtra(const Device* device, const ANNUNEVT* record);
std::string CutButtonText(std::string text);
