// SPDX-License-Identifier: Apache-2.0
#include "images/bmap_source.h"

#include <algorithm>
#include <cstring>

#include "failure.h"

namespace varnel::tool {
namespace {

// A mapless gap longer than these 262144 bytes is read in several turns, and the same buffer
// serves to drain a range the caller left unread.
constexpr size_t kScratch = 256 << 10;

}  // namespace

// `map` has been moved from by the time `digest_` is made, so its kind is taken from `map_`, which
// has to stay declared before `digest_`.
BmapSource::BmapSource(std::unique_ptr<Source> image, BlockMap map, std::string image_name,
                       std::string map_name)
    : image_(std::move(image)), map_(std::move(map)), image_name_(std::move(image_name)),
      map_name_(std::move(map_name)), digest_(map_.checksum)
{
    std::optional<uint64_t> size = image_->size();
    // An image that cannot tell its size gets through here; its length is then checked as it is
    // read, by image_skip(), read_data() and check_end().
    if (size && *size != map_.image_size)
        size_differs(true);
}

std::string BmapSource::description() const { return image_->description() + " with a block map"; }

void BmapSource::size_differs(bool known) const
{
    std::string text = image_name_;
    // `known` may be true only where the image has a size to give, as it is dereferenced here
    // without a test.
    if (known) {
        text += " holds " + std::to_string(*image_->size()) + " bytes, where its block map " +
                map_name_ + " gives an image of " + std::to_string(map_.image_size) +
                " (ImageSize): the map is another image's";
    } else if (image_at_ < map_.image_size) {
        text += " ends after " + std::to_string(image_at_) + " bytes, before the " +
                std::to_string(map_.image_size) + " its block map " + map_name_ +
                " gives (ImageSize)";
    } else {
        text += " goes on past the " + std::to_string(map_.image_size) + " bytes its block map " +
                map_name_ + " gives (ImageSize)";
    }
    throw Failure(text);
}

bool BmapSource::image_extent()
{
    // Loops rather than tests once, as the image may give extents of length 0.
    while (extent_left_ == 0) {
        if (image_ended_)
            return false;
        if (!image_->next(&extent_)) {
            image_ended_ = true;
            return false;
        }
        extent_left_ = extent_.length;
    }
    return true;
}

size_t BmapSource::image_read(uint8_t *into, size_t length)
{
    size_t done = 0;
    while (done < length && image_extent()) {
        // The cast loses nothing, since the smaller of the two is at most `length`. A read crosses
        // extents: 10 bytes asked for with 4 left of a hole come out as 4 zeros, then 6 bytes of
        // what follows.
        size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, extent_left_));
        if (extent_.kind == Extent::Kind::kData) {
            n = image_->read_data(into + done, n);
            // A stream's last extent says more than it holds.
            if (n == 0) {
                extent_left_ = 0;
                continue;
            }
        } else {
            // A hole inside a mapped range goes into the digest as zeros, so it has to be written
            // out here.
            std::memset(into + done, 0, n);
        }
        extent_left_ -= n;
        image_at_ += n;
        done += n;
    }
    return done;
}

void BmapSource::image_skip(uint64_t length)
{
    // Holes are passed by arithmetic alone, data by reading: 600 KiB of data takes reads of 256,
    // 256 and 88 KiB.
    while (length > 0) {
        if (!image_extent())
            size_differs(false);
        if (extent_.kind == Extent::Kind::kData) {
            // Source hands data out only to be read.
            if (!scratch_)
                scratch_ = std::make_unique<uint8_t[]>(kScratch);
            size_t want = static_cast<size_t>(std::min<uint64_t>(length, kScratch));
            size_t n = image_read(scratch_.get(), want);
            if (n == 0)
                size_differs(false);
            length -= n;
            // image_read() has already moved `extent_left_` and `image_at_`; going on to the lines
            // below would count these bytes twice.
            continue;
        }
        uint64_t n = std::min(length, extent_left_);
        extent_left_ -= n;
        image_at_ += n;
        length -= n;
    }
}

void BmapSource::check_end()
{
    while (image_extent()) {
        uint8_t probe;
        // A hole still left means the image goes on, as image_extent() never stops at an empty
        // one. A data extent proves it only by giving a byte.
        if (extent_.kind != Extent::Kind::kData || image_->read_data(&probe, 1) != 0) {
            image_at_++;
            size_differs(false);
        }
        extent_left_ = 0;
    }
}

bool BmapSource::next(Extent *extent)
{
    // What the caller left of a range is read all the same: its digest is
    // checked whatever is done with its bytes.
    while (data_left_ > 0) {
        if (!scratch_)
            scratch_ = std::make_unique<uint8_t[]>(kScratch);
        // Each turn takes at least a byte or throws, so the loop ends; the last one also checks
        // the digest and moves `range_` on.
        read_data(scratch_.get(), kScratch);
    }
    if (at_ >= map_.image_size) {
        if (!ended_)
            check_end();
        ended_ = true;
        return false;
    }
    const bool mapped = range_ < map_.ranges.size();
    // After the last range the image's end stands in for the next beginning, so trailing unmapped
    // blocks come out as one extent.
    const uint64_t begins = mapped ? map_.offset(map_.ranges[range_]) : map_.image_size;
    if (at_ < begins) {
        const uint64_t length = begins - at_;
        // Leaves the image standing where the next range begins. With `at_` at 8192 and a range
        // from 16384, 8192 bytes are passed and given as DONT_CARE.
        image_skip(length);
        *extent = {Extent::Kind::kDontCare, at_, length};
        at_ += length;
        return true;
    }
    // `range_` is in bounds: with no range left, `begins` would be the image's size and the branch
    // above would have returned.
    const BmapRange &range = map_.ranges[range_];
    const uint64_t length = map_.end(range) - at_;
    *extent = {Extent::Kind::kData, at_, length};
    // Counts the whole range as given before any of it is read; `image_at_` catches up in
    // read_data().
    at_ += length;
    data_left_ = length;
    hashing_ = range.digest.has_value();
    if (hashing_)
        digest_.restart();
    return true;
}

size_t BmapSource::read_data(void *buffer, size_t length)
{
    // A call stops at the range's end, so one digest never takes in bytes of two ranges.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, data_left_));
    if (want == 0)
        return 0;
    auto *bytes = static_cast<uint8_t *>(buffer);
    const size_t got = image_read(bytes, want);
    if (got < want)
        size_differs(false);
    if (hashing_)
        digest_.update(bytes, got);
    data_left_ -= got;
    if (data_left_ == 0) {
        // Has to come before `range_` moves, since the check looks up the range by it.
        check_range();
        range_++;
    }
    return got;
}

void BmapSource::check_range()
{
    if (!hashing_)
        return;
    const BmapRange &range = map_.ranges[range_];
    const DigestValue found = digest_.finish();
    if (found == *range.digest)
        return;
    std::string text = image_name_;
    text += ": range ";
    text += range_text(range);
    text += " of " + map_name_ + " (bytes " + std::to_string(map_.offset(range)) + " to " +
            std::to_string(map_.end(range)) + ") has the " +
            std::string(digest_display_name(map_.checksum)) + " " + found.hex() +
            ", where the map gives " + range.digest->hex();
    throw Failure(text);
}

}  // namespace varnel::tool
