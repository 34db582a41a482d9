// SPDX-License-Identifier: Apache-2.0
// Where the metadata reader finds a super partition's bytes: memory (an
// image read whole, the fuzzer's input) or a descriptor, at the partition's
// offset on it (a block device, or a disk image holding super). The
// partition's size bounds every read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace varnel::tool::logical {

class SuperBytes {
public:
    virtual ~SuperBytes() = default;

    // What messages call it: "super", an image's path.
    virtual const std::string &name() const = 0;
    virtual uint64_t size() const = 0;
    // Bytes [offset, offset + length) into `buffer`; the range lies inside
    // size(). Throws Failure where they cannot be read (an I/O error, a
    // device shorter than it said).
    virtual void read(uint64_t offset, void *buffer, size_t length) const = 0;
    // Up to `length` bytes from `offset`, fewer only at the end.
    std::string read_up_to(uint64_t offset, size_t length) const;
};

class MemoryBytes : public SuperBytes {
public:
    // `bytes` must outlive it.
    MemoryBytes(std::string_view bytes, std::string name) : bytes_(bytes), name_(std::move(name)) {}
    const std::string &name() const override { return name_; }
    uint64_t size() const override { return bytes_.size(); }
    void read(uint64_t offset, void *buffer, size_t length) const override;

private:
    std::string_view bytes_;
    std::string name_;
};

class DescriptorBytes : public SuperBytes {
public:
    // Bytes [offset, offset + size) of what `fd` reads (not owned; it must
    // outlive this).
    DescriptorBytes(int fd, uint64_t offset, uint64_t size, std::string name)
        : fd_(fd), offset_(offset), size_(size), name_(std::move(name))
    {
    }
    const std::string &name() const override { return name_; }
    uint64_t size() const override { return size_; }
    void read(uint64_t offset, void *buffer, size_t length) const override;

    int fd() const { return fd_; }
    // Where the partition begins on the descriptor.
    uint64_t offset() const { return offset_; }

private:
    int fd_;
    uint64_t offset_;
    uint64_t size_;
    std::string name_;
};

}  // namespace varnel::tool::logical
