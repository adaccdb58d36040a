// Writing a whole file so that it cannot hurt: nothing is written through a symbolic link,
// and the file is either the old one or the whole new one, never a cut-off mix.
#pragma once
#include <string>

// Writes bytes to a new file of an unguessable name beside path (synced to disk) and renames
// it over path. An existing file keeps its permission bits; a file made anew gets newMode
// (less the umask), 0600 unless a file meant for others to read asks for more. A symbolic link at
// path is refused and left as it is. False and the reason (a message, saying what became of
// the old file) when nothing was replaced; a half-written new file is removed again. The new
// file has no name till it is written where the file system allows (O_TMPFILE), and is locked
// till it is in place; such a file of this user's beside path that nobody holds locked (left by
// a process killed as it wrote) is removed first.
bool FileReplace(const std::string& path, const std::string& bytes, std::string& why, unsigned newMode = 0600);
