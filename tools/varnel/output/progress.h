// SPDX-License-Identifier: Apache-2.0
// Progress on standard error: a bar for a person watching a terminal, or
// JSON lines for a program that drives the tool. Standard output stays the
// command's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace varnel::tool {

// One line on standard error, redrawn in place.
class StatusLine {
public:
    StatusLine() = default;
    StatusLine(const StatusLine &) = delete;
    StatusLine &operator=(const StatusLine &) = delete;
    ~StatusLine() { end(); }

    void show(std::string line);
    // Ends the line, if one was drawn.
    void end();

private:
    size_t drawn_width_ = 0;
    bool open_ = false;
};

// A progress bar for erasing, fed by the library's progress callback, drawn
// only when standard error is a terminal.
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
    StatusLine line_;
};

enum class ProgressStyle {
    kNone,  // standard error is no terminal, and no JSON was asked for
    kBar,
    kJson,  // --progress=json: one object a line
};
// kJson when asked for, else a bar when standard error is a terminal.
ProgressStyle progress_style(bool json);

// The progress of one phase of a transfer (writing, checking, reading,
// verifying): bytes done of a total where one is known, the rate, and the
// time left. Updates may come as often as blocks do: they are shown at most
// a few times a second, the first and the last always.
class TransferProgress {
public:
    // `phase` names it in JSON ("write"); `label` on the bar ("writing
    // system").
    TransferProgress(ProgressStyle style, std::string phase, std::string label,
                     std::optional<uint64_t> total);
    ~TransferProgress() { end(); }
    TransferProgress(const TransferProgress &) = delete;
    TransferProgress &operator=(const TransferProgress &) = delete;

    void update(uint64_t done);
    // A blk_progress_fn; `cookie` is the progress.
    static void report(int64_t position, void *cookie);
    // Shows where the phase ended, once.
    void end();

private:
    void show();

    using Clock = std::chrono::steady_clock;
    ProgressStyle style_;
    std::string phase_;
    std::string label_;
    std::optional<uint64_t> total_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point shown_at_;
    uint64_t done_ = 0;
    uint64_t shown_done_ = 0;
    bool shown_once_ = false;
    bool ended_ = false;
    StatusLine line_;
};

}  // namespace varnel::tool
