// The chat directory shared by the plug-ins KAB, KABREQ and KABAVAIL: the
// configuration from KAB.INI, the names of every file in the directory, and
// the few ways they are read, written and tested.
//
// Conventions:
// - Paths are DOS paths as the host takes them; the chat directory is used
//   verbatim as the first part of every name, so it ends with a backslash.
// - Line numbers are the host's node numbers, written in decimal.
// - Files are DOS text files (CR LF on disk, written by the host in text
//   mode). A line is read like fgets into a buffer of a given size: at most
//   size - 1 characters, the newline kept when it fits.
// - No file stays open after a function here returns. A file that cannot be
//   opened counts as absent; nothing is reported to the user.
#pragma once

#include <cstddef>
#include <cstdint>

namespace chat {

// Buffer sizes handed to the INI reads (characters kept: size - 1).
inline constexpr int kChatDirSize = 80;
inline constexpr int kNumberSize = 5;

// The chat plug-in's values from KAB.INI, read once at start-up (maxLine is
// looked at again while the chat runs: see room/room.h).
struct ChatConfig {
  char chatDir[kChatDirSize] = {}; // KABPATH, at most 79 characters
  int16_t maxLine = 0;             // LINES: the highest line number scanned
  uint8_t publicAttr = 0;          // PUBLIC: colour of ordinary chat lines
  uint8_t privateAttr = 0;         // PRIVATE: colour of whispered lines
  int16_t historyLines = 0;        // HISTORY: public lines a joiner sees first
  int16_t inboxMax = 0;            // INBOX_MAX: waiting messages an inbox takes
  int16_t sendBurst = 0;           // SEND_BURST: lines a caller may send at once
  int16_t sendRate = 0;            // SEND_RATE: lines per second after the burst
};

// SEND_BURST and SEND_RATE when KAB.INI names none (or no number, or a
// negative one); 0 for either turns the limit off.
inline constexpr int16_t kSendBurstDefault = 10;
inline constexpr int16_t kSendRateDefault = 2;

// INBOX_MAX when KAB.INI names none (or 0 or less).
inline constexpr int16_t kInboxMaxDefault = 1000;

// The most lines of the room's history a joiner is shown.
inline constexpr int16_t kHistoryLinesMax = 100;

// Converts decimal text as atoi does (leading blanks, optional sign, digits;
// no digits gives 0) and keeps the low 16 bits as a signed value.
int16_t ParseInt16(const char* text);

// Builds "%sKAB.INI" from the host's SystemPath into out; false when it does
// not fit (out then holds an empty text).
bool IniFileName(char* out, size_t size);

// Reads KABPATH from KAB.INI into chatDir (kChatDirSize bytes); a missing
// file or key leaves it empty. This is all KABREQ and KABAVAIL read.
void ReadChatDir(char* chatDir);

// Fills config from KAB.INI: KABPATH, LINES, PUBLIC, PRIVATE, HISTORY,
// INBOX_MAX, SEND_BURST, SEND_RATE. A missing file or key gives an empty
// directory or 0; HISTORY is held to 0 to kHistoryLinesMax; INBOX_MAX missing
// or below 1 is kInboxMaxDefault; SEND_BURST and SEND_RATE missing, without a
// number or negative are their defaults.
void ReadChatConfig(ChatConfig& config);

// Reads LINES from KAB.INI as ReadChatConfig does (a missing file or key
// gives 0).
int16_t ReadMaxLine();

// The per-line files of the chat directory.
enum class LineFile {
  Nickname,    // "%sNICKNAME.%d": the line is in the chat
  Avail,       // "%sAVAIL.%d": the line's user is online
  ChatRequest, // "%sCHATREQ.%d": a pending page for the line
};

// Each name builder formats into out (size bytes) and returns false when the
// name does not fit; out then holds an empty text, so a cut name can never
// reach another file.

// "%sNICKNAME.%d", "%sAVAIL.%d" or "%sCHATREQ.%d" (dir, line).
bool LineFileName(char* out, size_t size, const char* dir, LineFile kind, int line);
// The sender's message counter steps past sequence (one more by default),
// wrapping from 32767 to -32768 (the names then carry a minus sign).
inline int16_t NextSequence(int16_t sequence, int steps = 1) {
  return static_cast<int16_t>(static_cast<uint16_t>(sequence) + static_cast<unsigned>(steps));
}

// "%sLINE%d\%d.%d" (dir, inbox line, sequence, sender line): one message file.
bool MessageFileName(char* out, size_t size, const char* dir, int line, int sequence, int sender);
// "%sLINE%d" (dir, line): one inbox, the directory itself.
bool InboxName(char* out, size_t size, const char* dir, int line);
// "%sLINE%d\*.*" (dir, line): the search pattern over one inbox.
bool InboxPattern(char* out, size_t size, const char* dir, int line);
// "%sLINE%d\%s" (dir, line, name): a file found in one inbox.
bool InboxFileName(char* out, size_t size, const char* dir, int line, const char* name);

// "%sHISTORY" (dir), the room's history, or with older set "%sHISTORY.OLD",
// the part of it that was moved aside.
bool HistoryFileName(char* out, size_t size, const char* dir, bool older);

// Tells whether path can be opened for reading (it is opened and closed).
bool FileExists(const char* path);

// Opens path in text mode and reads its first line into buffer (size bytes,
// like fgets). Returns false when the file cannot be opened. An opened file
// without any line leaves buffer empty and returns true.
bool ReadFirstLine(const char* path, char* buffer, int size);

// Creates or truncates path in text mode, writes text unchanged and closes
// it. Returns true when the open, the write and the close all succeeded.
bool WriteTextFile(const char* path, const char* text);

// As WriteTextFile, with the content formatted by printf rules. The format is
// always a constant of the caller; texts from users and files are arguments.
bool WriteFormattedFile(const char* path, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Tells whether the per-line file of kind exists for line in dir.
bool LineFileExists(const char* dir, LineFile kind, int line);

// Reads the first line of the per-line file of kind into buffer (size bytes).
// Returns false when the file cannot be opened.
bool ReadLineFile(const char* dir, LineFile kind, int line, char* buffer, int size);

// A set of line numbers 0..32767 (every maxLine a signed 16-bit LINES can
// give), one bit each; starts empty.
class LineSet {
public:
  static constexpr int kLines = 32768;
  void Add(int n) {
    if (n >= 0 && n < kLines) bits_[n >> 3] = static_cast<uint8_t>(bits_[n >> 3] | (1u << (n & 7)));
  }
  bool Has(int n) const { return n >= 0 && n < kLines && (bits_[n >> 3] >> (n & 7) & 1u) != 0; }

private:
  uint8_t bits_[kLines / 8] = {};
};

// Adds to found every line n = 0, 1, ..., maxLine whose per-line file of kind
// exists, testing each with an open: one attempt per line, the way the lines
// of a chat have always tested each other. A negative maxLine adds nothing.
void ProbeLines(const char* dir, LineFile kind, int16_t maxLine, LineSet& found);

// Adds to found the same lines as ProbeLines, from one listing of the
// directory: only names that the probe's own names would open count (the
// decimal number without sign or leading zeros, at most maxLine). Where the
// listing cannot be made (a directory that may be searched but not read, or
// none at all), it probes instead.
void FindLines(const char* dir, LineFile kind, int16_t maxLine, LineSet& found);

// The line number that name (a file's name without directory) gives as the
// per-line file of kind, where stem is the part of the chat directory's
// prefix that names carry before "NICKNAME." and the like (the text after its
// last backslash); -1 for any other name or a number above maxLine. exact
// tells whether the name has the very bytes of the probe's name; otherwise
// it differs in case only, which a case-blind file system takes for the same
// name and any other does not.
int LineOfFileName(const char* name, const char* stem, LineFile kind, int16_t maxLine, bool& exact);

// Calls visit(n) for every line n = 0, 1, ..., maxLine in ascending order
// whose per-line file of kind exists, as FindLines finds them: the files as
// they are when the scan starts. A negative maxLine visits nothing.
template <typename Visit>
void ScanLines(const char* dir, LineFile kind, int16_t maxLine, Visit&& visit) {
  if (maxLine < 0) return;
  LineSet found;
  FindLines(dir, kind, maxLine, found);
  // An int counter: with maxLine 32767 a 16-bit one would never pass it.
  for (int n = 0; n <= maxLine; ++n) {
    if (found.Has(n)) visit(n);
  }
}

} // namespace chat
