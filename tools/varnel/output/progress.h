// SPDX-License-Identifier: Apache-2.0
// Progress on standard error: a bar for a person watching a terminal, or
// JSON lines for a program that drives the tool. Standard output stays the
// command's.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel::tool {

// What a line of progress tells, most of it first: its label, a bar where
// a total is known, then figures. Each set of figures is shorter than the
// one before: a narrow terminal is shown the first that fits.
struct ProgressText {
    std::string label;
    // The bar's: bytes done of the total, where a total is known.
    uint64_t done = 0;
    std::optional<uint64_t> total;
    // The figures after the label (or the bar), the fullest set first, one
    // set at least.
    std::vector<std::vector<std::string>> figures;
};

// One line on standard error, redrawn in place, as wide as the terminal
// has room for and never wider: a line that wraps is not redrawn in
// place, and fills the screen with pieces of itself.
class StatusLine {
public:
    StatusLine() = default;
    StatusLine(const StatusLine &) = delete;
    StatusLine &operator=(const StatusLine &) = delete;
    ~StatusLine();

    // Draws `text` whole where the terminal is wide enough; else the bar
    // narrows, then goes, then the figures that matter least, then the
    // label is cut, and what still does not fit is cut at the edge.
    void show(const ProgressText &text);
    // Ends the line, if one was drawn.
    void end();

private:
    // Hears of the terminal's new width while the line is drawn.
    void watch_width();
    void stop_watching();

    // Columns drawn the last time, which the next frame covers.
    size_t drawn_ = 0;
    bool open_ = false;
    // The terminal's columns; 0 where it does not say.
    size_t columns_ = 0;
    bool watching_ = false;
    struct sigaction before_ {};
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
    // Positions reported from now on are counted from `offset`: those of
    // a piece of the partition that begins there.
    void count_from(uint64_t offset) { offset_ = static_cast<int64_t>(offset); }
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
    int64_t offset_ = 0;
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
