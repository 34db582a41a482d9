// SPDX-License-Identifier: Apache-2.0
// varnel exec -- PROGRAM [ARG]...
#include <unistd.h>

#include <climits>
#include <string>

#include "commands/commands.h"
#include "devices/image_mode.h"
#include "process/child_program.h"

namespace varnel::tool {

int run_exec(const Invocation &invocation)
{
    ImageMode images(invocation.images);
    images.open_for_program();
    char cwd[PATH_MAX];
    const bool had_cwd = getcwd(cwd, sizeof(cwd)) != nullptr;
    ImageMode::Needs needs;
    needs.machine_folders = true;
    images.enter(needs);
    // The folder the user is in, where the root has it (a folder of the
    // machine's own); otherwise the root's top.
    if (had_cwd && images.private_root() && chdir(cwd) != 0)
        (void)!chdir("/");
    return run_program(invocation.run);
}

}  // namespace varnel::tool
