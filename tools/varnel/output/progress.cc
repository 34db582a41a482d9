// SPDX-License-Identifier: Apache-2.0
#include "output/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/errno_guard.h"
#include "output/human_size.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

constexpr size_t kBarWidth = 30;
// A narrower bar tells too little for the room it takes from the figures.
constexpr size_t kLeastBar = 10;
// The room of a terminal that does not say its width: the line as it is.
constexpr size_t kAnyWidth = SIZE_MAX;
// Where a label is cut.
constexpr std::string_view kCut = "...";
// Often enough to look alive, seldom enough to cost nothing per block.
constexpr std::chrono::milliseconds kShowEvery(200);

// Set by SIGWINCH, which a terminal sends its foreground when its window
// changes size; the next frame asks the terminal for its width.
volatile sig_atomic_t resized = 0;

void note_resize(int) { resized = 1; }

// The columns of standard error's terminal; 0 where it does not say, as a
// serial console or a terminal nobody sized does not.
size_t terminal_columns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

// The columns `text` (printable ASCII and UTF-8, as escaped() leaves it)
// takes. Without the locale's tables the width of a character past ASCII
// is not known here: each counts as two columns, the most one takes, so
// that a line measured so can come out short but never too long.
size_t columns(std::string_view text)
{
    size_t count = 0;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            count += 1;
        else if (byte >= 0xC0)
            count += 2;
    }
    return count;
}

// `text` cut to `most` columns at most, between two characters.
std::string cut(std::string_view text, size_t most)
{
    size_t used = 0;
    size_t at = 0;
    while (at < text.size()) {
        const bool ascii = static_cast<unsigned char>(text[at]) < 0x80;
        size_t length = 1;
        while (!ascii && at + length < text.size() &&
               (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80)
            length++;
        const size_t width = ascii ? 1 : 2;
        if (used + width > most)
            break;
        used += width;
        at += length;
    }
    return std::string(text.substr(0, at));
}

// "label [#####.........]  40%  16.0 MiB / 40.0 MiB", with a bar of
// `bar` cells, or none where `bar` is 0.
std::string compose(std::string_view label, const ProgressText &text, size_t bar,
                    const std::vector<std::string> &figures)
{
    std::string line(label);
    const char *between = "  ";
    if (bar > 0) {
        const size_t filled =
            text.total && *text.total
                ? static_cast<size_t>(std::min(text.done, *text.total) * bar / *text.total)
                : bar;
        line += " [";
        line.append(filled, '#');
        line.append(bar - filled, '.');
        line += ']';
        between = " ";
    }
    for (const std::string &figure : figures) {
        line += between;
        line += figure;
        between = "  ";
    }
    return line;
}

// The line `text` makes, with `label` as it is to be shown, in `room`
// columns.
std::string fitted(const ProgressText &text, const std::string &label, size_t room)
{
    const std::vector<std::string> &fullest = text.figures.front();
    if (room == kAnyWidth)
        return compose(label, text, text.total ? kBarWidth : 0, fullest);
    if (text.total) {
        const size_t rest = columns(compose(label, text, 1, fullest)) - 1;
        if (rest + kLeastBar <= room)
            return compose(label, text, std::min(kBarWidth, room - rest), fullest);
    }
    for (const std::vector<std::string> &figures : text.figures) {
        std::string line = compose(label, text, 0, figures);
        if (columns(line) <= room)
            return line;
    }
    const std::vector<std::string> &fewest = text.figures.back();
    const std::string tail = compose("", text, 0, fewest);
    const size_t kept = columns(tail) + kCut.size();
    if (kept < room)
        return cut(label, room - kept) + std::string(kCut) + tail;
    return cut(compose(label, text, 0, fewest), room);
}

// " 40%": what a total's bar has reached.
std::string percent(uint64_t done, uint64_t total)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%3d%%",
                  total ? static_cast<int>(std::min(done, total) * 100 / total) : 100);
    return text;
}

// The figures that are there among `figures`, as one set.
std::vector<std::string> figure_set(std::initializer_list<const std::string *> figures)
{
    std::vector<std::string> set;
    for (const std::string *figure : figures)
        if (!figure->empty())
            set.push_back(*figure);
    return set;
}

// A bar's figures, fewer each set: the total goes before what is done, and
// both before the percentage, which the bar says too.
std::vector<std::vector<std::string>> bar_figures(uint64_t done, uint64_t total,
                                                  const std::string &rate, const std::string &left)
{
    done = std::min(done, total);
    const std::string share = percent(done, total);
    const std::string reached = human_size(done);
    const std::string amount = reached + " / " + human_size(total);
    return {figure_set({&share, &amount, &rate, &left}), figure_set({&share, &amount, &left}),
            figure_set({&share, &reached, &left}), figure_set({&share, &left}),
            figure_set({&share})};
}

// "1:05", "12:00:00".
std::string clock_time(double seconds)
{
    auto whole = static_cast<unsigned long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof(text), "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                      whole % 60);
    else
        std::snprintf(text, sizeof(text), "%llu:%02llu", whole / 60, whole % 60);
    return text;
}

}  // namespace

StatusLine::~StatusLine() { end(); }

