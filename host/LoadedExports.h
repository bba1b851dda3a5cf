#pragma once
// Finds a C function that plug-in binaries export, in the modules the host has loaded now.

#include <vector>

namespace host
{
/** The distinct addresses of `symbol` in every shared object loaded now. */
std::vector<void*> findLoadedExports(const char* symbol);

/** The same, as function pointers of type `Function`. */
template <typename Function> std::vector<Function> findLoadedFunctions(const char* symbol)
{
    std::vector<Function> functions;
    for (void* address : findLoadedExports(symbol))
        functions.push_back(reinterpret_cast<Function>(address));
    return functions;
}
} // namespace host
