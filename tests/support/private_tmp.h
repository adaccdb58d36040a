// Test support: a mount namespace with a /tmp and a /run of its own, for a door and viewers
// that use the default watch directories: the machine's own defaults are never touched. The
// test's scratch directories (TempDir) are kept outside /tmp while it lives, under the
// current directory, so that the namespace still sees them.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/shell.h"

struct PrivateTmp {
  std::string kept, oldTmpdir;
  bool hadTmpdir = false;
  bool usable = false;
  PrivateTmp() {
    usable = geteuid() == 0 && Have("unshare") && Have("nsenter") &&
             Shell("unshare --mount --propagation private true").status == 0;
    if (!usable) return;
    char base[] = "private-tmp-XXXXXX";
    if (mkdtemp(base) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      usable = false;
      return;
    }
    kept = std::filesystem::absolute(base).string();
    chmod(kept.c_str(), 0755);  // another user's door reaches its files through it
    const char* t = getenv("TMPDIR");
    hadTmpdir = t != nullptr;
    if (hadTmpdir) oldTmpdir = t;
    setenv("TMPDIR", kept.c_str(), 1);
  }
  ~PrivateTmp() {
    if (kept.empty()) return;
    if (hadTmpdir)
      setenv("TMPDIR", oldTmpdir.c_str(), 1);
    else
      unsetenv("TMPDIR");
    std::error_code ec;
    std::filesystem::remove_all(kept, ec);
  }
  PrivateTmp(const PrivateTmp&) = delete;
  PrivateTmp& operator=(const PrivateTmp&) = delete;

  // The door's wrapper: the namespace, its /tmp and /run (with /run/user), then `then` (a
  // shell command run before the door, may be empty) and the rest of the wrapper.
  // A tree of the tests' own under /tmp (a clone built there, as CI may) is bound back into
  // the namespace's /tmp from the old /tmp held open (mount must not make that path a name,
  // which would be the new /tmp's): the program and the scratch directories stay in sight.
  static std::vector<std::string> Wrapper(const std::string& then, const std::vector<std::string>& rest = {}) {
    std::string keep;
    const std::string here = std::filesystem::current_path().string();
    if (here.rfind("/tmp/", 0) == 0) {
      const std::string top = here.substr(5, here.find('/', 5) - 5);
      keep = "mkdir -p /tmp/" + top + " && mount --no-canonicalize --bind /proc/self/fd/3/" + top + " /tmp/" + top + " && ";
    }
    std::vector<std::string> w = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                  "exec 3</tmp && mount -t tmpfs -o mode=1777 tmpfs /tmp && " + keep +
                                      "exec 3<&- && mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/user && " +
                                      (then.empty() ? std::string() : then + " && ") + "exec \"$@\"",
                                  "sh"};
    w.insert(w.end(), rest.begin(), rest.end());
    return w;
  }
  // A command's prefix that runs it in the door's namespace.
  static std::string In(pid_t door) { return "nsenter --target " + std::to_string(door) + " --mount -- "; }
};
