// ENiGMA½'s db/ as the caller source reads it (EnigmaSource in callers/sources.h).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// How one of the host's database files is opened: "file:<path>?mode=ro&..." while the host
// may be writing it (a -wal beside it, or a file in the older rollback-journal mode), else
// "file:<path>?immutable=1". False when the file cannot be opened at all (`why` says so).
bool EnigmaFileUri(const std::string& path, std::string& uri, std::string& why);

// The node in an ENiGMA½ session id, or 0 when the id is not one.
int EnigmaSessionNode(const std::string& sessionId);

// The statements a list runs on the host's files (their schemas attached as `system` and
// `user`), for a look at how SQLite plans them.
std::vector<std::string> EnigmaStatements();

// Tests: how many callers a list keeps of those it has looked up (0 gives the usual back).
void EnigmaSetCallersKept(std::size_t most);
