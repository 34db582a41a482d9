// SPDX-License-Identifier: Apache-2.0
#include "output/progress.h"

#include <unistd.h>

#include <cstdio>

#include "output/human_size.h"

namespace varnel::tool {
namespace {

constexpr int kBarWidth = 30;

}  // namespace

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
    uint64_t position = reached_ < 0 ? 0 : static_cast<uint64_t>(reached_);
    if (position > total_)
        position = total_;
    int percent = total_ ? static_cast<int>(position * 100 / total_) : 100;
    int filled = total_ ? static_cast<int>(position * kBarWidth / total_) : kBarWidth;
    std::string line = label_ + " [" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] ";
    char numbers[96];
    std::snprintf(numbers, sizeof(numbers), "%3d%%  %s / %s", percent, human_size(position).c_str(),
                  human_size(total_).c_str());
    line += numbers;
    // Spaces over what a longer frame before left on the line.
    size_t width = line.size();
    if (width < drawn_width_)
        line += std::string(drawn_width_ - width, ' ');
    drawn_width_ = width;
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    open_ = true;
}

void ProgressBar::finish()
{
    if (open_) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
        open_ = false;
    }
}

}  // namespace varnel::tool