void StatusLine::watch_width()
{
    if (watching_)
        return;
    struct sigaction action {};
    action.sa_handler = note_resize;
    sigemptyset(&action.sa_mask);
    // SIGWINCH was ignored before: a read of the image or a write to the
    // device it comes in goes on as it did then.
    action.sa_flags = SA_RESTART;
    resized = 0;
    watching_ = sigaction(SIGWINCH, &action, &before_) == 0;
    columns_ = terminal_columns();
}

void StatusLine::stop_watching()
{
    if (watching_)
        sigaction(SIGWINCH, &before_, nullptr);
    watching_ = false;
}

void StatusLine::show(const ProgressText &text)
{
    ErrnoGuard keep;
    if (!watching_)
        watch_width();
    if (resized) {
        resized = 0;
        columns_ = terminal_columns();
    }
    // A terminal without the habit of holding the cursor at the last
    // column, once written, moves to the next line at once: the last
    // column stays empty, or "\r" would redraw the line below.
    const size_t room = columns_ > 0 ? columns_ - 1 : kAnyWidth;
    // A label names a partition: drawn only on a terminal, as the listings
    // show it there.
    std::string line = fitted(text, for_stream(text.label, stderr), room);
    // Spaces over what a longer frame before left on the line, up to the
    // edge: past it they would wrap.
    const size_t width = columns(line);
    const size_t cover = std::min(drawn_, room);
    if (width < cover)
        line.append(cover - width, ' ');
    drawn_ = width;
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    open_ = true;
}

void StatusLine::end()
{
    ErrnoGuard keep;
    if (open_) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
        open_ = false;
        drawn_ = 0;
    }
    stop_watching();
}

ProgressBar::ProgressBar(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), shown_(isatty(STDERR_FILENO) == 1)
{
}

void ProgressBar::report(int64_t position, void *cookie)
{
    auto *bar = static_cast<ProgressBar *>(cookie);
    position = position < 0 ? position : position + bar->offset_;
    bar->reached_ = position;
    if (!bar->shown_)
        return;
    bar->draw();
    // The library goes on to other things (formatting echoes mke2fs's
    // command line) without a word to the tool: the line ends here.
    if (position >= 0 && static_cast<uint64_t>(position) >= bar->total_)
        bar->finish();
}

void ProgressBar::draw()
{
    const uint64_t done = reached_ < 0 ? 0 : static_cast<uint64_t>(reached_);
    ProgressText text{label_, done, total_, bar_figures(done, total_, "", "")};
    line_.show(text);
}

void ProgressBar::finish() { line_.end(); }

ProgressStyle progress_style(bool json)
{
    if (json)
        return ProgressStyle::kJson;
    return isatty(STDERR_FILENO) == 1 ? ProgressStyle::kBar : ProgressStyle::kNone;
}

TransferProgress::TransferProgress(ProgressStyle style, std::string phase, std::string label,
                                   std::optional<uint64_t> total)
    : style_(style), phase_(std::move(phase)), label_(std::move(label)), total_(total)
{
    show();
}

void TransferProgress::update(uint64_t done)
{
    done_ = done;
    if (style_ != ProgressStyle::kNone && Clock::now() - shown_at_ >= kShowEvery)
        show();
}

void TransferProgress::report(int64_t position, void *cookie)
{
    static_cast<TransferProgress *>(cookie)->update(position < 0 ? 0
                                                                 : static_cast<uint64_t>(position));
}

void TransferProgress::end()
{
    if (ended_)
        return;
    ended_ = true;
    if (!shown_once_ || done_ != shown_done_)
        show();
    line_.end();
}

void TransferProgress::show()
{
    if (style_ == ProgressStyle::kNone)
        return;
    shown_at_ = Clock::now();
    shown_once_ = true;
    shown_done_ = done_;
    double seconds = std::chrono::duration<double>(shown_at_ - start_).count();
    // No rate until there is something to measure it by.
    std::optional<double> rate;
    if (seconds > 0 && done_ > 0)
        rate = static_cast<double>(done_) / seconds;
    std::optional<double> left;
    if (rate && total_)
        left = static_cast<double>(*total_ > done_ ? *total_ - done_ : 0) / *rate;

    if (style_ == ProgressStyle::kJson) {
        nlohmann::ordered_json line = {{"phase", phase_}, {"done", done_}};
        line["total"] = total_ ? nlohmann::ordered_json(*total_) : nullptr;
        line["bytes_per_second"] =
            rate ? nlohmann::ordered_json(static_cast<uint64_t>(*rate)) : nullptr;
        line["seconds_left"] =
            left ? nlohmann::ordered_json(static_cast<double>(static_cast<uint64_t>(*left * 10)) /
                                          10)
                 : nullptr;
        std::fprintf(stderr, "%s\n", line.dump().c_str());
        std::fflush(stderr);
        return;
    }
    const std::string speed = rate ? human_size(static_cast<uint64_t>(*rate)) + "/s" : "";
    const std::string time_left = left ? clock_time(*left) + " left" : "";
    ProgressText text{label_, done_, total_, {}};
    if (total_) {
        text.figures = bar_figures(done_, *total_, speed, time_left);
    } else {
        const std::string reached = human_size(done_);
        text.figures = {figure_set({&reached, &speed}), figure_set({&reached})};
    }
    line_.show(text);
}

}  // namespace varnel::tool
