// SPDX-License-Identifier: Apache-2.0
// varnel format NAME [--erase]
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "process/signals_to_children.h"
#include "transfer/interruption.h"
#include "transfer/piecewise_erase.h"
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
    needs.one_device = true;
    images.enter(needs);

    Partition partition = find_partition(name);
    check_safe_to_write(partition, invocation.force);
    const HeldLocks owner = images.own(partition.device, name, true);
    require_mke2fs();
    std::optional<ProgressBar> bar;
    std::optional<EraseTally> tally;
    if (invocation.erase_first) {
        bar.emplace("erasing " + name, partition.size);
        tally.emplace(EraseTally{&*bar});
    }
    const auto start = std::chrono::steady_clock::now();
    int result;
    int erase_error = 0;
    {
        // Before this nothing is written, and a signal ends the tool as it
        // would any program; from here on it stops the erase between two
        // pieces, keeps mke2fs from starting, or is passed on to mke2fs.
        Interruption interruption;
        // The tool erases first itself, where the library's erase could not
        // be stopped; as the library does, it formats even when the erase
        // fails part way, and says so after.
        if (tally)
            erase_error = erase_in_pieces(Pieces::one(partition), 0, partition.size, *tally,
                                          "the format stopped while erasing first, before mke2fs");
        if (bar)
            bar->finish();
        if (int caught = Interruption::signal()) {
            std::string left = "nothing was written";
            if (tally && tally->at >= static_cast<int64_t>(partition.size))
                left = for_stream(name, stderr) + " has all of its " +
                       std::to_string(partition.size) + " bytes erased";
            else if (tally)
                left = erase_left(name, static_cast<uint64_t>(std::max<int64_t>(tally->at, 0)),
                                  partition.size, "erased");
            fail_leaving(Interrupted(caught), "the format stopped before mke2fs: " + left);
        }
        // mke2fs writes to the same standard output, from another process.
        std::fflush(stdout);
        SignalsToChildren passed_on;
        result = devutils_format_internal_fs_progress(partition.record, 0, nullptr, nullptr);
        if (result != 0 && Interruption::signal()) {
            fail_leaving(Interrupted(Interruption::signal()),
                         "the format stopped: mke2fs was ended before it finished, so " +
                             for_stream(name, stderr) +
                             " holds what mke2fs had written of a new file system over what "
                             "was there before");
        }
    }
    // The library has said why on standard error.
    if (result != 0)
        throw Failure("formatting " + for_stream(name, stderr) + " failed");
    // The format went ahead when the erase before failed.
    if (erase_error != 0) {
        errno = erase_error;
        throw Failure(with_errno(
            "formatted " + for_stream(name, stderr) + ", but erasing it first stopped at " +
            human_size(static_cast<uint64_t>(std::max<int64_t>(tally->at, 0))) + " of " +
            human_size(partition.size)));
    }
    char took[32];
    std::snprintf(took, sizeof(took), "%.1f s", seconds_since(start));
    std::string erased =
        tally ? ", all of its " + human_size(partition.size) + " erased first" : "";
    std::fprintf(stderr, "formatted %s as %s in %s%s\n", for_stream(name, stderr).c_str(),
                 devutils_internal_fs_type, took, erased.c_str());
    return 0;
}

}  // namespace varnel::tool
