// SPDX-License-Identifier: Apache-2.0
// A progress bar for erasing, fed by the library's progress callback.
#pragma once

#include <cstdint>
#include <string>

namespace varnel::tool {

// Drawn on standard error, redrawn in place, only when standard error is a
// terminal: the bar is for a person watching, and standard output stays
// the command's.
class ProgressBar {
public:
    // `total`: the bytes the erase covers, from the partition's start.
    ProgressBar(std::string label, uint64_t total);
    ~ProgressBar() { finish(); }
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    // A blk_progress_fn; `cookie` is the bar.
    static void report(int64_t position, void *cookie);
    // Ends the bar's line, if one was drawn.
    void finish();
    // The last position reported; -1 before any.
    int64_t reached() const { return reached_; }

private:
    void draw();

    std::string label_;
    uint64_t total_;
    bool shown_;
    int64_t reached_ = -1;
    size_t drawn_width_ = 0;
    bool open_ = false;
};

}  // namespace varnel::tool
