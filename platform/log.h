// The sysop's record of the door: the log named by DOOR_LOG, one line per event (the start,
// the end, a chat opened and closed), each written with one write(2) to a file opened for
// appending so that every node can share one log; and the lines the door leaves on standard
// error, which never go to the caller's link.
#pragma once
#include <string>

// Opens DOOR_LOG (unset: no log; "-": standard error) and arranges the end: the log's end line
// and, at an end with an error, one line on standard error. Called first, before anything can
// fail. A symbolic link at the name is refused, and so is one on the way in a directory others
// can write, a file of another user (root's is fine) and a file with a second name; a log that
// ends inside a line (torn by a short write) gets a line end before the first line, looked at
// under the lock every line is written under; a line the log does not take whole ends the log
// for the run, with one note on standard error.
void LogStart();
void LogSetNode(int node);  // node=<n> of the lines from now on (0 until the door knows it)

// One line: the local time with its offset, the node, the word, then the fields (LogField's).
void LogEvent(const char* word, const std::string& fields = {});
std::string LogField(const char* key, const std::string& value);  // " key=value", quoted if need be
std::string LogField(const char* key, long value);

// A note for the sysop: a "note" line in the log at once, and "vantobel: <text>" on standard
// error, escaped as below; that line waits for the end while the door draws on the sysop's
// terminal (it would overwrite the screen), and is dropped when standard error is the caller's
// link (the log has it then) or is the log itself (DOOR_LOG=-).
void LogNote(const std::string& text);

// A value from outside as the sysop is shown it: every byte but printable ASCII as \xNN, so
// that it can never act on a terminal (8-bit ones included) or break a line. When quoted, a
// double quote and a backslash get a backslash before them; ShownText also adds the quotes.
std::string LogEscape(const std::string& s, bool quoted);
std::string ShownText(const std::string& s);
