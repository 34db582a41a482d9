// SPDX-License-Identifier: Apache-2.0
// Mounting and formatting: real ext3 made by e2fsprogs' mke2fs on loop
// devices, real mounts in the sandbox, and a stand-in program for the ways
// mke2fs can end.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "ext3_image.h"
#include "program.h"
#include "sandbox.h"
#include "varnel.h"

namespace {

using vt::StreamCapture;

constexpr char kMountPoint[] = "/tmp/mnt";

// Shared fixture for tests that mount and format. SetUp makes the mount point and remembers the
// global mke2fs_num_paths; TearDown undoes both kinds of change, so a test may mount, fail halfway
// or alter the path count without cleaning up. The helpers hand back what the library printed
// together with its result, since most tests check both.
class Volume : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        // A skip in the base SetUp returns from that function alone, so it has to be asked about
        // here before going on.
        vt::SandboxTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(mkdir(kMountPoint, 0755), 0);
        // The count is a global of the library; a test that changes it would otherwise affect the
        // tests after it.
        saved_paths_ = mke2fs_num_paths;
    }
    // Whatever a test mounted is unmounted, pass or fail.
    void TearDown() override
    {
        // Mounts can be stacked on one directory, so this repeats until umount2 fails because none
        // is left. MNT_DETACH lets a mount go even if something in it is still in use.
        while (umount2(kMountPoint, MNT_DETACH) == 0) {
        }
        mke2fs_num_paths = saved_paths_;
    }
    // An ext3 image of `size` bytes in /images, its root of `root_mode`.
    std::string ext3_image(const char *name, uint64_t size, mode_t root_mode = 0755)
    {
        std::string image = std::string("/images/") + name + ".img";
        vt::make_ext3_image(image, size, "hello", root_mode);
        return image;
    }
    // Rescans before looking up, so partitions the test has just added are seen. A rescan also
    // empties records whose partition is no longer listed. The result may be null; a caller that
    // depends on the partition checks it.
    blk_partition *find(const char *name)
    {
        EXPECT_GT(blk_scan_partitions(), 0);
        return blk_find_partition_by_name(name);
    }
    // Captures descriptor 1, where the mount code prints its messages. Callers read errno after
    // this returns, so nothing added behind the mount call may disturb it.
    int mount_and_capture(blk_partition *p, const char *type, int read_only, std::string *printed)
    {
        StreamCapture out(1);
        int result = blk_mount_partition(p, kMountPoint, type, read_only);
        *printed = out.finish();
        return result;
    }
    // googletest runs TearDown even after a skipped SetUp, which may have returned before the real
    // count was saved; this value is then what gets restored.
    int saved_paths_ = 2;
};

// ---- mounting ----

