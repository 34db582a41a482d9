// SPDX-License-Identifier: Apache-2.0
#include "transfer/source_window.h"

#include <algorithm>

namespace varnel::tool {

// Cuts one forward-only image into consecutive stretches. move_on() sets where a stretch begins
// and how long it is, next() hands out extents clipped to it, and read_data() gives the bytes of
// the extent handed out last. They share the carried extent, which fetch() refills only once it is
// used up, so a new stretch begins with what the last one left over.
void SourceWindow::move_on(std::optional<uint64_t> length)
{
    start_ += handed_;
    handed_ = 0;
    length_ = length;
    data_left_ = 0;
}

bool SourceWindow::fetch()
{
    if (carrying_)
        return true;
    if (ended_)
        return false;
    if (!image_.next(&carried_)) {
        ended_ = true;
        return false;
    }
    carrying_ = true;
    return true;
}

bool SourceWindow::image_ended() { return !fetch(); }

std::optional<uint64_t> SourceWindow::size() const
{
    const std::optional<uint64_t> whole = image_.size();
    if (!whole)
        return std::nullopt;
    const uint64_t rest = *whole > start_ ? *whole - start_ : 0;
    return length_ ? std::min(rest, *length_) : rest;
}

bool SourceWindow::next(Extent *extent)
{
    if ((length_ && handed_ >= *length_) || !fetch())
        return false;
    // In a stretch of 100 bytes with 80 handed out, a carried extent of 50 goes out as 20 bytes at
    // offset 80, and 30 stay carried.
    const uint64_t length =
        length_ ? std::min(carried_.length, *length_ - handed_) : carried_.length;
    *extent = {carried_.kind, handed_, length};
    carried_.offset += length;
    carried_.length -= length;
    carrying_ = carried_.length > 0;
    handed_ += length;
    data_left_ = carried_.kind == Extent::Kind::kData ? length : 0;
    return true;
}

size_t SourceWindow::read_data(void *buffer, size_t length)
{
    const size_t asked = static_cast<size_t>(std::min<uint64_t>(length, data_left_));
    if (asked == 0)
        return 0;
    const size_t got = image_.read_data(buffer, asked);
    if (got == 0) {
        // A stream's last extent said more than it held: the image ends
        // here, and what was carried of it is no more.
        data_left_ = 0;
        carrying_ = false;
        return 0;
    }
    data_left_ -= got;
    return got;
}

void SourceWindow::finish()
{
    if (!ended_ || finished_)
        return;
    finished_ = true;
    image_.finish();
}

}  // namespace varnel::tool
