// SPDX-License-Identifier: Apache-2.0
// A raw image read from a stream: data to the stream's end, whose length
// nothing tells before it comes but a compressed file's own index or
// frame headers.
#pragma once

#include <memory>

#include "images/image_input.h"
#include "images/source.h"

namespace varnel::tool {

class RawStreamSource : public Source {
public:
    // How much each kData extent says it holds; the last holds less.
    static constexpr uint64_t kExtentLength = 1024 * 1024;

    explicit RawStreamSource(std::unique_ptr<ImageInput> input) : input_(std::move(input)) {}

    std::string description() const override { return "raw image"; }
    std::optional<uint64_t> size() const override { return input_->stated_size(); }
    bool next(Extent *extent) override;
    size_t read_data(void *buffer, size_t length) override;
    void finish() override {}
    uint64_t input_read() const override { return input_->consumed(); }
    std::optional<uint64_t> input_size() const override { return input_->size(); }

private:
    std::unique_ptr<ImageInput> input_;
    uint64_t at_ = 0;
    uint64_t data_left_ = 0;
    bool ended_ = false;
};

}  // namespace varnel::tool
