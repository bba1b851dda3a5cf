#pragma once

// Opening an input file given on the command line. A named pipe would block the open (and
// every read) until some writer appears, and a folder opens for reading on Linux: only a
// regular file is a file to decode or load.

#include <string>

namespace afr
{

// A read-only descriptor of the regular file at path, or -1 with `why` set to a short
// reason: "file not found", "is a folder, not a file" or "is not a regular file".
int OpenRegularFile(const std::string& path, std::string& why);

} // namespace afr
