// SPDX-License-Identifier: Apache-2.0
// Memory from the C allocator with exactly one owner.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "base/errno_guard.h"

namespace varnel {

// Move-only owner of a block from the C allocator; freed with free(),
// keeping errno.
class CBuffer {
public:
    CBuffer() = default;
    CBuffer(CBuffer &&other) noexcept : data_(other.release()) {}
    CBuffer &operator=(CBuffer &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    CBuffer(const CBuffer &) = delete;
    CBuffer &operator=(const CBuffer &) = delete;
    ~CBuffer() { reset(); }

    // An empty buffer, with errno set, when the allocator fails.
    static CBuffer zeroed(size_t size) { return CBuffer(std::calloc(1, size ? size : 1)); }

    template <typename T = unsigned char> T *get() const { return static_cast<T *>(data_); }
    explicit operator bool() const { return data_ != nullptr; }

    // Hands the memory to the caller, who then owns it.
    template <typename T = void> T *release()
    {
        void *p = data_;
        data_ = nullptr;
        return static_cast<T *>(p);
    }

    void reset(void *p = nullptr)
    {
        if (data_) {
            ErrnoGuard keep;
            std::free(data_);
        }
        data_ = p;
    }

private:
    explicit CBuffer(void *p) : data_(p) {}
    void *data_ = nullptr;
};

}  // namespace varnel
