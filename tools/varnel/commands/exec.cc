// SPDX-License-Identifier: Apache-2.0
// varnel exec -- PROGRAM [ARG]...
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "commands/commands.h"
#include "devices/image_mode.h"
#include "process/child_program.h"

namespace varnel::tool {

namespace {

// The folder of the program to run, found as execvp finds it, where it can
// be known before entering: the root must have it.
std::string folder_of_program(const std::string &program)
{
    std::string path;
    if (program.find('/') != std::string::npos) {
        path = program;
    } else {
        const char *search = std::getenv("PATH");
        std::string dirs = search ? search : "/usr/local/bin:/usr/bin:/bin";
        for (size_t at = 0; at <= dirs.size();) {
            size_t end = std::min(dirs.find(':', at), dirs.size());
            std::string candidate = dirs.substr(at, end - at);
            candidate += candidate.empty() ? "./" : "/";
            candidate += program;
            if (access(candidate.c_str(), X_OK) == 0) {
                path = candidate;
                break;
            }
            at = end + 1;
        }
    }
    char *real = path.empty() ? nullptr : realpath(path.c_str(), nullptr);
    std::string folder = real ? real : "";
    std::free(real);
    return folder.substr(0, folder.rfind('/'));
}

}  // namespace

int run_exec(const Invocation &invocation)
{
    ImageMode images(invocation.images, invocation.wait);
    images.open_for_program();
    char cwd[PATH_MAX];
    const bool had_cwd = getcwd(cwd, sizeof(cwd)) != nullptr;
    ImageMode::Needs needs;
    needs.machine_folders = true;
    if (std::string folder = folder_of_program(invocation.run.front()); !folder.empty())
        needs.user_folders.push_back(folder);
    if (had_cwd)
        needs.user_folders.push_back(cwd);
    images.enter(needs);
    // The folder the user is in, where the root has it (a folder of the
    // machine's own); otherwise the root's top.
    if (had_cwd && images.private_root() && chdir(cwd) != 0)
        (void)!chdir("/");
    return run_program(invocation.run);
}

}  // namespace varnel::tool
