// SPDX-License-Identifier: Apache-2.0
// A raw image read through its block map: the map's ranges as data, each
// checked against the map's digest as it is read, and the blocks the map
// leaves out as DONT_CARE, stepped over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "images/bmap.h"
#include "images/digest.h"
#include "images/source.h"

namespace varnel::tool {

class BmapSource : public Source {
public:
    // `image` is the raw image `map` describes; `image_name` and `map_name`
    // are for the messages. An image whose size is known and is not the
    // map's ImageSize is refused here, before anything is read. Throws
    // Failure.
    BmapSource(std::unique_ptr<Source> image, BlockMap map, std::string image_name,
               std::string map_name);

    std::string description() const override;
    std::optional<uint64_t> size() const override { return map_.image_size; }
    // A range is one kData extent, whatever the image holds there; the
    // image's bytes between ranges are passed over (read, where they are
    // its data, and dropped). Throws Failure where the image ends before
    // the map's ImageSize, or goes on past it.
    bool next(Extent *extent) override;
    // The range's bytes, in its digest as they go. The call that would
    // hand over its last bytes checks the digest first, and throws Failure
    // naming the range where it does not match: the block that holds them
    // is never completed.
    size_t read_data(void *buffer, size_t length) override;
    void finish() override { image_->finish(); }
    uint64_t input_read() const override { return image_->input_read(); }
    std::optional<uint64_t> input_size() const override { return image_->input_size(); }

    const BlockMap &map() const { return map_; }

private:
    // The image's extent at the bytes read so far, fetched when the last
    // is used up; false once the image has ended.
    bool image_extent();
    // Up to `length` of the image's next bytes into `into`, its holes as
    // zeros; fewer only where it ends.
    size_t image_read(uint8_t *into, size_t length);
    void image_skip(uint64_t length);
    void check_range();
    // That the image ends where the map says it does.
    void check_end();
    [[noreturn]] void size_differs(bool known) const;

    std::unique_ptr<Source> image_;
    BlockMap map_;
    std::string image_name_;
    std::string map_name_;
    Digest digest_;
    // What the image's data between ranges is read into, made once.
    std::unique_ptr<uint8_t[]> scratch_;

    uint64_t at_ = 0;   // bytes of the image given as extents
    size_t range_ = 0;  // the range given, or to come
    uint64_t data_left_ = 0;
    bool hashing_ = false;
    bool ended_ = false;

    Extent extent_{};           // the image's own
    uint64_t extent_left_ = 0;  // of extent_, not yet taken
    uint64_t image_at_ = 0;     // bytes of the image taken
    bool image_ended_ = false;
};

}  // namespace varnel::tool
