// The idle waiter shared by the serial driver, the console device and the watch socket.
//
// A wait for a key sleeps in IdleWait: one poll() on everything that can end it (the caller's
// link, the sysop's keyboard, the watch socket, the signal pipe) with a timeout at the next
// deadline that exists (the door's own, and each source's: a lone ESC, a watcher's stall, a
// serial line's carrier look), and none when there is none. Between that wait and the next
// sign of work (IdleActivity) the door is at rest: each device looks at its descriptor only
// when the wait reported it (IdleReport), so a wake-up for one source costs one look at it.
//
// While the door works (a display streaming), the devices look on their own cheap schedules,
// and a loop that only polls (a device that cannot wake the waiter, such as a test's scripted
// keyboard) still sleeps: a run of empty polls with nothing sent or received in between runs
// IdleSleep for a short while. Those loops keep their polling shape and never spin.
#pragma once
#include <cstdint>

// LinkOut is the caller's line watched for room to write (output waits for a slow caller).
enum class IdleSource { Link, LinkOut, Keyboard, Watch, Count };

constexpr int64_t kIdleNever = INT64_MAX;  // no deadline

void IdleWatch(IdleSource source, int fd);          // -1: nothing to watch for that source
void IdleOnSleep(IdleSource source, void (*fn)());  // run just before the waiter sleeps
// Asked after the sleep hooks, before each sleep: the time (ClockMs) by which the source must
// be looked at whatever its descriptor does, or kIdleNever.
void IdleOnDue(IdleSource source, int64_t (*fn)());

void IdleActivity();  // a byte was sent or received, or a key read: not idle, not at rest

// While output waits for a caller who takes nothing the door is blocked, not idle, and the
// sysop's side must still be served. The link calls IdleServeLocal between its looks at the
// line: the sleep hooks of the keyboard and the watch socket run (the screen and the watchers
// are brought up to date), then the hook the door puts here (the keyboard is read and
// Ctrl-Break acted on; other keys wait their turn).
void IdleOnStall(void (*fn)());
void IdleServeLocal();
// A poll found nothing. Returns true when the waiter slept (or would have): the caller
// should look at its device for real now.
bool IdleEmptyPoll();
// A short sleep: the hooks, then poll() on what is watched for at most ms. The door is not at
// rest after it: the devices go on with their own schedules.
void IdleSleep(int ms);

// The wait of a door that has nothing to do until something happens: the hooks, then one
// poll() until a watched descriptor is ready, a signal comes, a source's deadline or dueMs
// (ClockMs; kIdleNever: none) passes. The door is at rest afterwards (and for the hooks run
// before it: they can tell it from a short sleep). Returns ClockMs then.
int64_t IdleWait(int64_t dueMs);
bool IdleAtRest();

// What the last sleep saw for a source, taken by the first who asks: its descriptor was ready
// (input, room, a hang-up or an error), or its deadline passed. 0: nothing.
constexpr unsigned kIdleReady = 1;
constexpr unsigned kIdleDue = 2;
unsigned IdleReport(IdleSource source);

// The empty polls in a row (each GetKey pass makes about three: carrier, serial key,
// keyboard) before a polling loop sleeps, and its longest sleep.
constexpr int kIdlePolls = 120;
constexpr int kIdleSleepMs = 20;

// For benchmarks and tests: how often the waiter slept (both kinds), and what it watches.
long IdleSleeps();
int IdleWatching(IdleSource source);
