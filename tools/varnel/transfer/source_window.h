// SPDX-License-Identifier: Apache-2.0
// An image seen one stretch at a time, as a partition of several pieces
// takes it: each stretch is a Source of its own, from its byte 0, and the
// next goes on in the same stream where the last ended, an extent that
// reaches past a stretch's end cut there and its rest carried over. The
// image is read once, in order, whatever kind it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "images/source.h"

namespace varnel::tool {

class SourceWindow : public Source {
public:
    explicit SourceWindow(Source &image) : image_(image) {}

    // The next stretch, `length` bytes from where the last ended (the
    // first at the image's byte 0), or the rest of the image with nullopt:
    // an image that goes on past the last piece is the cutter's to find.
    // The last stretch must be used up, or the image have ended.
    void move_on(std::optional<uint64_t> length);
    // Whether the image ends before the stretch's first byte: it may read
    // the stretch's first extent ahead.
    bool image_ended();
    // Where the stretch begins in the image.
    uint64_t start() const { return start_; }

    std::string description() const override { return image_.description(); }
    // What of the image lies in the stretch, where its size is known.
    std::optional<uint64_t> size() const override;
    // false at the stretch's end, or the image's.
    bool next(Extent *extent) override;
    size_t read_data(void *buffer, size_t length) override;
    // The image's checks, once it has ended: nothing at a stretch's end.
    void finish() override;
    uint64_t input_read() const override { return image_.input_read(); }
    std::optional<uint64_t> input_size() const override { return image_.input_size(); }

private:
    bool fetch();

    Source &image_;
    uint64_t start_ = 0;
    std::optional<uint64_t> length_;
    // Bytes of the stretch handed out in extents.
    uint64_t handed_ = 0;
    // What is left of the image's current extent, in the image's offsets.
    Extent carried_{};
    bool carrying_ = false;
    // Bytes of the stretch's current data extent not yet read.
    uint64_t data_left_ = 0;
    bool ended_ = false;
    bool finished_ = false;
};

}  // namespace varnel::tool
