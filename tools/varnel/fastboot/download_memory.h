// SPDX-License-Identifier: Apache-2.0
// What a client downloads, held in memory that is no file's (a memfd): no
// page cache of a file on the machine is filled or left behind. Its pages
// are kept from one download to the next, never more than the limit, and
// go when the server ends. Nothing maps them: the bytes go in and out
// through the memory's descriptor, here and in the children.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace varnel::tool::fastboot {

// The limit when none is given: a quarter of the memory the kernel says is
// available, in whole MiB, at most 512 MiB, at least 1 MiB. Throws Failure
// when /proc/meminfo cannot be read.
uint32_t default_download_limit();

class DownloadMemory {
public:
    // Throws Failure.
    explicit DownloadMemory(uint32_t limit);
    DownloadMemory(const DownloadMemory &) = delete;
    DownloadMemory &operator=(const DownloadMemory &) = delete;

    uint32_t limit() const { return limit_; }
    // The memory's descriptor, for what runs in a child process: its bytes
    // are read and written through it there.
    int fd() const { return fd_.get(); }

    // Room for `size` bytes, in place of what was held, which is let go
    // first; false with `refusal` set (and said on standard error) where
    // the memory cannot be had.
    bool room(uint32_t size, std::string *refusal);
    // `length` bytes of what fills the room, from its byte `offset`. False
    // with `failure` set (and said on standard error) where they cannot be
    // held, or lie past the room: the room is then let go, its pages too.
    bool write(uint64_t offset, const void *bytes, size_t length, std::string *failure);
    // The room is filled (`whole`) and held; or not, and nothing is.
    void filled(bool whole);
    // What a child process wrote through fd(): its size is what is held.
    void written_through_fd();
    // Nothing held; the pages are kept for the next download.
    void clear()
    {
        held_.reset();
        staged_ = false;
    }
    // Nothing held, and the pages given back.
    void release();
    // The bytes held, as the memory's size: nullopt when nothing is.
    std::optional<uint64_t> held() const { return held_; }
    // Whether what is held is a partition staged (written through fd())
    // rather than a client's download.
    bool staged() const { return held_ && staged_; }

private:
    uint32_t limit_;
    UniqueFd fd_;
    uint32_t room_ = 0;
    std::optional<uint64_t> held_;
    bool staged_ = false;
};

}  // namespace varnel::tool::fastboot
