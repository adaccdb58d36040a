/*
 * Answers DOS file calls without touching a disk: finds and opens fail, reads deliver nothing and
 * leave the caller's buffer as it was, sizes are 0, and paths come back unchanged.
 */
#include "platform/dosfile.h"
int DosErrorFromErrno(int) { return DosReadFault; }
std::string DosResolvePath(const std::string& p) { return p; }
bool DosFindFirst(const std::string&) { return false; }
int DosTextOpen(DosTextFile&, const std::string&) { return DosFileNotFound; }
std::string DosTextReadLine(DosTextFile&) { return {}; }
void DosTextClose(DosTextFile&) {}
int DosFileOpen(DosFile&, const std::string&) { return DosFileNotFound; }
int64_t DosFileSize(DosFile&) { return 0; }
bool DosFileEof(DosFile&) { return true; }
void DosFileRead(DosFile&, void*, std::size_t) {}
std::size_t DosFileReadSome(DosFile&, void*, std::size_t) { return 0; }
void DosFileClose(DosFile&) {}
