// The idle waiter shared by the serial driver, the console device and the watch socket. The door's wait loops
// poll; a run of empty polls with nothing sent or received in between means the door is
// idle, and then the waiter flushes pending output, brings the screen up to date and sleeps
// in the kernel until the link or the keyboard has input, or a short timeout passes. The loops
// above keep their polling shape and never spin.
#pragma once

enum class IdleSource { Link, Keyboard, Watch, Count };

void IdleWatch(IdleSource source, int fd);      // -1: nothing to watch for that source
void IdleOnSleep(IdleSource source, void (*fn)());  // run just before the waiter sleeps

void IdleActivity();  // a byte was sent or received, or a key read: not idle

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
// The sleep itself: the hooks, then poll() on what is watched for at most ms (a loop with
// nothing else to do, as the watcher's, sleeps here directly).
void IdleSleep(int ms);

// A GetKey pass makes about three empty polls (carrier, serial key, keyboard), so 1000 idle
// passes, the span between two status-bar updates, take 3000 / kIdlePolls sleeps: half a
// second. A key or a hang-up ends the sleep at once; only a dropped DCD line and the clock are
// seen no sooner than the next wake-up.
constexpr int kIdlePolls = 120;      // empty polls in a row before the waiter sleeps
constexpr int kIdleSleepMs = 20;     // longest single sleep

// For benchmarks and tests: how often the waiter slept, and what it watches.
long IdleSleeps();
int IdleWatching(IdleSource source);
