// The chat directory's files: configuration, names, reads, writes and tests.
// See chat_files.h for the conventions.
#include "chat/chat_files.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"

namespace chat {
namespace {

// Formats into out and reports whether the whole text fitted. A cut or failed
// name is emptied, so that no caller ever opens a shortened path.
bool FormatName(char* out, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool FormatName(char* out, size_t size, const char* format, ...) {
  if (size == 0) return false;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(out, size, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

const char* LineFileFormat(LineFile kind) {
  switch (kind) {
  case LineFile::Nickname:
    return "%sNICKNAME.%d";
  case LineFile::Avail:
    return "%sAVAIL.%d";
  case LineFile::ChatRequest:
    return "%sCHATREQ.%d";
  }
  return "%sNICKNAME.%d";
}

// The part of a per-line file's name before its line number.
const char* LineFilePrefix(LineFile kind) {
  switch (kind) {
  case LineFile::Nickname:
    return "NICKNAME.";
  case LineFile::Avail:
    return "AVAIL.";
  case LineFile::ChatRequest:
    return "CHATREQ.";
  }
  return "NICKNAME.";
}

// The last part of a DOS path prefix: what follows its last backslash (or
// slash, which the host takes alike), else its drive letter and colon.
const char* LastPart(const char* dosPath) {
  const char* last = dosPath;
  if (isalpha(static_cast<unsigned char>(dosPath[0])) && dosPath[1] == ':') last = dosPath + 2;
  for (const char* p = dosPath; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') last = p + 1;
  }
  return last;
}

// Compares the start of name with text, letters case-blind as the host
// matches names; advances name past it. exact turns false at a byte that
// differs in case only.
bool SkipText(const char*& name, const char* text, bool& exact) {
  for (; *text != '\0'; ++text, ++name) {
    if (*name == *text) continue;
    if (tolower(static_cast<unsigned char>(*name)) != tolower(static_cast<unsigned char>(*text))) {
      return false;
    }
    exact = false;
  }
  return true;
}

// What a listing's visitor needs to turn names into lines.
struct LineListing {
  const char* dir;
  const char* stem;
  LineFile kind;
  int16_t maxLine;
  LineSet* found;
};

// Takes one listed name into the set. A name that differs from the probe's
// in case only counts when the probe's own name opens (a case-blind disk).
void TakeListedName(const char* name, void* context) {
  auto& listing = *static_cast<LineListing*>(context);
  bool exact = true;
  int line = LineOfFileName(name, listing.stem, listing.kind, listing.maxLine, exact);
  if (line < 0 || listing.found->Has(line)) return;
  if (exact || LineFileExists(listing.dir, listing.kind, line)) listing.found->Add(line);
}

// Reads one INI key into buffer; a key that is missing leaves it empty, so the
// caller sees the same text whatever the host did with the buffer.
void ReadKey(const char* iniFile, const char* key, char* buffer, int size) {
  buffer[0] = '\0';
  if (host::ReadIniValue(iniFile, key, buffer, size) == 0) buffer[0] = '\0';
  buffer[size - 1] = '\0';
}

// Reads a limit where 0 is a setting of its own (no limit): a key that is
// absent, holds no number or a negative one gives fallback instead.
int16_t ReadLimit(const char* iniFile, const char* key, int16_t fallback) {
  char number[kNumberSize];
  ReadKey(iniFile, key, number, kNumberSize);
  char* end = nullptr;
  long value = strtol(number, &end, 10);
  if (end == number || value < 0) return fallback;
  return static_cast<int16_t>(value); // at most four digits
}

// Long enough for any SystemPath the host holds plus "KAB.INI".
constexpr size_t kIniPathSize = 300;

} // namespace

int16_t ParseInt16(const char* text) {
  // strtol saturates where atoi's 16-bit original wrapped; the INI buffers
  // keep at most four characters, so every value read fits either way.
  long value = strtol(text, nullptr, 10);
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned long>(value)));
}

bool IniFileName(char* out, size_t size) {
  return FormatName(out, size, "%sKAB.INI", host::SystemPath);
}

void ReadChatDir(char* chatDir) {
  chatDir[0] = '\0';
  char iniFile[kIniPathSize];
  if (!IniFileName(iniFile, sizeof iniFile)) return;
  ReadKey(iniFile, "KABPATH", chatDir, kChatDirSize);
}

void ReadChatConfig(ChatConfig& config) {
  config = ChatConfig{};
  config.sendBurst = kSendBurstDefault;
  config.sendRate = kSendRateDefault;
  char iniFile[kIniPathSize];
  if (!IniFileName(iniFile, sizeof iniFile)) return;
  ReadKey(iniFile, "KABPATH", config.chatDir, kChatDirSize);
  config.maxLine = ReadMaxLine();
  char number[kNumberSize];
  ReadKey(iniFile, "PUBLIC", number, kNumberSize);
  config.publicAttr = static_cast<uint8_t>(ParseInt16(number) & 0xFF);
  ReadKey(iniFile, "PRIVATE", number, kNumberSize);
  config.privateAttr = static_cast<uint8_t>(ParseInt16(number) & 0xFF);
  // Absent, 0 or negative: no history, the room as it always was.
  ReadKey(iniFile, "HISTORY", number, kNumberSize);
  config.historyLines = std::clamp<int16_t>(ParseInt16(number), 0, kHistoryLinesMax);
  ReadKey(iniFile, "INBOX_MAX", number, kNumberSize);
  config.inboxMax = ParseInt16(number);
  if (config.inboxMax <= 0) config.inboxMax = kInboxMaxDefault;
  config.sendBurst = ReadLimit(iniFile, "SEND_BURST", kSendBurstDefault);
  config.sendRate = ReadLimit(iniFile, "SEND_RATE", kSendRateDefault);
}

int16_t ReadMaxLine() {
  char iniFile[kIniPathSize];
  if (!IniFileName(iniFile, sizeof iniFile)) return 0;
  char number[kNumberSize];
  ReadKey(iniFile, "LINES", number, kNumberSize);
  return ParseInt16(number);
}

bool LineFileName(char* out, size_t size, const char* dir, LineFile kind, int line) {
  return FormatName(out, size, LineFileFormat(kind), dir, line);
}

bool MessageFileName(char* out, size_t size, const char* dir, int line, int sequence, int sender) {
  return FormatName(out, size, "%sLINE%d\\%d.%d", dir, line, sequence, sender);
}

bool InboxName(char* out, size_t size, const char* dir, int line) {
  return FormatName(out, size, "%sLINE%d", dir, line);
}

bool InboxPattern(char* out, size_t size, const char* dir, int line) {
  return FormatName(out, size, "%sLINE%d\\*.*", dir, line);
}

bool InboxFileName(char* out, size_t size, const char* dir, int line, const char* name) {
  return FormatName(out, size, "%sLINE%d\\%s", dir, line, name);
}

bool HistoryFileName(char* out, size_t size, const char* dir, bool older) {
  return FormatName(out, size, older ? "%sHISTORY.OLD" : "%sHISTORY", dir);
}

bool FileExists(const char* path) {
  host::File* file = host::OpenFile(path, "r");
  if (file == nullptr) return false;
  host::CloseFile(file);
  return true;
}

bool ReadFirstLine(const char* path, char* buffer, int size) {
  buffer[0] = '\0';
  host::File* file = host::OpenFile(path, "r");
  if (file == nullptr) return false;
  if (host::ReadLine(buffer, size, file) == nullptr) buffer[0] = '\0';
  buffer[size - 1] = '\0';
  host::CloseFile(file);
  return true;
}

bool WriteTextFile(const char* path, const char* text) {
  host::File* file = host::OpenFile(path, "w");
  if (file == nullptr) return false;
  int written = host::WriteText(file, "%s", text);
  bool ok = written >= 0 && static_cast<size_t>(written) == strlen(text);
  if (host::CloseFile(file) != 0) ok = false;
  return ok;
}

bool WriteFormattedFile(const char* path, const char* format, ...) {
  // The host's text write has no va_list form, so the content is formatted
  // here first and then written as one "%s" argument.
  char local[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(local, sizeof local, format, args);
  va_end(args);
  if (n < 0) return false;
  if (static_cast<size_t>(n) < sizeof local) return WriteTextFile(path, local);

  char* text = static_cast<char*>(host::Allocate(static_cast<size_t>(n) + 1));
  if (text == nullptr) return false;
  va_start(args, format);
  vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  bool ok = WriteTextFile(path, text);
  host::Release(text);
  return ok;
}

bool LineFileExists(const char* dir, LineFile kind, int line) {
  char path[kChatDirSize + 32];
  if (!LineFileName(path, sizeof path, dir, kind, line)) return false;
  return FileExists(path);
}

bool ReadLineFile(const char* dir, LineFile kind, int line, char* buffer, int size) {
  buffer[0] = '\0';
  char path[kChatDirSize + 32];
  if (!LineFileName(path, sizeof path, dir, kind, line)) return false;
  return ReadFirstLine(path, buffer, size);
}

int LineOfFileName(const char* name, const char* stem, LineFile kind, int16_t maxLine,
                   bool& exact) {
  exact = true;
  if (!SkipText(name, stem, exact) || !SkipText(name, LineFilePrefix(kind), exact)) return -1;
  // "%d" of a line 0..maxLine: digits only, no leading zero but for 0 itself.
  if (*name < '0' || *name > '9' || (name[0] == '0' && name[1] != '\0')) return -1;
  int line = 0;
  for (; *name >= '0' && *name <= '9'; ++name) {
    line = line * 10 + (*name - '0');
    if (line > maxLine) return -1;
  }
  return *name == '\0' ? line : -1;
}

void ProbeLines(const char* dir, LineFile kind, int16_t maxLine, LineSet& found) {
  // An int counter: with maxLine 32767 a 16-bit one would never pass it.
  for (int n = 0; n <= maxLine; ++n) {
    if (LineFileExists(dir, kind, n)) found.Add(n);
  }
}

void FindLines(const char* dir, LineFile kind, int16_t maxLine, LineSet& found) {
  if (maxLine < 0) return;
  char pattern[kChatDirSize + 32];
  if (!FormatName(pattern, sizeof pattern, "%s%s*", dir, LineFilePrefix(kind))) {
    ProbeLines(dir, kind, maxLine, found);
    return;
  }
  LineListing listing{dir, LastPart(dir), kind, maxLine, &found};
  if (host::ListFiles(pattern, TakeListedName, &listing) != 0) {
    ProbeLines(dir, kind, maxLine, found);
  }
}

} // namespace chat
