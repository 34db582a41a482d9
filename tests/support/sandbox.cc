// SPDX-License-Identifier: Apache-2.0
#include "sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/listing.h"

#ifndef VT_BUILD_DIR
#error "VT_BUILD_DIR must name the build tree"
#endif
#ifndef VT_SOURCE_DIR
#error "VT_SOURCE_DIR must name the source tree"
#endif

namespace vt {

Sandbox::~Sandbox()
{
    // Closing a loop device writes back what it still holds in its cache,
    // which the fault disk's server must be there to take.
    loops_.clear();
    faults_.clear();
}

std::string Sandbox::enter()
{
    // The build and source trees stay reachable: tests run programs built
    // beside them.
    std::string why = root_.enter({VT_BUILD_DIR, VT_SOURCE_DIR});
    // A listing set before entering was only stored, and reaches /proc/partitions here.
    if (why.empty())
        write_listing();
    return why;
}

std::string Sandbox::loop_unavailable() const
{
    if (!root_.real_root())
        return "loop devices need root (running as uid " +
               std::to_string(varnel::host::machine_identity().uid) + ")";
    if (access("/dev/loop-control", R_OK | W_OK) != 0)
        return "this machine has no /dev/loop-control";
    return "";
}

void Sandbox::set_listing(std::string_view text)
{
    // Replaces lines added earlier too. Lines added later are appended to this text, and get a
    // heading only if it is empty.
    listing_ = std::string(text);
    write_listing();
}

void Sandbox::add_listing_line(const std::string &kernel_name, const std::string &name,
                               uint64_t blocks)
{
    if (listing_.empty())
        listing_ = varnel::host::kListingHeading;
    // The device numbers exist in the listing only: major 179, and a minor that counts up from 1
    // with each added line, whatever numbers the node itself has.
    listing_ += varnel::host::listing_line(179, next_minor_++, blocks, kernel_name, name);
    write_listing();
}

void Sandbox::write_listing()
{
    // Before enter() there is no root to write into, so the text just waits in `listing_`.
    if (root_.entered()) {
        std::string why = root_.set_listing(listing_);
        EXPECT_EQ(why, "");
    }
}

// A failed ASSERT returns from this function only; the calling test runs on unless it checks for
// the failure.
void Sandbox::make_listing_unopenable() { ASSERT_EQ(root_.make_listing_unopenable(), ""); }

std::string Sandbox::add_file_partition(const std::string &kernel_name, const std::string &name,
                                        uint64_t size)
{
    std::string path = "/dev/block/" + kernel_name;
    // Truncating to nothing and then extending gives a file that reads as zeros and takes up
    // almost no space. The checks are EXPECTs because ASSERT cannot be used in a function that
    // returns a value.
    UniqueFd fd(open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
    EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0) << std::strerror(errno);
    // The listing counts blocks of 1024 bytes, rounded down: 1 MiB is listed as 1024, and 1536
    // bytes as 1.
    add_listing_line(kernel_name, name, size / 1024);
    return path;
}

const LoopDevice &Sandbox::add_loop_partition(const std::string &name, uint64_t size,
                                              LoopOptions options)
{
    std::string backing = "/images/" + name + ".img";
    {
        // The inner scope ends this descriptor's life before the loop device is attached to the
        // file.
        UniqueFd fd(open(backing.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644));
        EXPECT_TRUE(fd) << backing << ": " << std::strerror(errno);
        EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0) << std::strerror(errno);
    }
    return add_loop_partition_over(name, backing, options);
}

