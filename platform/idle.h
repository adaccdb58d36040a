// The idle waiter shared by the serial driver and the console device. The door's wait loops
// poll; a run of empty polls with nothing sent or received in between means the door is
// idle, and then the waiter flushes pending output, brings the screen up to date and sleeps
// in the kernel until the link or the keyboard has input, or a short timeout passes. The loops
// above keep their polling shape and never spin.
#pragma once

enum class IdleSource { Link, Keyboard, Count };

void IdleWatch(IdleSource source, int fd);      // -1: nothing to watch for that source
void IdleOnSleep(IdleSource source, void (*fn)());  // run just before the waiter sleeps

void IdleActivity();  // a byte was sent or received, or a key read: not idle
// A poll found nothing. Returns true when the waiter slept (or would have): the caller
// should look at its device for real now.
bool IdleEmptyPoll();

constexpr int kIdlePolls = 48;       // empty polls in a row before the waiter sleeps
constexpr int kIdleSleepMs = 20;     // longest single sleep

// For benchmarks and tests: how often the waiter slept.
long IdleSleeps();
