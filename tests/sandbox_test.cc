// SPDX-License-Identifier: Apache-2.0
// The sandbox itself: its fixed paths are the test's, and its loop devices
// are real and go away with it.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sandbox.h"

namespace {

class Sandbox : public vt::SandboxTest {};

TEST_F(Sandbox, TheListingIsTheTestsOwn)
{
    sandbox.set_listing("major minor  #blocks  name\n\n 179 1 8 sda1\tonly\n");
    EXPECT_EQ(vt::read_file("/proc/partitions"),
              "major minor  #blocks  name\n\n 179 1 8 sda1\tonly\n");
    // The real /proc is there all the same, for /proc/self.
    EXPECT_EQ(access("/proc/self/fd", F_OK), 0);
    EXPECT_EQ(access("/sbin", W_OK), 0) << "the sandbox's /sbin is its own";
    EXPECT_EQ(access("/system/bin", W_OK), 0);
}

TEST_F(Sandbox, AFilePartitionIsListedAndSized)
{
    std::string path = sandbox.add_file_partition("mmcblk0p5", "misc", 1048576);
    EXPECT_EQ(path, "/dev/block/mmcblk0p5");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1048576);
    EXPECT_NE(vt::read_file("/proc/partitions").find("mmcblk0p5\tmisc\n"), std::string::npos);
}

TEST_F(Sandbox, ALoopPartitionIsARealBlockDevice)
{
    VT_REQUIRE_LOOP_DEVICES();
    const vt::LoopDevice &loop = sandbox.add_loop_partition("cache", 4 << 20);
    EXPECT_EQ(loop.node(), "/dev/block/" + loop.kernel_name());
    vt::UniqueFd fd(open(loop.node().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << std::strerror(errno);
    uint64_t bytes = 0;
    ASSERT_EQ(ioctl(fd.get(), BLKGETSIZE64, &bytes), 0);
    EXPECT_EQ(bytes, 4u << 20);
    EXPECT_NE(vt::read_file("/proc/partitions").find(loop.kernel_name() + "\tcache\n"),
              std::string::npos);
}

TEST_F(Sandbox, ALoopDeviceDetachesWhenItsLastUserHasGone)
{
    VT_REQUIRE_LOOP_DEVICES();
    vt::write_file("/images/scratch.img", std::string(65536, 'x'));
    std::string probe = "/dev/block/probe";
    {
        vt::LoopDevice loop;
        ASSERT_EQ(loop.attach("/images/scratch.img", "/dev/block", {}), "");
        ASSERT_EQ(mknod(probe.c_str(), S_IFBLK | 0600, makedev(7, loop.number())), 0)
            << std::strerror(errno);
    }
    vt::UniqueFd fd(open(probe.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << std::strerror(errno);
    loop_info64 info;
    EXPECT_EQ(ioctl(fd.get(), LOOP_GET_STATUS64, &info), -1);
    EXPECT_EQ(errno, ENXIO);
}

}  // namespace

TEST(SandboxIdentity, WithoutRootEverySandboxSaysSoWithTheMachinesUid)
{
    // The first sandbox leaves the process in a user namespace of its own,
    // where it is uid 0: the second must still know who it is outside.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to become another user";
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        // A change of user makes /proc/self root's, where the user
        // namespace's id maps are written.
        prctl(PR_SET_DUMPABLE, 1);
        std::string said;
        for (int i = 0; i < 2; i++) {
            vt::Sandbox sandbox;
            std::string why = sandbox.enter();
            said += (why.empty() ? sandbox.loop_unavailable() : "cannot enter: " + why) + "\n";
        }
        (void)!write(out[1], said.data(), said.size());
        _exit(0);
    }
    close(out[1]);
    std::string said;
    char chunk[256];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof(chunk))) > 0)
        said.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (said.rfind("cannot enter: ", 0) == 0)
        GTEST_SKIP() << "no user namespace for another user here: " << said;
    EXPECT_EQ(said, "loop devices need root (running as uid 65534)\n"
                    "loop devices need root (running as uid 65534)\n");
}
