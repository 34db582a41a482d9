// SPDX-License-Identifier: Apache-2.0
#include "ext3_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "program.h"
#include "sandbox.h"

namespace vt {

// Finds mount points in the kernel's mount table, and builds ext3 images in plain files with
// mke2fs and debugfs, so that filling one needs no mount.
bool mounted_at(const std::string &path)
{
    return read_file("/proc/self/mounts").find(" " + path + " ") != std::string::npos;
}

void make_ext3_image(const std::string &path, uint64_t size, const std::string &hello,
                     unsigned root_mode)
{
    char dir[] = "/tmp/ext3-content-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    write_file(std::string(dir) + "/hello", hello);
    write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    std::string output;
    int status = run_program(
        {"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext3", "-d", dir, "-E", "root_owner=0:0", path},
        &output);
    // The content directory goes before the status is checked: a failed ASSERT returns at once and
    // would leave it in /tmp.
    unlink((std::string(dir) + "/hello").c_str());
    rmdir(dir);
    ASSERT_EQ(status, 0) << output;
    // debugfs sets the root's mode without mounting anything.
    char command[64];
    // The mode field holds the file type too: 0755 becomes 040755, and without 040000 the root
    // would be no directory.
    std::snprintf(command, sizeof(command), "sif / mode 0%o", 040000 | root_mode);
    ASSERT_EQ(run_program({"/usr/sbin/debugfs", "-w", "-R", command, path}, &output), 0) << output;
}

}  // namespace vt
