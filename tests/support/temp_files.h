// Test support: a scratch directory tree, and the local screen of a process that a death test
// ends (the child writes its screen snapshot at the end; the parent reads it back).
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "door/console.h"
#include "platform/console/screen.h"

// A fresh directory under the system's temporary directory, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantobel-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path = pattern;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A test may have taken the permissions away: give them back so everything can go.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // name is relative to the directory and may hold '/'; parents are made as needed.
  std::string Write(const std::string& name, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string Mkdir(const std::string& name) const {
    std::filesystem::path p = std::filesystem::path(path) / name;
    std::filesystem::create_directories(p);
    return p.string();
  }
  // The directory as a DOS path: backslashes, ending in one.
  std::string Dos() const {
    std::string d = path + "\\";
    for (char& c : d)
      if (c == '/') c = '\\';
    return d;
  }
};

// In a death-test child: a blank in-memory screen whose snapshot lands in dumpPath when the
// process ends.
inline void ScreenDumpAtEnd(const std::string& dumpPath) {
  setenv("DOOR_SCREEN_DUMP", dumpPath.c_str(), 1);
  setenv("DOOR_LOCAL", "none", 1);
  ScreenStart();
  ConsoleStart();
}

// The snapshot's rows: 25 lines of text (CP437 shown as UTF-8), then 25 lines of attributes
// in hex, then the cursor.
struct ScreenDump {
  std::vector<std::string> text, attrs;
  explicit ScreenDump(const std::string& dumpPath) {
    std::ifstream in(dumpPath);
    std::string line;
    while (std::getline(in, line)) (text.size() < 25 ? text : attrs).push_back(line);
    if (text.size() < 25) ADD_FAILURE() << "no screen snapshot in " << dumpPath;
    text.resize(25);
    attrs.resize(26);
  }
  // Row text without trailing blanks (rows are 1-based).
  std::string Row(int row) const {
    std::string s = text[static_cast<size_t>(row - 1)];
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  std::string Attr(int column, int row) const {
    const std::string& a = attrs[static_cast<size_t>(row - 1)];
    return a.size() >= static_cast<size_t>(column * 2) ? a.substr(static_cast<size_t>(column * 2 - 2), 2) : "";
  }
};
