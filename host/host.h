// The BBS host's services, as the plug-ins KAB, KABREQ and KABAVAIL see them.
//
// The plug-ins are written against this header and nothing else of the host;
// the host (runtime/) defines every name here. Conventions:
// - Screen positions are 1-based, column first, on an 80 x 25 screen.
// - Colours are PC text attributes (bits 0-3 foreground, 4-6 background, 7 blink).
// - All text is code page 437 bytes; file names are DOS names (backslashes,
//   optional drive letter), which the host maps onto its own file system.
// - Results are small integers: 0 done, nonzero rejected or failed, unless a
//   function says otherwise. Nothing here throws, except ExitPlugin and
//   ExitResident, which unwind to the host and must never be caught.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// ---------------------------------------------------------------------------
// Host variables of this line. They are set before a plug-in is loaded and do
// not change while it runs.
extern int16_t NodeNumber;   // this line's number
extern char UserName[];      // the logged-in user's name, NUL-terminated
extern char SystemPath[];    // DOS directory of KAB.INI, ends with a backslash
extern int32_t RemoteCaller; // nonzero while the user is connected remotely

// What the caller's terminal is known to do beyond the ANSI every terminal
// shares (cursor moves, colours, erasing to the line end): bits of
// ScreenFeature. A terminal not known to do a thing is taken to lack it, and
// a plug-in then writes the cells out itself.
enum ScreenFeature : uint8_t {
  ScreenLineMoves = 0x01,   // inserts and deletes lines (ESC [ L, ESC [ M)
  ScreenColourErase = 0x02, // erases (ESC [ K) in the background colour in effect;
                            // without it erased cells take the terminal's own
};
extern uint8_t ScreenFeatures;

// ---------------------------------------------------------------------------
// Output to the user's screen (and remote line).

