#pragma once
// The exports of the plug-in binaries the host has loaded: each binary keeps its libraries'
// symbols private and exports a few C functions for the session host, found by name.

#include <vector>

namespace host
{
/** The distinct addresses of `name` in every shared object loaded now. */
std::vector<void*> findLoadedSymbols(const char* name);
} // namespace host
