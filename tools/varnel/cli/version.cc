// SPDX-License-Identifier: Apache-2.0
#include "cli/version.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "varnel.h"

namespace varnel::tool {
namespace {

// The library that is loaded may be another build than the one the tool was
// built with: its version is in its file's name, libvarnel.so.MAJOR.MINOR.PATCH,
// which its soname links to.
std::string loaded_library_version()
{
    Dl_info info = {};
    if (!dladdr(reinterpret_cast<void *>(&blk_scan_partitions), &info) || !info.dli_fname)
        return "";
    char *real = realpath(info.dli_fname, nullptr);
    std::string path = real ? real : info.dli_fname;
    std::free(real);
    const std::string stem = "libvarnel.so.";
    size_t at = path.rfind(stem);
    return at == std::string::npos ? "" : path.substr(at + stem.size());
}

}  // namespace

void print_version()
{
    std::string library = loaded_library_version();
    std::printf("varnel %s\nlibvarnel %s\n", VARNEL_VERSION_STRING,
                library.empty() ? "(version unknown)" : library.c_str());
}

}  // namespace varnel::tool