const LoopDevice &Sandbox::add_loop_partition_over(const std::string &name,
                                                   const std::string &backing, LoopOptions options)
{
    auto loop = std::make_unique<LoopDevice>();
    std::string why = loop->attach(backing, "/dev/block", options);
    if (!why.empty()) {
        ADD_FAILURE() << "cannot attach a loop device: " << why;
        // The function returns a reference and has no device to refer to, so a failure ends the
        // whole process and not just the test.
        std::abort();
    }
    struct stat st;
    // The size comes from the backing file, so this works alike for an image made here and for a
    // fault disk's file.
    stat(backing.c_str(), &st);
    add_listing_line(loop->kernel_name(), name, static_cast<uint64_t>(st.st_size) / 1024);
    // The vector holds pointers, so references handed out earlier stay valid when it grows.
    loops_.push_back(std::move(loop));
    return *loops_.back();
}

FaultDisk &Sandbox::add_fault_disk(const std::string &name, uint64_t size)
{
    auto disk = std::make_unique<FaultDisk>();
    std::string dir = "/fuse/" + name;
    std::string why;
    // An existing directory is an error, so a disk name can be used once per sandbox. The disk is
    // started only if the directory was made.
    if (mkdir(dir.c_str(), 0755) != 0)
        why = "mkdir " + dir + ": " + std::strerror(errno);
    if (why.empty())
        why = disk->start(dir, size);
    if (!why.empty()) {
        ADD_FAILURE() << "cannot start a fault disk: " << why;
        std::abort();
    }
    faults_.push_back(std::move(disk));
    return *faults_.back();
}

FaultDisk &Sandbox::add_fault_partition(const std::string &name, uint64_t size)
{
    // The disk is stored in `faults_` before the loop device over it exists, which gives the
    // teardown order the destructor relies on.
    FaultDisk &disk = add_fault_disk(name, size);
    // The loop driver's own direct I/O hands the disk whole device requests
    // at once, where its buffered path would send them a page at a time.
    add_loop_partition_over(name, disk.path(), {.read_only = false, .direct_io = true});
    return disk;
}

FaultDisk &Sandbox::add_fault_file_partition(const std::string &kernel_name,
                                             const std::string &name, uint64_t size)
{
    FaultDisk &disk = add_fault_disk(name, size);
    std::string node = "/dev/block/" + kernel_name;
    // The link fails if the node name is taken, for example by an earlier file partition with the
    // same kernel name.
    if (symlink(disk.path().c_str(), node.c_str()) != 0) {
        ADD_FAILURE() << "symlink " << node << ": " << std::strerror(errno);
        std::abort();
    }
    add_listing_line(kernel_name, name, size / 1024);
    return disk;
}

void write_file(const std::string &path, std::string_view bytes, unsigned mode)
{
    UniqueFd fd(open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode));
    ASSERT_TRUE(fd) << path << ": " << std::strerror(errno);
    // One write must take all the bytes; a short write fails the test and is not continued.
    ASSERT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()))
        << path << ": " << std::strerror(errno);
    // The mode given to open is cut by the umask and ignored for a file that already exists. With
    // a umask of 022, 0666 would become 0644; this sets it exactly.
    ASSERT_EQ(fchmod(fd.get(), mode), 0);
}

std::string read_file(const std::string &path)
{
    std::string out;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
    if (!fd)
        return out;
    char chunk[65536];
    ssize_t n;
    // A read error ends the loop as the end of the file does, so the result may then be partial.
    while ((n = read(fd.get(), chunk, sizeof(chunk))) > 0)
        out.append(chunk, static_cast<size_t>(n));
    return out;
}

std::string read_range(const std::string &path, uint64_t offset, size_t length)
{
    std::string out(length, '\0');
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
    size_t done = 0;
    // Goes on after short reads until the range is full or the file ends. Asking for 4096 bytes
    // starting 1000 before the end returns 1000, and a file that did not open returns none.
    while (fd && done < length) {
        ssize_t n =
            pread(fd.get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

void write_range(const std::string &path, uint64_t offset, std::string_view bytes)
{
    // Neither creates nor truncates: the file must exist, and bytes outside the range stay.
    // Writing past the end of a regular file extends it, leaving a hole between.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << path << ": " << std::strerror(errno);
    ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
}

}  // namespace vt
