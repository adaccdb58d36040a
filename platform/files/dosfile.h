// DOS files on the host: DOS-style paths, DOS text files, record files, and the DOS I/O
// error numbers an unhandled error ends the process with.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// DOS I/O error numbers.
enum DosError : int {
  DosOk = 0,
  DosFileNotFound = 2,
  DosPathNotFound = 3,
  DosTooManyOpenFiles = 4,
  DosAccessDenied = 5,
  DosReadFault = 100,
  DosWriteFault = 101,
  DosFileNotOpen = 103,
};
int DosErrorFromErrno(int err);

// The host path a DOS path names. Backslashes are separators (a run of them is one); the
// path as it stands wins if it exists; otherwise each component is matched without regard to
// case in its directory (an exact match first, then the first in byte order). When nothing
// matches, the path with the separators turned is given back, so that opening it reports the
// right error.
std::string DosResolvePath(const std::string& dosPath);
std::string DosFullPath(const std::string& dosPath);  // resolved, from the root

// The last open that failed, as the sysop is told: "<full path>: <the system's reason>".
std::string DosOpenFailure();
// The last open that failed found nothing at the name (no entry, or a directory on the way
// missing), rather than something it could not or would not read.
bool DosOpenFoundNothing();

// Whose file an open is for: the door's own (drop files, its configuration and display files)
// or a BBS host's record, opened by HostFileOpen's rules (platform/files/host_file.h).
enum class DosFrom { Own, Host };

// True when the path names any directory entry at all (file, directory, hidden or not), or
// when a directory on the way may not be searched (the open then says access denied). A
// symbolic link counts by what it leads to.
bool DosFindFirst(const std::string& dosPath);

// The names in a DOS directory ("" the current one), in byte order, "." and ".." left out;
// none when it cannot be read.
std::vector<std::string> DosDirectoryNames(const std::string& dosPath);

// A DOS text file, read line by line: CR ends a line (an LF right after it is skipped), an LF
// alone ends a line too, Ctrl-Z ends the file, a line keeps its first 255 characters, and
// reading past the end gives empty lines. A UTF-8 byte-order mark at the start is no text. A line that runs on past
// kDosTextLineLimit characters ends the file there: reading a file with no line end costs no more than that.
constexpr std::size_t kDosTextLineLimit = 64 * 1024;
struct DosTextFile {
  int fd = -1;
  bool ended = false;
  bool ranOn = false;  // the file ended where a line ran on past the limit
  std::size_t pos = 0, len = 0;
  int64_t start = 0;  // where buf begins in the file
  int64_t end = -1;   // nothing from here on is read; -1: the file's end, as far as it grows
  unsigned char buf[4096];
};
int DosTextOpen(DosTextFile& f, const std::string& dosPath, DosFrom from = DosFrom::Own);  // DosOk or the error
std::string DosTextReadLine(DosTextFile& f);  // a read error ends the process
bool DosTextEnded(DosTextFile& f);            // nothing is left to read: a further line would be past the end
// Where the next line begins; once the file has ended, how far it was read (Ctrl-Z or a
// line past the longest included).
int64_t DosTextAt(const DosTextFile& f);
// Lines again from `at` (a DosTextAt of this file), reading nothing from `end` on: the bytes
// read before, whatever a writer has added since. A seek within what is buffered reads nothing.
void DosTextSeek(DosTextFile& f, int64_t at, int64_t end);
void DosTextClose(DosTextFile& f);

// A file of records, opened for reading only. Its end is where it ended when it was opened:
// what is appended meanwhile is not read.
// Reads go through a small buffer, so a list of 128-byte records costs one read system call
// per few dozen records, not three per record.
struct DosFile {
  int fd = -1;
  std::size_t pos = 0, len = 0;
  int64_t size = 0;  // the file's size when it was opened
  int64_t left = 0;  // bytes of the file as opened not yet read into buf
  unsigned char buf[8192];
};
int DosFileOpen(DosFile& f, const std::string& dosPath, DosFrom from = DosFrom::Own);  // DosOk or the error
int64_t DosFileSize(DosFile& f);                                                       // as it is now
bool DosFileEof(DosFile& f);
// Reads exactly n bytes; a read error, or the end of the file inside them, ends the process
// with error 100.
void DosFileRead(DosFile& f, void* data, std::size_t n);
// Reads up to n bytes; returns how many (0 at the end); a read error ends the process.
std::size_t DosFileReadSome(DosFile& f, void* data, std::size_t n);
// Up to n bytes from `at` on, not beyond the size as opened, leaving the reading position
// where it was; returns how many. A read error ends the process.
std::size_t DosFileReadAt(DosFile& f, int64_t at, void* data, std::size_t n);
// The next read starts at `at` (at most the size as opened).
void DosFileSeek(DosFile& f, int64_t at);
// The next line of a file that holds one record per text line (JSON lines): the bytes up to the
// next LF, which is not kept. Of a longer line the first `limit` bytes are kept and the rest is
// read past, but never more than kDosLineReadLimit of it: a line that runs on beyond that ends
// the file there (Endless), so a file with no line end costs no more than that. Unended: the
// file ends inside the line (a writer may be adding it now).
constexpr std::size_t kDosLineReadLimit = 1024 * 1024;
enum class DosLine { None, Whole, TooLong, Unended, Endless };
DosLine DosFileReadLine(DosFile& f, std::string& line, std::size_t limit);
void DosFileClose(DosFile& f);
