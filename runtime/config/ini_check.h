// Telling the sysop what is wrong in an INI file of the site (kabhost.ini,
// KAB.INI), the same way for each: every problem names the file and line, a
// number is read one strict way, and an unknown key gets the known key it
// most likely meant.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "runtime/dos/dosfs.h"

namespace runtime {

// How a number setting turned out.
enum class Number { Good, NotANumber, OutOfRange };

// Reads a decimal number: an optional sign and digits, nothing else (no
// blanks either), from low to high. out is set only when it is Good.
Number ParseNumber(const std::string& text, long low, long high, int& out);

// What a setting's number is told as: "is not a number", "is out of range
// (LOW to HIGH)", or "" when it is good.
std::string NumberProblem(Number number, long low, long high);

// "FILE:LINE: ", the start of every problem found on one line of file.
std::string IniPlace(std::string_view file, int line);

// The known key that key most likely meant: the closest one at most two
// single-character edits away (the first of equals), or "" when none is.
std::string ClosestKey(std::string_view key, std::span<const char* const> known);

// "FILE:LINE: unknown key KEY is ignored", with " (did you mean GUESS?)"
// when guess is not empty.
std::string UnknownKeyWarning(std::string_view file, const IniEntry& entry,
                              const std::string& guess);

// "FILE:LINE: not KEY = VALUE, ignored", for a line ParseIniText found
// malformed.
std::string MalformedLineWarning(std::string_view file, int line);

} // namespace runtime
