// UTF-8: checking text, repairing it, and stepping over the sequences in a
// string the message reader scans. Everything the helper writes out is
// well-formed UTF-8, whatever it was given.
#pragma once

#include <string>
#include <string_view>

// True when `bytes` is well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// Returns `bytes` with every maximal ill-formed subpart replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);

// Steps over the well-formed UTF-8 sequences from `at` (a byte of 0x80 or
// more) that follow one another, as in text that is not mostly ASCII: the
// byte after them; null at an ill-formed one, with `illFormed` set to where
// it starts (a sequence cut short by `end` among them).
const char* skipUtf8Sequences(const char* at, const char* end, const char*& illFormed);
