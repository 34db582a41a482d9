// SPDX-License-Identifier: Apache-2.0
#include "devices/image_mode.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "devices/mke2fs_paths.h"
#include "failure.h"
#include "host/listing.h"

namespace varnel::tool {
namespace {

// The listing gives a size in 1 KiB blocks, in at most ten digits.
constexpr uint64_t kMostBlocks = 9999999999ull;
// Majors for the listing: the library reads them but does not use them.
constexpr int kFileMajor = 179;
constexpr int kLoopMajor = 7;

// e2fsprogs' mke2fs, where a merged /usr or an older layout keeps it; the
// root shares the machine's /usr, so the program must lie there.
std::string find_mke2fs()
{
    for (const char *path : {"/usr/sbin/mke2fs", "/sbin/mke2fs"}) {
        char *real = realpath(path, nullptr);
        std::string found = real ? real : "";
        std::free(real);
        if (found.starts_with("/usr/") && access(found.c_str(), X_OK) == 0)
            return found;
    }
    throw Failure("formatting needs e2fsprogs' mke2fs in /usr, and there is none at "
                  "/usr/sbin/mke2fs or /sbin/mke2fs");
}

// At every path the library tries, so that the first it tries is there.
void place_mke2fs(const std::string &mke2fs)
{
    for (const std::string &path : mke2fs_paths_tried()) {
        if (symlink(mke2fs.c_str(), path.c_str()) != 0)
            throw Failure(with_errno("cannot put " + mke2fs + " at " + path));
    }
}

}  // namespace

ImageMode::ImageMode(const std::vector<Image> &given)
{
    for (const Image &image : given)
        images_.push_back({image, UniqueFd(), 0});
}

ImageMode::~ImageMode() = default;

const ImageMode::OpenImage &ImageMode::image(const std::string &name) const
{
    for (const OpenImage &image : images_) {
        if (image.given.name == name)
            return image;
    }
    std::string names;
    for (const OpenImage &image : images_)
        names += (names.empty() ? "" : ", ") + image.given.name;
    throw Failure("no image named " + name + " (the images are " + names + ")");
}

void ImageMode::open(const std::string &target, bool write, bool lock)
{
    if (!active())
        return;
    if (!target.empty())
        image(target);
    target_ = target;
    for (OpenImage &image : images_) {
        const std::string &path = image.given.path;
        bool writes = write && image.given.name == target;
        // Not blocking: a FIFO given as an image must fail, not wait.
        image.fd.reset(::open(path.c_str(), (writes ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC));
        if (!image.fd)
            throw Failure(with_errno("cannot open image " + path));
        struct stat st;
        if (fstat(image.fd.get(), &st) != 0)
            throw Failure(with_errno("cannot read image " + path));
        if (!S_ISREG(st.st_mode))
            throw Failure("image " + path + " is not a regular file");
        image.size = static_cast<uint64_t>(st.st_size);
        if (image.size == 0)
            throw Failure("image " + path + " is empty");
        if (image.size % 1024 != 0)
            throw Failure("image " + path + " is " + std::to_string(image.size) +
                          " bytes, not a whole number of 1 KiB blocks");
        if (image.size / 1024 > kMostBlocks)
            throw Failure("image " + path + " is larger than the partition listing can tell");
        // Not waiting: a second run must be refused, not write once the
        // first has gone.
        if (lock && image.given.name == target && flock(image.fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                throw Failure("image " + path +
                              " is in use: another program (a varnel still using it?) holds it "
                              "locked");
            throw Failure(with_errno("cannot lock image " + path));
        }
    }
}

uint64_t ImageMode::size(const std::string &name) const { return image(name).size; }

void ImageMode::enter(const Needs &needs)
{
    if (!active())
        return;
    // Loop devices take root on the machine itself: the root of a user
    // namespace can neither open their nodes nor configure them.
    if (!needs.loop_for.empty() && !host::machine_identity().root) {
        throw Failure(needs.loop_for + " needs image " + image(target_).given.path +
                      " on a loop device, and attaching one needs root");
    }
    if (needs.mke2fs)
        mke2fs_ = find_mke2fs();

    // A folder given as shared is one the root is never mounted over.
    std::vector<std::string> shared;
    if (!needs.keep_uncovered.empty())
        shared.push_back(needs.keep_uncovered);
    std::string why = root_.enter(shared);
    if (!why.empty())
        throw Failure("cannot make a private root for the images: " + why);

    std::string listing(host::kListingHeading);
    for (size_t i = 0; i < images_.size(); i++) {
        const OpenImage &image = images_[i];
        uint64_t blocks = image.size / 1024;
        if (!needs.loop_for.empty() && image.given.name == target_) {
            loop_ = std::make_unique<host::LoopDevice>();
            why = loop_->attach(image.fd.get(), "/dev/block", {.read_only = needs.read_only_loop});
            if (!why.empty())
                throw Failure("cannot put image " + image.given.path + " on a loop device: " + why);
            listing += host::listing_line(kLoopMajor, loop_->number(), blocks, loop_->kernel_name(),
                                          image.given.name);
        } else {
            // A link to the descriptor opened before entering: the
            // image's own path may not be seen from the root, and a mount of
            // a file from the machine's namespace is refused in this one.
            std::string kernel_name = "image" + std::to_string(i);
            std::string node = "/dev/block/" + kernel_name;
            if (symlink(("/proc/self/fd/" + std::to_string(image.fd.get())).c_str(),
                        node.c_str()) != 0)
                throw Failure(with_errno("cannot put image " + image.given.path + " at " + node));
            listing += host::listing_line(kFileMajor, static_cast<int>(i), blocks, kernel_name,
                                          image.given.name);
        }
    }
    why = root_.set_listing(listing);
    if (!why.empty())
        throw Failure("cannot make a private root for the images: " + why);
    if (!mke2fs_.empty())
        place_mke2fs(mke2fs_);
}

void ImageMode::leave(const std::string &mount_point)
{
    std::string why = root_.leave({mount_point});
    if (!why.empty())
        throw Failure("cannot go back to the machine's files: " + why);
}

}  // namespace varnel::tool
