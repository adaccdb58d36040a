// Every byte to a descriptor, past interrupted and partial writes.
#pragma once
#include <cstddef>
#include <string_view>

// False when a write fails (errno says why; EIO for a write that took nothing). Safe in a
// signal handler: no allocation, nothing but write().
bool FdWriteAll(int fd, const char* data, std::size_t length);
inline bool FdWriteAll(int fd, std::string_view bytes) { return FdWriteAll(fd, bytes.data(), bytes.size()); }
