// SPDX-License-Identifier: Apache-2.0
// varnel format NAME [--erase]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "devices/image_mode.h"
#include "devices/mke2fs_paths.h"
#include "devices/partition_table.h"
#include "devices/safety.h"
#include "failure.h"
#include "output/human_size.h"
#include "output/json.h"
#include "output/progress.h"
#include "output/terminal_text.h"
#include "varnel.h"

namespace varnel::tool {
namespace {

// The library erases first and only then looks for mke2fs: without one,
// the partition would be erased and left unformatted.
void require_mke2fs()
{
    std::string tried;
    for (const std::string &path : mke2fs_paths_tried()) {
        if (access(path.c_str(), X_OK) == 0)
            return;
        if (!tried.empty())
            tried += " or ";
        tried += path;
    }
    throw Failure("no mke2fs to format with: the library runs " + tried + ", and there is none");
}

}  // namespace

int run_format(const Invocation &invocation)
{
    const std::string &name = invocation.name;
    ImageMode images(invocation.images, invocation.wait);
    images.open(name, true, true);
    ImageMode::Needs needs;
    needs.loop_for = "formatting";
    needs.mke2fs = true;
    images.enter(needs);

    Partition partition = find_partition(name);
    check_safe_to_write(partition, invocation.force);
    const HeldLocks owner = images.own(partition.device, name, true);
    require_mke2fs();
    std::optional<ProgressBar> bar;
    if (invocation.erase_first)
        bar.emplace("erasing " + name, partition.size);
    // mke2fs writes to the same standard output, from another process.
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    int result = devutils_format_internal_fs_progress(partition.record, invocation.erase_first,
                                                      bar ? ProgressBar::report : nullptr,
                                                      bar ? &*bar : nullptr);
    if (bar)
        bar->finish();
    // The library has said why on standard error.
    if (result != 0)
        throw Failure("formatting " + for_stream(name, stderr) + " failed");
    // The library formats even when the erase before failed.
    if (bar && bar->reached() < static_cast<int64_t>(partition.size)) {
        throw Failure("formatted " + for_stream(name, stderr) +
                      ", but erasing it first stopped at " +
                      human_size(static_cast<uint64_t>(std::max<int64_t>(bar->reached(), 0))) +
                      " of " + human_size(partition.size));
    }
    char took[32];
    std::snprintf(took, sizeof(took), "%.1f s", seconds_since(start));
    std::string erased = bar ? ", all of its " + human_size(partition.size) + " erased first" : "";
    std::fprintf(stderr, "formatted %s as %s in %s%s\n", for_stream(name, stderr).c_str(),
                 devutils_internal_fs_type, took, erased.c_str());
    return 0;
}

}  // namespace varnel::tool
