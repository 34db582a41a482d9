#include "tool_support.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "sandbox.h"

#ifndef VT_TOOL
#error "VT_TOOL must name the tool's binary"
#endif

namespace vt {

ToolRun run_tool(const std::vector<std::string> &args, const ToolOptions &options)
{
    std::vector<std::string> argv = {VT_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options);
}

std::vector<int> loops_over(const std::string &path)
{
    struct stat backing;
    if (stat(path.c_str(), &backing) != 0)
        return {};
    std::vector<int> found;
    // A device whose last user has just gone may detach a moment later.
    for (int attempt = 0; attempt < 40; attempt++) {
        found.clear();
        std::ifstream stats("/proc/diskstats");
        std::string line;
        while (std::getline(stats, line)) {
            std::istringstream fields(line);
            unsigned major, minor;
            if (!(fields >> major >> minor) || major != 7)
                continue;
            std::string probe = "/tmp/.loop-probe";
            unlink(probe.c_str());
            if (mknod(probe.c_str(), S_IFBLK | 0600, makedev(7, minor)) != 0)
                continue;
            UniqueFd fd(open(probe.c_str(), O_RDONLY | O_CLOEXEC));
            unlink(probe.c_str());
            loop_info64 info = {};
            if (fd && ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0 &&
                info.lo_device == backing.st_dev && info.lo_inode == backing.st_ino)
                found.push_back(static_cast<int>(minor));
        }
        if (found.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
}

}  // namespace vt
