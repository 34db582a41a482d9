// SPDX-License-Identifier: Apache-2.0
#include "output/progress.h"

#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "output/human_size.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

constexpr int kBarWidth = 30;
// Often enough to look alive, seldom enough to cost nothing per block.
constexpr std::chrono::milliseconds kShowEvery(200);

// "label [#####.........]  40%  16.0 MiB / 40.0 MiB"
std::string bar_line(const std::string &label, uint64_t done, uint64_t total)
{
    if (done > total)
        done = total;
    int percent = total ? static_cast<int>(done * 100 / total) : 100;
    int filled = total ? static_cast<int>(done * kBarWidth / total) : kBarWidth;
    std::string line = label + " [" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] ";
    char numbers[96];
    std::snprintf(numbers, sizeof(numbers), "%3d%%  %s / %s", percent, human_size(done).c_str(),
                  human_size(total).c_str());
    line += numbers;
    return line;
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

void StatusLine::show(std::string line)
{
    // A label names a partition: drawn only on a terminal, as the listings
    // show it there.
    line = for_stream(line, stderr);
    // Spaces over what a longer frame before left on the line.
    size_t width = line.size();
    if (width < drawn_width_)
        line += std::string(drawn_width_ - width, ' ');
    drawn_width_ = width;
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    open_ = true;
}

void StatusLine::end()
{
    if (open_) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
        open_ = false;
    }
}

ProgressBar::ProgressBar(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), shown_(isatty(STDERR_FILENO) == 1)
{
}

void ProgressBar::report(int64_t position, void *cookie)
{
    auto *bar = static_cast<ProgressBar *>(cookie);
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
    line_.show(bar_line(label_, reached_ < 0 ? 0 : static_cast<uint64_t>(reached_), total_));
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
    std::string text =
        total_ ? bar_line(label_, done_, *total_) : label_ + "  " + human_size(done_);
    if (rate) {
        text += "  " + human_size(static_cast<uint64_t>(*rate)) + "/s";
        if (left)
            text += "  " + clock_time(*left) + " left";
    }
    line_.show(text);
}

}  // namespace varnel::tool
