#include "LoadedExports.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <string>

namespace host
{
namespace
{
int collectName(dl_phdr_info* info, size_t, void* names)
{
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
        static_cast<std::vector<std::string>*>(names)->emplace_back(info->dlpi_name);
    return 0;
}
} // namespace

std::vector<void*> findLoadedExports(const char* symbol)
{
    std::vector<std::string> names;
    dl_iterate_phdr(collectName, &names);
    std::vector<void*> found;
    for (const auto& name : names)
    {
        // RTLD_NOLOAD: only a module that is loaded already; the plug-in host keeps it
        // loaded, so the handle can go at once.
        void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr)
            continue;
        if (void* address = dlsym(handle, symbol))
            if (std::find(found.begin(), found.end(), address) == found.end())
                found.push_back(address);
        dlclose(handle);
    }
    return found;
}
} // namespace host
