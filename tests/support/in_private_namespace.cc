// SPDX-License-Identifier: Apache-2.0
// Runs a program in a mount namespace of its own whose every mount is
// private, as `unshare -m` does, but in a plain chroot too, where "/" is no
// mount point and unshare(1) cannot make it private:
//   in_private_namespace PROGRAM [ARG]...
// Exits 125 when the namespace cannot be made, saying why, and 127 when the
// program cannot be run.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/device_root.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: in_private_namespace PROGRAM [ARG]...\n");
        return 125;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "in_private_namespace: unshare(CLONE_NEWNS): %s\n",
                     std::strerror(errno));
        return 125;
    }
    if (std::string why = varnel::host::make_namespace_private(); !why.empty()) {
        std::fprintf(stderr, "in_private_namespace: %s\n", why.c_str());
        return 125;
    }
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "in_private_namespace: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