// Formats like printf and sends the result. Text from files or users must be
// passed as the argument of "%s" or "%c", never as the format.
void PrintUser(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Moves the cursor to (column, row).
void GotoXY(int column, int row);
// Sets the colour of later output.
void SetColor(uint8_t attribute);
// Clears the row from the cursor to its end.
void ClearToEol();

// ---------------------------------------------------------------------------
// Menu functions.
enum MenuFunction : int {
  ShowTextScreen = 5,  // text: screen name, e.g. "KAB-CHAT"
  RunDosCommand = 7,   // text: a DOS command line; the host runs only "del"
  RunNamedPlugin = 60, // text: plug-in name; returns when that plug-in ends
};
// Runs a menu function; returns 0 when it was done, 1 when refused or failed.
int RunMenuFunction(int function, const char* text);

// ---------------------------------------------------------------------------
// Input.

// Reads a line with echo and Backspace into buffer: at most maximum
// characters, NUL-terminated, empty after a bare Enter. Only printable
// characters are taken (code page 437 letters included). Mode 0 is ordinary
// input; mode 3 is the whisper's line-number input (letters still accepted).
// buffer must hold maximum + 1 bytes.
void InputLine(char* buffer, int maximum, int mode);
// Returns after Enter.
void WaitForEnter();
// Waits until one of the characters in keys is typed and returns it.
char WaitForKeys(const char* keys);
// Takes the next key from either side (local keyboard or remote line) without
// waiting: its character code, 0 when none is waiting.
int KeyWaiting();
// Nonzero when the key last returned by KeyWaiting came from the remote line.
int LastKeyRemote();
// Waits for a local key; an extended key gives 0, then its scan code.
int ReadLocalKey();
// Takes the next byte from the remote line, 0..255, or -1 when none waits.
int RemoteByte();
// 0x80 while the carrier (the caller's connection) is present, else 0.
uint8_t CarrierStatus();
// Returns after the given time; the host keeps serving the line meanwhile.
void Pause(uint32_t milliseconds);
// Stores the current time, in seconds, into *seconds.
void CurrentTime(uint32_t* seconds);
// Reads key's value from an INI file (DOS path) into buffer: at most size - 1
// characters. Returns nonzero when the key was found.
int ReadIniValue(const char* file, const char* key, char* buffer, int size);

// ---------------------------------------------------------------------------
// Handlers. The host calls an installed handler later with the plug-in's
// globals valid: a key handler for every local key it has to offer (the
// character code, or the scan code x 256 of an extended key), a logoff
// handler when the user's call ends.
enum HandlerType : int { KeyHandlerType = 6, LogoffHandlerType = 7 };
using KeyHandler = int (*)(uint16_t keyCode); // 1: took the key, 0: did not
using LogoffHandler = int (*)();              // returns 1
void InstallHandler(int type, KeyHandler handler);
void InstallHandler(int type, LogoffHandler handler);

// Ends the plug-in's run at once, from any depth: result 0, the plug-in is
// unloaded (its static objects are destroyed).
[[noreturn]] void ExitPlugin();
// Ends the run with result -1; the plug-in stays loaded, its handlers callable.
[[noreturn]] void ExitResident();

// ---------------------------------------------------------------------------
// Files (the DOS facilities). Paths are DOS paths. A mode without 'b' is DOS
// text mode: LF is written as CR LF, CR LF is read as LF. A file opened with
// "w" or "wb" becomes visible under its name only when it is closed, whole.
struct File; // opaque

// Opens a file: "r", "rb", "w", "wb", "w+b", "r+b", "a", "ab"; "wx" and
// "wbx" write like "w" and "wb", but the file takes no name at CloseFile:
// its only names are those LinkFile gives it, and a link never replaces a
// file, so a name that has been read and deleted never comes back.
// Returns nullptr when that fails.
File* OpenFile(const char* dosPath, const char* mode);
// Closes a file; returns 0, or -1 when a write or the close failed.
int CloseFile(File* file);
// Reads one line like fgets: at most size - 1 characters, stops after the
// newline and keeps it. Returns buffer, or nullptr at the end of the file.
char* ReadLine(char* buffer, int size, File* file);
// Reads one byte: 0..255, or -1 at the end of the file.
int ReadByte(File* file);
// Reads up to count bytes; returns the number read.
size_t ReadBytes(void* buffer, size_t count, File* file);
// Formats like printf into the file; returns the bytes formatted, or -1.
int WriteText(File* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes count bytes; returns the number written.
size_t WriteBytes(const void* buffer, size_t count, File* file);
// Flushes buffered output; 0 done.
int FlushFile(File* file);
// The file's current length in bytes (as on disk, CR LF counted as two).
int32_t FileLength(File* file);
// Moves the position of the next read or write, like fseek: offset bytes (as
// on disk) from the start (origin 0), the current position (1) or the end
// (2). Returns 0, or -1 when the position cannot be set (it then stays).
int SeekFile(File* file, int32_t offset, int origin);
// Gives the open file a new name, dosPath, in place of the name it was opened
// under (a file of that name is replaced), but only while that old name still
// names this very file: a name that another line has meanwhile moved away and
// made afresh is left alone, even when that happens at the same instant as
// this move (another line's file is never moved, nor lost: should the move
// catch one, it is put back, or appended to the file made under its name
// meanwhile). The file stays open; what is written to it goes
// on under the new name. For files opened to read, update or append ("r",
// "rb", "r+b", "a", "ab"); a "w" or "wb" write takes its name at CloseFile.
// Returns 0, or -1 when nothing was renamed.
int RenameFile(File* file, const char* dosPath);
// Deletes a file; 0 done, -1 failed.
int DeleteFile(const char* dosPath);
// Makes the directory dosPath (its parent must exist); 0 when it was made or
// is there already, -1 otherwise. One system call: cheap to ask now and then.
int MakeDirectory(const char* dosPath);
// Gives the file being written by a "w" or "wb" open one more name now, with
// everything written to it so far, whole; the file stays open and takes its
// own name at CloseFile as usual. Nothing may be written to it afterwards
// (every name shares the content). A disk that cannot give one file two
// names gets a copy under dosPath instead, as whole and as unable to replace
// a file. Returns 0, or -1 when no name was made: the file is no such write,
// a write failed, dosPath exists already, or it lies on another disk than
// the file; the caller then writes that copy itself. Lets one message go to
// many inboxes for the cost of one file.
int LinkFile(File* file, const char* dosPath);

// Directory search over ordinary files (no directories, no hidden or
// dot-files). pattern is a DOS path whose last part may hold * and ?.
struct FindData {
  char name[256];   // the name found, without directory
  uint32_t size;    // its size in bytes
  int64_t modified; // its last change, nanoseconds since 1970 (0: unknown)
  void* search;     // host's search state; do not touch
};
// Starts a search; 0 when a first file was found (in found->name), else 1.
// attributes 0 asks for ordinary files only.
int FindFirst(const char* pattern, int attributes, FindData* found);
// Continues it; 0 when a next file was found, else 1 (the search is then
// finished and its state released).
int FindNext(FindData* found);
// Ends a search early; safe after the search has finished.
void FindClose(FindData* found);
// Counts the ordinary files that pattern matches, as FindFirst would find
// them, but stops at limit: returns 0..limit, 0 also for a missing
// directory. Cheap enough to ask of another line's inbox before a delivery.
int CountFiles(const char* pattern, int limit);

// Lists the files that pattern matches as one snapshot of the directory, in
// one pass: calls visit(name, context) for each, the name without directory,
// in the directory's order. A name is listed when an open for reading would
// take it (an ordinary file, or a link to one, that this line may read);
// dot-files only when the pattern's last part starts with a dot. Unlike
// FindFirst it never makes the directory one whose new files end a
// time-slice release, so a line may list a directory that other lines write
// into all the time (the chat directory) without being woken by every write.
// Cheap to ask again: where the host can tell that nothing the pattern
// matches has changed since, it gives the names it found before.
// Returns 0 when the directory could be read (whether or not anything
// matched), -1 when it could not; visit was then not called.
using ListVisitor = void (*)(const char* name, void* context);
int ListFiles(const char* pattern, ListVisitor visit, void* context);

// ---------------------------------------------------------------------------
// The host's log for the sysop: text (printable, without a newline) becomes
// one log line of this line. For faults the sysop has to mend, seldom.
void LogNote(const char* text);

// ---------------------------------------------------------------------------
// Software interrupts with a register block (DOS and BIOS calls).
struct Registers {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, flags = 0;

  uint8_t al() const { return static_cast<uint8_t>(ax & 0xFF); }
  uint8_t ah() const { return static_cast<uint8_t>(ax >> 8); }
  void SetAl(uint8_t v) { ax = static_cast<uint16_t>((ax & 0xFF00) | v); }
  void SetAh(uint8_t v) { ax = static_cast<uint16_t>((ax & 0x00FF) | (v << 8)); }
};
// Calls software interrupt number with in; the results land in out.
void Interrupt(int number, const Registers& in, Registers& out);
// The DOS call: interrupt 21h.
void DosCall(const Registers& in, Registers& out);

// ---------------------------------------------------------------------------
// Memory. Allocation may be refused (nullptr); tests make it fail on purpose.
void* Allocate(size_t bytes);
void* Reallocate(void* block, size_t bytes); // nullptr: refused, block kept
void Release(void* block);

} // namespace host

// The plug-in's main function, which the host calls once per run. Its
// arguments are the host's and go unread.
#define KAB_PLUGIN_MAIN                                                                            \
  extern "C" __attribute__((visibility("default"))) int PluginMain([[maybe_unused]] int argc,      \
                                                                   [[maybe_unused]] char** argv)

// Optional: names the text screens the plug-in shows (menu function 5), so
// that the host can tell the sysop at start when the site lacks one. Data
// only, read by the host without running the plug-in:
//   KAB_PLUGIN_SCREENS("KAB-NICK", "KAB-CHAT");
#define KAB_PLUGIN_SCREENS(...)                                                                    \
  extern "C" __attribute__((visibility("default")))                                                \
  const char* const PluginScreens[] = {__VA_ARGS__, nullptr}
