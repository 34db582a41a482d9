// SPDX-License-Identifier: Apache-2.0
// varnel super check
#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/super_partition.h"
#include "commands/super_text.h"
#include "failure.h"
#include "output/in_words.h"

namespace varnel::tool {
namespace {

using logical::CopyKind;

// The copies that keep the check from exit status 0, each with why.
std::vector<std::string> unsound_copies(const logical::SuperCheck &check)
{
    // Geometry comes first, then slot by slot with the primary before the backup. The caller uses
    // the list only when the status is neither 0 nor kExitTrouble.
    std::vector<std::string> copies;
    // The order has to match the indexes of `geometry` and `copies`, where 0 is the primary and 1
    // the backup; otherwise a damaged copy would be told under the other's name.
    const CopyKind kinds[] = {CopyKind::kPrimary, CopyKind::kBackup};
    for (int k = 0; k < 2; k++) {
        if (!check.geometry[k].sound())
            copies.push_back(logical::geometry_copy_name(kinds[k]) + " damaged");
    }
    if (check.backup_geometry_differs())
        copies.push_back("the backup geometry unlike the primary");
    for (uint32_t s = 0; s < check.slots.size(); s++) {
        const logical::SuperCheck::Slot &slot = check.slots[s];
        for (int k = 0; k < 2; k++) {
            if (!slot.copies[k].sound())
                copies.push_back(logical::metadata_copy_name(s, kinds[k]) + " damaged");
        }
        if (slot.backup_differs)
            copies.push_back(logical::metadata_copy_name(s, CopyKind::kBackup) +
                             " unlike its primary");
    }
    return copies;
}

// Why no sound metadata is to be had.
std::string unreadable(const logical::SuperCheck &check)
{
    // Tested first, so that a super whose geometries are blank is told apart from one whose
    // geometries are damaged.
    if (check.no_metadata())
        return "holds no metadata: both geometries blank";
    if (!check.geometry_used)
        return "has no sound geometry";
    std::vector<std::string> slots;
    for (uint32_t s = 0; s < check.slots.size(); s++) {
        // A slot is named only when both of its copies fail. With slot 0's primary damaged but its
        // backup sound, and both copies of slot 1 damaged, only slot 1 is listed.
        if (!check.slots[s].copies[0].sound() && !check.slots[s].copies[1].sound())
            slots.push_back(std::to_string(s) + " (" + slot_name(s) + ")");
    }
    return "has no sound copy of the metadata of " +
           std::string(slots.size() == 1 ? "slot " : "slots ") + in_words(slots);
}

}  // namespace

// The report goes to standard output and the one-line verdict to standard error, so the report can
// be piped on alone. Opening with `false` shares the super with other readers.
int run_super_check(const Invocation &invocation)
{
    SuperPartition super(invocation, false);
    const logical::SuperCheck check = super.store().check();
    for (const std::string &line : check.report())
        std::printf("%s\n", line.c_str());
    const int status = check.exit_status();
    const std::string name = kSuper;
    // Standard output may be buffered and standard error is not; without the flush the verdict
    // could come before the report where both go to the same place.
    std::fflush(stdout);
    // kExitTrouble means some metadata cannot be had at all; any other status but 0 means flaws
    // that a sound copy still covers.
    if (status == kExitTrouble) {
        std::fprintf(stderr, "varnel: %s %s\n", name.c_str(), unreadable(check).c_str());
    } else if (status != 0) {
        std::fprintf(stderr, "varnel: %s: %s; every slot keeps a sound copy\n", name.c_str(),
                     in_words(unsound_copies(check)).c_str());
    } else {
        const size_t slots = check.slots.size();
        std::fprintf(stderr,
                     "%s: every copy of its metadata sound, each backup its primary's (both "
                     "geometries, %zu %s)\n",
                     name.c_str(), slots, slots == 1 ? "slot" : "slots");
    }
    // The check's own status becomes the command's, so a caller can tell the three outcomes apart
    // without reading the text.
    return status;
}

}  // namespace varnel::tool