TEST_F(Volume, FormatsARealPartitionAsExt3AndMountsIt)
{
    VT_REQUIRE_LOOP_DEVICES();
    const vt::LoopDevice &loop = sandbox.add_loop_partition("cache", 64 << 20);
    // This is the second path tried. The first is absent here, so a line about the failed exec
    // follows the echoed command on stderr.
    ASSERT_EQ(symlink("/usr/sbin/mke2fs", "/system/bin/mke2fs"), 0);
    blk_partition *p = find("cache");

    StreamCapture err(2);
    EXPECT_EQ(devutils_format_internal_fs(p, 0), 0);
    std::string printed = err.finish();
    // Compares just the first line, the echoed command, as later lines hold the failed first path
    // and whatever the real mke2fs prints. 64 MiB is 65536 blocks of 1 KiB, and the file system
    // gets 384 fewer: 65152.
    EXPECT_EQ(printed.substr(0, printed.find('\n') + 1),
              " mke2fs -m 0 -j -L cache " + loop.node() + " 65152\n");

    std::string info;
    ASSERT_EQ(vt::run_program({"/usr/sbin/dumpe2fs", "-h", loop.node()}, &info), 0) << info;
    EXPECT_NE(info.find("Filesystem volume name:   cache\n"), std::string::npos) << info;
    EXPECT_NE(info.find("has_journal"), std::string::npos) << info;
    EXPECT_NE(info.find("Reserved block count:     0\n"), std::string::npos) << info;
    // Reads the number behind a dumpe2fs heading; strtoull skips the padding between them. A
    // missing heading gives 0, which makes the size check fail. The search is case-sensitive, so
    // "Block count:" does not match "Reserved block count:".
    auto field = [&](const char *name) {
        size_t at = info.find(name);
        return at == std::string::npos
                   ? 0
                   : std::strtoull(info.c_str() + at + std::strlen(name), nullptr, 10);
    };
    // The product is compared, not the count alone, so the check is on bytes and holds whatever
    // block size mke2fs picked.
    EXPECT_EQ(field("Block count:") * field("Block size:"), 65152u * 1024)
        << "the size mke2fs was given";

    std::string said;
    EXPECT_EQ(mount_and_capture(p, devutils_internal_fs_type, 0, &said), 0);
    EXPECT_EQ(said, "") << "a read-write mount of a searchable root says nothing";
    struct statvfs st;
    ASSERT_EQ(statvfs(kMountPoint, &st), 0);
    EXPECT_FALSE(st.f_flag & ST_RDONLY);
    EXPECT_TRUE(st.f_flag & ST_NODEV);
    vt::write_file(std::string(kMountPoint) + "/hello", "written through ext3");
    // Unmounting first means the file read back below comes from a second mount of the partition,
    // not from a mount that was still in place.
    ASSERT_EQ(umount(kMountPoint), 0);
    ASSERT_EQ(devutils_mount_partition(p, kMountPoint, "ext3", 0), 0);
    EXPECT_EQ(vt::read_file(std::string(kMountPoint) + "/hello"), "written through ext3");
}

TEST_F(Volume, MountsReadOnlyWhenTheKernelRefusesReadWriteOrWhenAsked)
{
    VT_REQUIRE_LOOP_DEVICES();
    const std::string image = ext3_image("system", 16 << 20);
    // The device itself refuses writes, so the read-write attempt fails and the mount succeeds on
    // the read-only retry. The caller gets 0 either way; the printed line is what tells of the
    // change.
    const vt::LoopDevice &ro =
        sandbox.add_loop_partition_over("system", image, {.read_only = true});
    blk_partition *p = find("system");
    std::string said;
    EXPECT_EQ(mount_and_capture(p, "ext3", 0, &said), 0);
    EXPECT_EQ(said, "Mount " + ro.node() + " on /tmp/mnt read-only\n");
    struct statvfs st;
    ASSERT_EQ(statvfs(kMountPoint, &st), 0);
    EXPECT_TRUE(st.f_flag & ST_RDONLY);
    // Without this the second mount would be stacked on the first.
    ASSERT_EQ(umount(kMountPoint), 0);

    // Asked for read-only, a device that could be written is not.
    const std::string image2 = ext3_image("vendor", 16 << 20);
    const vt::LoopDevice &rw = sandbox.add_loop_partition_over("vendor", image2);
    p = find("vendor");
    EXPECT_EQ(mount_and_capture(p, "ext3", 1, &said), 0);
    EXPECT_EQ(said, "Mount " + rw.node() + " on /tmp/mnt read-only\n");
    ASSERT_EQ(statvfs(kMountPoint, &st), 0);
    EXPECT_TRUE(st.f_flag & ST_RDONLY);
}

