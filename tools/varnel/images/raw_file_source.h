// SPDX-License-Identifier: Apache-2.0
// A raw image in a regular file: its data and its holes as the file system
// reports them, the holes as zeros.
#pragma once

#include <memory>

#include "images/fd_input.h"
#include "images/source.h"

namespace varnel::tool {

class RawFileSource : public Source {
public:
    explicit RawFileSource(std::unique_ptr<FdInput> input);

    std::string description() const override { return "raw image"; }
    std::optional<uint64_t> size() const override { return size_; }
    bool next(Extent *extent) override;
    size_t read_data(void *buffer, size_t length) override;
    void finish() override {}
    uint64_t input_read() const override { return read_; }
    std::optional<uint64_t> input_size() const override { return size_; }

private:
    // The end of the data (a hole's start) or of the hole (the data's start)
    // from `from` on, as lseek(2) finds it: the file's end where there is no
    // more of it, or where the file system tells nothing of holes.
    uint64_t find(int whence, uint64_t from);

    std::unique_ptr<FdInput> input_;
    uint64_t size_;
    uint64_t at_ = 0;
    uint64_t data_left_ = 0;
    uint64_t read_ = 0;
    bool holes_known_ = true;
};

}  // namespace varnel::tool
