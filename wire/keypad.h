// Telephone keypad letters: turning keypad entries into names and matching
// typed digits against names the way a phone keypad spells them.
#pragma once

// One key: its digit and the letters after it in the key's cycle. A table
// ends with a row whose digit is 0.
struct DialKey {
  char digit;
  const char* letters;
};

// Keypad with Q and Z on key 1 (7 = PRS, 9 = WXY).
extern const DialKey DIAL_1_QZ[];
// Keypad with no letters on key 1 (7 = PQRS, 9 = WXYZ).
extern const DialKey DIAL_1_NONE[];

// Rewrites a keypad entry in place: each key digit followed by k separator
// characters becomes the character at position k (wrapping round) of the
// key's cycle (the digit, then its letters); the separators go. Returns 0,
// or -1 at a character that is not a key of the table (the text is then
// partly rewritten).
int xlate_dial_in_place(const DialKey* table, char separator, char* text);

// 1 when `typed` and `name` have the same length and every position
// matches: equal ignoring case, or the typed character is a key whose digit
// or letters hold the name's character in upper case. With a NULL table the
// answer is 1 when either keypad matches. 0 otherwise.
int dial_match_imprecise(const DialKey* table, const char* typed, const char* name);