TEST_F(Volume, TheMountedRootIsMadeSearchable)
{
    VT_REQUIRE_LOOP_DEVICES();
    // With mode 0700 others cannot search the root. The mount adds the execute bits for group and
    // other and nothing else: 0700 becomes 0711, not 0755.
    const std::string image = ext3_image("data", 16 << 20, 0700);
    sandbox.add_loop_partition_over("data", image);
    std::string said;
    EXPECT_EQ(mount_and_capture(find("data"), "ext3", 0, &said), 0);
    EXPECT_EQ(said, "Fixing execute permissions for /tmp/mnt\n");
    struct stat st;
    ASSERT_EQ(stat(kMountPoint, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
}

TEST_F(Volume, AReadOnlyRootThatCannotBeFixedFailsButStaysMounted)
{
    VT_REQUIRE_LOOP_DEVICES();
    const std::string image = ext3_image("data", 16 << 20, 0700);
    // Combines the two cases above: the device forces a read-only mount, and the 0700 root then
    // needs a chmod that a read-only file system rejects with EROFS. A negative result therefore
    // does not prove that nothing is mounted, and a caller has to check or unmount.
    const vt::LoopDevice &loop =
        sandbox.add_loop_partition_over("data", image, {.read_only = true});
    std::string said;
    errno = 0;
    EXPECT_LT(mount_and_capture(find("data"), "ext3", 0, &said), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(said, "Mount " + loop.node() +
                        " on /tmp/mnt read-only\n"
                        "Fixing execute permissions for /tmp/mnt\n"
                        "Couldn't fix permissions for /tmp/mnt: Read-only file system\n");
    EXPECT_TRUE(vt::mounted_at(kMountPoint));
}

TEST_F(Volume, WhenBothMountsFailNothingIsMounted)
{
    VT_REQUIRE_LOOP_DEVICES();
    // The device holds no file system, so neither the read-write nor the read-only attempt can
    // succeed. One message is printed for both, with the error that is also left in errno.
    const vt::LoopDevice &loop = sandbox.add_loop_partition("blank", 16 << 20);
    std::string said;
    // Cleared first so that a value left by an earlier call cannot pass for the one checked below.
    errno = 0;
    EXPECT_LT(mount_and_capture(find("blank"), "ext3", 0, &said), 0);
    // Saved at once, because the checks that follow may make calls that change errno.
    int error = errno;
    EXPECT_NE(error, 0);
    EXPECT_EQ(said,
              "Failed to mount " + loop.node() + " on /tmp/mnt: " + std::strerror(error) + "\n");
    EXPECT_FALSE(vt::mounted_at(kMountPoint));
}

TEST_F(Volume, WhereNoDevicePathCanBeMadeNothingIsMountedOrFormatted)
{
    // A kernel name too long for the path, and a record that a rescan
    // emptied: its partition is listed no more, though its node is there.
    std::string long_kernel(60, 'k');
    sandbox.add_listing_line(long_kernel, "long", 4096);
    // Taken after "long" is added and before "gone" is, so putting it back later drops "gone" from
    // the listing while its node stays.
    const std::string listed = vt::read_file("/proc/partitions");
    const std::string node = sandbox.add_file_partition("mmcblk0p9", "gone", 4 << 20);
    vt::write_range(node, 0, "keep");
    ASSERT_EQ(blk_scan_partitions(), 2);
    // The pointer must be taken before the listing is put back; the rescan inside find() then
    // empties the record it points to.
    blk_partition *gone = blk_find_partition_by_name("gone");
    sandbox.set_listing(listed);
    blk_partition *p = find("long");
    ASSERT_NE(p, nullptr);
    vt::write_file("/sbin/mke2fs_static", vt::read_file(VT_BUILD_DIR "/fake_mke2fs"), 0755);
    setenv("FAKE_MKE2FS_LOG", "/tmp/args", 1);

    // "/dev/block/" is 11 characters and the kernel name 60, which gives 71. The message carries
    // no newline, so two of them run together.
    const std::string overflow = "blk: device_name buffer overflow: 71 > 64 char limit";
    struct Case {
        const char *what;
        blk_partition *p;
        int error;
        // For the long name the text appears twice, as the mount and the format each try to build
        // the path. The emptied record is refused without a word.
        std::string printed;  // by the mount and the format
    } cases[] = {
        {"a device path that does not fit", p, ENAMETOOLONG, overflow + overflow},
        {"a record a rescan emptied", gone, ENODEV, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string said;
        // Opened before the mount so that one capture of stderr covers both calls;
        // mount_and_capture takes stdout separately.
        StreamCapture err(2);
        errno = 0;
        EXPECT_LT(mount_and_capture(c.p, "ext3", 0, &said), 0);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(said, "");
        EXPECT_FALSE(vt::mounted_at(kMountPoint));

        errno = 0;
        // The second argument asks for an erase before formatting, which is what gives the check
        // on "keep" its meaning.
        EXPECT_EQ(devutils_format_internal_fs(c.p, 1), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(err.finish(), c.printed);
        EXPECT_NE(access("/tmp/args", F_OK), 0) << "no program was started";
    }
    EXPECT_EQ(vt::read_range(node, 0, 4), "keep") << "nothing was erased";
}

TEST_F(Volume, ANullArgumentIsRefusedAndNothingIsMounted)
{
    VT_REQUIRE_LOOP_DEVICES();
    // A partition that mounts: only the missing argument stands in the way.
    sandbox.add_loop_partition_over("data", ext3_image("data", 16 << 20));
    blk_partition *p = find("data");
    ASSERT_NE(p, nullptr);
    struct Case {
        const char *what;
        blk_partition *p;
        const char *mount_point;
        const char *type;
    } cases[] = {
        {"no partition", nullptr, kMountPoint, "ext3"},
        {"no mount point", p, nullptr, "ext3"},
        {"no file system type", p, kMountPoint, nullptr},
    };
    using Mount = int (*)(blk_partition *, const char *, const char *, int);
    // Both entry points share one signature, so the same cases run against each and the two cannot
    // drift apart in how they treat null.
    for (Mount mount_partition : {blk_mount_partition, devutils_mount_partition}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            StreamCapture out(1);
            errno = 0;
            EXPECT_EQ(mount_partition(c.p, c.mount_point, c.type, 0), -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(out.finish(), "");
            EXPECT_FALSE(vt::mounted_at(kMountPoint));
        }
    }
    // Run last, with the partition used above: a success here shows the refusals came from the
    // null arguments and not from a partition that could not be mounted.
    EXPECT_EQ(blk_mount_partition(p, kMountPoint, "ext3", 0), 0);
    EXPECT_TRUE(vt::mounted_at(kMountPoint));
}

// ---- formatting with a stand-in mke2fs ----

class Formatting : public Volume {
protected:
    void SetUp() override
    {
        Volume::SetUp();
        if (IsSkipped())
            return;
        // Kept in memory so that install() can write the program to whichever path a test wants.
        fake_ = vt::read_file(VT_BUILD_DIR "/fake_mke2fs");
        setenv("FAKE_MKE2FS_LOG", "/tmp/args", 1);
        unsetenv("FAKE_MKE2FS_EXIT");
        unsetenv("FAKE_MKE2FS_SIGNAL");
        unsetenv("FAKE_MKE2FS_FDS");
        unsetenv("FAKE_MKE2FS_SLEEP_MS");
    }
    void install(const char *path) { vt::write_file(path, fake_, 0755); }
    // The arguments the stand-in was started with, argv[0] first.
    std::vector<std::string> arguments()
    {
        std::vector<std::string> out;
        std::string text = vt::read_file("/tmp/args");
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        unlink("/tmp/args");
        return out;
    }
    // Calls the formatter directly with a path, so no partition needs to be listed or found.
    // Captures stderr, where the echoed command and the errors go.
    int format(const char *path, const char *label, int journal, uint64_t blocks,
               std::string *printed)
    {
        StreamCapture err(2);
        int result = blk_format_ext2(path, label, journal, blocks);
        *printed = err.finish();
        return result;
    }
    std::string fake_;
};

TEST_F(Formatting, PassesTheCommandLineOfAnInternalFileSystem)
{
    install("/sbin/mke2fs_static");
    // The listing counts blocks of 1 KiB. 130688 less 384 is the 130304 expected in the command.
    sandbox.add_listing_line("mmcblk0p7", "cache", 130688);
    blk_partition *p = find("cache");
    StreamCapture err(2);
    // A null progress callback is accepted.
    EXPECT_EQ(devutils_format_internal_fs_progress(p, 0, nullptr, nullptr), 0);
    EXPECT_EQ(err.finish(), " mke2fs -m 0 -j -L cache /dev/block/mmcblk0p7 130304\n");
    EXPECT_EQ(arguments(), (std::vector<std::string>{"mke2fs", "-m", "0", "-j", "-L", "cache",
                                                     "/dev/block/mmcblk0p7", "130304"}));
}

TEST_F(Formatting, WithoutLabelOrJournalFiveArgumentsArePassed)
{
    // Installed at the second path, so the failure of the first is reported and the format still
    // succeeds. argv[0] is plain "mke2fs" whichever path was run.
    install("/system/bin/mke2fs");
    std::string printed;
    EXPECT_EQ(format("/dev/block/sda1", nullptr, 0, 1000, &printed), 0);
    EXPECT_EQ(printed, " mke2fs -m 0 /dev/block/sda1 1000\n"
                       "blk_format_ext2: failed to exec \"/sbin/mke2fs_static\": error -1\n");
    EXPECT_EQ(arguments(),
              (std::vector<std::string>{"mke2fs", "-m", "0", "/dev/block/sda1", "1000"}));
}

TEST_F(Formatting, EveryDigitOfTheBlockCountIsPassed)
{
    install("/sbin/mke2fs_static");
    // The first value, 2^30, still fits in 32 bits; 12345678901 does not, and UINT64_MAX needs 20
    // digits, the most a 64-bit count can have. A count cut to 32 bits or a digit buffer that is
    // too short would show here.
    for (uint64_t blocks : {uint64_t(1073741824), uint64_t(12345678901), UINT64_MAX}) {
        std::string printed;
        EXPECT_EQ(format("/dev/block/sda1", "big", 1, blocks, &printed), 0);
        EXPECT_EQ(arguments().back(), std::to_string(blocks));
    }
}

TEST_F(Formatting, EveryArgumentIsEchoedWhole)
{
    // A line far longer than any buffer the echo might be made in.
    install("/sbin/mke2fs_static");
    // With the label the echoed line comes to over 2500 characters.
    const std::string path = "/dev/block/" + std::string(1500, 'p');
    const std::string label(1000, 'l');
    std::string printed;
    EXPECT_EQ(format(path.c_str(), label.c_str(), 1, 100, &printed), 0);
    EXPECT_EQ(printed, " mke2fs -m 0 -j -L " + label + " " + path + " 100\n");
    EXPECT_EQ(arguments(),
              (std::vector<std::string>{"mke2fs", "-m", "0", "-j", "-L", label, path, "100"}));
}

TEST_F(Formatting, HowTheProgramEndedDecidesTheResult)
{
    install("/sbin/mke2fs_static");
    std::string printed;
    // The exit status is printed but not returned: the caller sees -1 for a status of 3.
    setenv("FAKE_MKE2FS_EXIT", "3", 1);
    EXPECT_EQ(format("/dev/block/sda1", "l", 1, 100, &printed), -1);
    EXPECT_EQ(printed,
              " mke2fs -m 0 -j -L l /dev/block/sda1 100\nblk_format_ext2: mke2fs returned 3\n");
    // Cleared so that the next run is decided by the signal alone.
    unsetenv("FAKE_MKE2FS_EXIT");

    setenv("FAKE_MKE2FS_SIGNAL", "9", 1);
    EXPECT_EQ(format("/dev/block/sda1", "l", 1, 100, &printed), -1);
    EXPECT_EQ(printed, " mke2fs -m 0 -j -L l /dev/block/sda1 100\nblk_format_ext2: mke2fs "
                       "terminated with signal 9\n");
}

TEST_F(Formatting, ThePathsTriedAreTheFirstMke2fsNumPaths)
{
    const std::string echo = " mke2fs -m 0 /dev/block/sda1 100\n";
    const std::string fail1 = "blk_format_ext2: failed to exec \"/sbin/mke2fs_static\": error -1\n";
    const std::string fail2 = "blk_format_ext2: failed to exec \"/system/bin/mke2fs\": error -1\n";
    // A child that could exec nothing exits with 255, and the parent reports that like any other
    // exit status. This is why the last line says mke2fs returned although it never ran.
    const std::string none = "blk_format_ext2: all attempts to exec mke2fs failed\n"
                             "blk_format_ext2: mke2fs returned 255\n";
    std::string printed;

    // Nothing is installed yet, and the count has its starting value: both paths are tried in
    // order.
    EXPECT_EQ(format("/dev/block/sda1", nullptr, 0, 100, &printed), -1);
    EXPECT_EQ(printed, echo + fail1 + fail2 + none) << "neither path present";

    install("/system/bin/mke2fs");
    // The program now exists at the second path, but a count of 1 keeps it from being reached.
    mke2fs_num_paths = 1;
    EXPECT_EQ(format("/dev/block/sda1", nullptr, 0, 100, &printed), -1);
    EXPECT_EQ(printed, echo + fail1 + none) << "only the first path is tried";
    EXPECT_NE(access("/tmp/args", F_OK), 0);

    // Zero and negative counts try no path at all, so no exec failure is printed before the
    // closing message.
    for (int count : {0, -1}) {
        mke2fs_num_paths = count;
        EXPECT_EQ(format("/dev/block/sda1", nullptr, 0, 100, &printed), -1);
        EXPECT_EQ(printed, echo + none) << count;
    }

    // More than the list holds: the list is all that is tried.
    mke2fs_num_paths = 5;
    // The count is capped at the length of the list. The second path is reached and works, so one
    // failure is printed and the result is 0.
    EXPECT_EQ(format("/dev/block/sda1", nullptr, 0, 100, &printed), 0);
    EXPECT_EQ(printed, echo + fail1);
}

TEST_F(Formatting, TheProgramInheritsNoDescriptorOfTheLibrary)
{
    // Handles open while formatting (a recovery tool may hold some): mke2fs
    // must not be handed a raw partition open for writing.
    install("/sbin/mke2fs_static");
    std::string node = sandbox.add_file_partition("mmcblk0p5", "misc", 1 << 20);
    blk_partition *p = find("misc");
    // One handle for writing and one for reading stay open across the format, so both kinds are
    // checked.
    blk_handle *w = blk_write_partition(p);
    blk_handle *r = blk_read_partition(p);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(r, nullptr);
    setenv("FAKE_MKE2FS_FDS", "/tmp/fds", 1);
    std::string printed;
    EXPECT_EQ(format("/dev/block/sda1", nullptr, 0, 100, &printed), 0) << printed;
    std::string fds = vt::read_file("/tmp/fds");
    // An empty list would let the next check pass without testing anything.
    EXPECT_NE(fds, "");
    EXPECT_EQ(fds.find(node), std::string::npos) << "the program was started with:\n" << fds;
    blk_read_close(r);
    EXPECT_EQ(blk_write_close(w), 0);
}

TEST_F(Formatting, AnInterruptedWaitIsWaitedAgain)
{
    // A signal the caller handles (without SA_RESTART) while mke2fs runs:
    // returning then would leave mke2fs writing the device behind the caller.
    install("/sbin/mke2fs_static");
    // The program sleeps 300 ms and the alarm comes after 50 ms, so the signal arrives while the
    // parent is waiting.
    setenv("FAKE_MKE2FS_SLEEP_MS", "300", 1);
    struct sigaction on_alarm = {}, old = {};
    // An empty handler is needed: the default action would kill the test, and an ignored signal
    // would not interrupt the wait. With sa_flags left at zero the wait fails with EINTR instead
    // of being restarted.
    on_alarm.sa_handler = [](int) {};
    ASSERT_EQ(sigaction(SIGALRM, &on_alarm, &old), 0);
    itimerval timer = {};
    // The interval stays zero, so the alarm fires once. Timers are not inherited through fork, so
    // the child gets no alarm of its own.
    timer.it_value.tv_usec = 50000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    std::string printed;
    int result = format("/dev/block/sda1", nullptr, 0, 100, &printed);
    // Restored before the checks, so the handler does not outlast this test.
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(result, 0) << printed;
    EXPECT_EQ(printed, " mke2fs -m 0 /dev/block/sda1 100\n");
    EXPECT_EQ(arguments().back(), "100") << "the program ran to its end";
}

TEST_F(Formatting, TheChildDoesNotWriteOutTheParentsBuffers)
{
    // Unwritten output of the parent is in the child's copy of stdout too;
    // a child that ended through exit() would write it a second time.
    StreamCapture out(1);
    // Left in the stdio buffer on purpose, with no newline and no flush, so that the child starts
    // with a copy of it.
    std::fputs("pending output", stdout);
    std::string printed;
    // No program is installed, so every exec fails and the child has to end by itself, the one way
    // its copy of the buffer could be flushed.
    EXPECT_EQ(format("/dev/block/sda1", nullptr, 0, 100, &printed), -1);
    EXPECT_EQ(out.finish(), "pending output");
}

TEST_F(Formatting, APartitionTooSmallForAFileSystemIsRefused)
{
    install("/sbin/mke2fs_static");
    // One block short of the 384 that are subtracted from a partition's size, so the subtraction
    // would go below zero; as an unsigned count it would wrap to a huge one.
    std::string node = sandbox.add_file_partition("mmcblk0p3", "tiny", 383 * 1024);
    vt::write_range(node, 0, "keep");
    blk_partition *p = find("tiny");
    StreamCapture err(2);
    errno = 0;
    // An erase is requested too, so this also shows that the size is checked before anything is
    // discarded.
    EXPECT_EQ(devutils_format_internal_fs(p, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(err.finish(),
              "blk_format_internal_fs: partition \"tiny\" of 383 blocks is too small for "
              "a file system of its own\n");
    EXPECT_NE(access("/tmp/args", F_OK), 0) << "no program was started";
    EXPECT_EQ(vt::read_range(node, 0, 4), "keep") << "nothing was erased";
    // A null partition is refused as well, with the same -1.
    EXPECT_EQ(blk_format_internal_fs(nullptr, 0, nullptr, nullptr), -1);
}

TEST_F(Formatting, AFailedEraseDoesNotStopTheFormat)
{
    // A partition that is a file refuses discards.
    install("/sbin/mke2fs_static");
    sandbox.add_file_partition("mmcblk0p7", "cache", 32 << 20);
    blk_partition *p = find("cache");
    std::vector<int64_t> positions;
    StreamCapture err(2);
    // The erase comes first and its failure is only reported; the result is that of mke2fs. The
    // callback captures nothing, since it must convert to a plain function pointer, and reaches
    // the vector through the cookie.
    EXPECT_EQ(blk_format_internal_fs(
                  p, 1,
                  [](int64_t at, void *cookie) {
                      static_cast<std::vector<int64_t> *>(cookie)->push_back(at);
                  },
                  &positions),
              0);
    // Error 25 is ENOTTY, what a regular file answers to a block device ioctl. The size is
    // hexadecimal: 01000000 is 16 MiB, half of this partition. The erase gives up at the first
    // failure, so no line follows for the second half.
    EXPECT_EQ(err.finish(), "blk: cache: erase error 25 at 0000000000000000 size 01000000\n"
                            "devutils_erase_partition: error in erase\n"
                            " mke2fs -m 0 -j -L cache /dev/block/mmcblk0p7 32384\n");
    // Progress is reported for position 0 and no further, which matches an erase that stopped at
    // its first piece.
    EXPECT_EQ(positions, std::vector<int64_t>{0});
    // 32 MiB is 32768 blocks, less 384.
    EXPECT_EQ(arguments().back(), "32384");
}

}  // namespace
