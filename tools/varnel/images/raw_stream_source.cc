// SPDX-License-Identifier: Apache-2.0
#include "images/raw_stream_source.h"

#include <algorithm>

namespace varnel::tool {

bool RawStreamSource::next(Extent *extent)
{
    if (data_left_ != 0) {
        uint64_t passed = input_->skip(data_left_);
        at_ += passed;
        ended_ = passed < data_left_;
        data_left_ = 0;
    }
    if (ended_)
        return false;
    // One byte looked ahead tells whether another extent begins: an extent
    // holds at least that byte.
    unsigned char first;
    if (input_->peek(&first, 1) == 0) {
        ended_ = true;
        return false;
    }
    *extent = {Extent::Kind::kData, at_, kExtentLength};
    data_left_ = kExtentLength;
    return true;
}

size_t RawStreamSource::read_data(void *buffer, size_t length)
{
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, data_left_));
    size_t got = input_->read(buffer, want);
    at_ += got;
    data_left_ -= got;
    if (got < want) {
        data_left_ = 0;
        ended_ = true;
    }
    return got;
}

}  // namespace varnel::tool
