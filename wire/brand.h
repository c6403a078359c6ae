// The brand file: one number choosing the brand shown on the LCD panel.
#pragma once

// Reads at most the first 31 bytes of the brand file at `path` and returns
// the number it starts with; 0 when the file is missing, empty or holds no
// number.
int LoadBrandID(const char* path);

// The brand chosen by the brand file (0 when there is none); set by the
// server at start, read by the LCD panel's banner.
extern int BrandID;
