// SPDX-License-Identifier: Apache-2.0
// The sandbox itself: its fixed paths are the test's, and its loop devices
// are real and go away with it.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

namespace {

// The mounts below `dir`, as this process's namespace lists them.
int mounts_below(const std::string &dir)
{
    std::string table = vt::read_file("/proc/self/mountinfo");
    int count = 0;
    for (size_t at = table.find(" " + dir + "/"); at != std::string::npos;
         at = table.find(" " + dir + "/", at + 1))
        count++;
    return count;
}

}  // namespace

TEST(SandboxInAChroot, APlainChrootUnderASharedMountIsEnteredAndNothingReachesOutside)
{
    // In a plain chroot "/" is a folder, no mount point, and the mounts
    // around it may be shared with the machine's namespace.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a shared tmpfs and chroot";
    pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        // The outer namespace stands for the machine's: a shared tmpfs
        // holding a chroot, in a namespace of the test's own.
        auto step = [](bool ok, int code) {
            if (!ok)
                _exit(code);
        };
        step(unshare(CLONE_NEWNS) == 0, 10);
        // The test may itself run in a plain chroot.
        step(varnel::host::make_namespace_private().empty(), 11);
        const std::string top = "/mnt";
        step(mount("chroot-holder", top.c_str(), "tmpfs", 0, "mode=0755") == 0, 12);
        step(mount(nullptr, top.c_str(), nullptr, MS_SHARED, nullptr) == 0, 13);
        const std::string root = top + "/root";
        for (const char *dir : {"", "/usr", "/etc", "/proc", "/dev", "/tmp", "/mnt"})
            step(mkdir((root + dir).c_str(), 0755) == 0, 14);
        for (const char *dir : {"/usr", "/etc", "/dev"})
            step(mount(dir, (root + dir).c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, 15);
        step(mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) == 0, 16);
        for (const char *link : {"bin", "lib", "lib64", "sbin"})
            step(symlink((std::string("usr/") + link).c_str(), (root + "/" + link).c_str()) == 0,
                 17);
        const int before = mounts_below(root);
        pid_t inner = fork();
        step(inner >= 0, 18);
        if (inner == 0) {
            step(chroot(root.c_str()) == 0 && chdir("/") == 0, 20);
            varnel::host::DeviceRoot device_root;
            std::string why = device_root.enter();
            if (!why.empty()) {
                std::fprintf(stderr, "enter: %s\n", why.c_str());
                _exit(21);
            }
            // The device root's own paths are there, and its tmpfs too.
            step(access("/dev/block", W_OK) == 0 && access("/usr/bin", X_OK) == 0, 22);
            step(mount("inner", "/tmp", "tmpfs", 0, nullptr) == 0, 23);
            _exit(0);
        }
        int status = 0;
        step(waitpid(inner, &status, 0) == inner, 19);
        if (!WIFEXITED(status))
            _exit(30);
        if (WEXITSTATUS(status) != 0)
            _exit(WEXITSTATUS(status));
        // A mount made in the device root, or on the way to it, would have
        // propagated to the shared tmpfs and stayed there.
        _exit(mounts_below(root) == before ? 0 : 40);
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10-19: the chroot could not be made; 20-29: entering it failed (21: the device "
           "root's own words are above); 40: a mount reached the namespace outside";
}
