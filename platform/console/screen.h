// The PC's text screen as the host gives it: 80x25 cells of character and attribute bytes,
// the hardware cursor, the keyboard and the speaker. Behind it stands one console device,
// chosen by DOOR_LOCAL: "tty" draws the cells on the sysop's terminal, "none" keeps them in
// memory only.
#pragma once
#include <cstdint>
#include <string>

constexpr int kScreenColumns = 80;
constexpr int kScreenRows = 25;

struct ScreenCell {
  uint8_t ch;
  uint8_t attr;
};

// Video memory, row-major, 0-based. Writers mark what they touch with ScreenTouch so the tty
// device and the watchers get only changed cells.
extern ScreenCell ScreenCells[kScreenRows][kScreenColumns];
extern int ScreenCursorColumn;  // absolute, 1-based
extern int ScreenCursorRow;     // absolute, 1-based

void ScreenBlank();  // as at power-on: blanks in attribute 07h, cursor home
void ScreenTouch();  // video memory or the cursor changed
// Was anything touched since the last call? Asked by each who shows the screen: the console
// device, and the watchers' side.
enum class ScreenView { Device, Watch };
bool ScreenTakeDirty(ScreenView view = ScreenView::Device);

// The console device behind the screen.
struct ConsoleDevice {
  virtual ~ConsoleDevice() = default;
  virtual bool HasKeyboard() = 0;
  virtual bool KeyReady() = 0;    // a PC key byte is waiting; cheap, never blocks
  virtual uint8_t ReadKey() = 0;  // the next PC key byte; only after KeyReady
  virtual void Present() = 0;     // bring the real screen up to video memory
  virtual void Bell() = 0;
  virtual void CursorNormal() = 0;         // the visible underline cursor
  virtual void SetTitle(const char*) {}    // sysop window title (pushed; restored at end)
  virtual void Restore() = 0;              // give the terminal back as it was; idempotent
  virtual void EmergencyRestore() {}       // the same from a fatal signal: async-signal-safe only
  virtual int KeyboardFd() { return -1; }  // for the idle waiter
  // Its keys (if it has any) wake the idle waiter: a wait for a key may sleep until something
  // happens. A device that can only be polled (a test's scripted keyboard) keeps waits polling.
  virtual bool WakesWaits() { return false; }
  // A device that draws on a terminal writes nothing to it before this: until the door knows
  // who its caller is, the terminal may turn out to be the caller's.
  virtual void Show() {}
};

// Selects the device from DOOR_LOCAL (and DOOR_COM<n> for the stdio test): unset, the terminal
// only when it is standard input and the terminal device takes it, else memory (with a note
// on stderr when the terminal was refused). A bad setting, or DOOR_LOCAL=tty with a terminal
// that cannot be had, ends the process with code 1 and its reason. Also resets video memory
// to blanks in attribute 07h and arranges the snapshot and the restore at the end.
void ScreenStart();
// DOOR_LOCAL as ScreenStart takes it: false and why for a value it would end the door at.
bool ScreenSettingValid(std::string& why);
ConsoleDevice& Screen();
// Puts a device in front: tests' scripted keyboards, and the watchers' device (which keeps
// the chosen one behind it).
void ScreenInstall(ConsoleDevice* device);
// Standard I/O turned out to be the caller's (a drop file said so, after ScreenStart): a
// terminal taken on it is given back and the screen kept in memory; DOOR_LOCAL=tty ends the
// start with an error.
void ScreenLeaveCallersTerminal(const std::string& why);
// The door knows its caller's link now: the sysop's terminal, if it has one, is drawn on.
void ScreenShow();
// The sysop's terminal is the door's, from ScreenStart until the end gives it back: a line
// written to it now would land on the screen.
bool ScreenOnTerminal();

// Writes the snapshot (characters, attributes, cursor) to the named file.
void ScreenWriteSnapshot(const char* path);
