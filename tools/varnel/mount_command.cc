// varnel mount NAME DIR [--read-only] [--type TYPE] [-- COMMAND [ARG]...]
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "failure.h"
#include "image_mode.h"
#include "partition_table.h"
#include "varnel.h"

namespace varnel::tool {
namespace {

// Mounts through the library, or throws Failure. The library can mount and
// then fail to make the root searchable: the partition then stays mounted
// when `keep_partial`, as the library left it.
void mount_partition(const Partition &partition, const std::string &dir, const char *type,
                     bool read_only, bool keep_partial)
{
    struct stat before = {};
    stat(dir.c_str(), &before);
    std::fflush(stdout);
    if (blk_mount_partition(partition.record, dir.c_str(), type, read_only ? 1 : 0) == 0)
        return;
    std::string why = std::strerror(errno);
    struct stat after = {};
    bool mounted = stat(dir.c_str(), &after) == 0 && after.st_dev != before.st_dev;
    if (!mounted)
        throw Failure("cannot mount " + partition.name + " on " + dir + ": " + why);
    if (!keep_partial)
        umount2(dir.c_str(), MNT_DETACH);
    throw Failure(partition.name + " mounted on " + dir +
                  ", but its root could not be made searchable: " + why +
                  (keep_partial ? "" : "; unmounted again"));
}

// Runs the user's program and returns the exit status to pass on.
int run_program(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    // As a shell does for a program in the foreground: an interrupt from the
    // terminal is the program's, and varnel goes on to unmount.
    struct sigaction ignore = {}, old_int = {}, old_quit = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    pid_t child = fork();
    if (child == 0) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        execvp(args[0], args.data());
        int error = errno;
        dprintf(STDERR_FILENO, "varnel: cannot run %s: %s\n", args[0], std::strerror(error));
        _exit(error == ENOENT ? 127 : 126);
    }
    int status = 0;
    pid_t waited = -1;
    if (child > 0) {
        do {
            waited = waitpid(child, &status, 0);
        } while (waited < 0 && errno == EINTR);
    }
    int error = errno;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    errno = error;
    if (child < 0 || waited != child)
        throw Failure(with_errno("cannot run " + argv[0]));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void unmount(const std::string &dir)
{
    if (umount2(dir.c_str(), 0) == 0)
        return;
    // Something the program left running still uses the file system: it
    // goes, and the loop device with it, when that has gone too.
    if (errno == EBUSY && umount2(dir.c_str(), MNT_DETACH) == 0) {
        std::fprintf(
            stderr,
            "varnel: %s is still in use: detached, the image is let go when its last user ends\n",
            dir.c_str());
        return;
    }
    std::fprintf(stderr, "varnel: cannot unmount %s: %s\n", dir.c_str(), std::strerror(errno));
}

std::string real_path(const std::string &path)
{
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
        throw Failure(with_errno("mount point " + path));
    std::string result = resolved;
    std::free(resolved);
    return result;
}

int mount_image(const Invocation &invocation, const char *type)
{
    const std::string &name = invocation.name;
    const std::string dir = real_path(invocation.mount_point);
    if (dir == "/")
        throw Failure("cannot mount an image over /");
    // The mount is made inside the private root, where the library's paths
    // are, over the machine's folder shared into it, and then carried out to
    // the folder itself.
    ImageMode images(invocation.images);
    images.open(name, !invocation.read_only);
    ImageMode::Needs needs;
    needs.loop_for = "mounting";
    needs.read_only_loop = invocation.read_only;
    needs.keep_uncovered = dir;
    images.enter(needs);
    mount_partition(find_partition(name), dir, type, invocation.read_only, false);
    images.leave(dir);

    int status = 0;
    if (invocation.run.empty()) {
        std::fprintf(
            stderr,
            "varnel: %s mounted on %s, but only inside varnel's private mount namespace, where it "
            "ends with varnel: to use it, give a COMMAND after --\n",
            name.c_str(), dir.c_str());
    } else {
        status = run_program(invocation.run);
    }
    unmount(dir);
    return status;
}

}  // namespace

int run_mount(const Invocation &invocation)
{
    const std::string &dir = invocation.mount_point;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        throw Failure(with_errno("mount point " + dir));
    if (!S_ISDIR(st.st_mode))
        throw Failure("mount point " + dir + " is not a directory");
    const char *type =
        invocation.fs_type.empty() ? devutils_internal_fs_type : invocation.fs_type.c_str();
    if (!invocation.images.empty())
        return mount_image(invocation, type);

    mount_partition(find_partition(invocation.name), dir, type, invocation.read_only, true);
    return 0;
}

}  // namespace varnel::tool
