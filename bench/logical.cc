// SPDX-License-Identifier: Apache-2.0
// The logical partitions' data: varnel write of a 1 GiB raw image onto
// system_a, a logical partition of two extents of 512 MiB in the device
// listed as super (another partition lying between them), against the same
// image onto the physical partition of 1 GiB the tool's part writes
// ("erase", a device of the same kind on the same disk), and onto a logical
// partition of one extent of 1 GiB in the same super: the first tells what
// a logical partition costs, the second what its extents do. Each run a
// whole program, from a cold page cache.
#include <unistd.h>

#include <string>

#include "bench.h"

namespace varnel::bench {

void logical_writing(Bench &b)
{
    if (access(b.tool().c_str(), X_OK) != 0)
        fail("the logical partitions' data part needs " + b.tool() + ", built with the project");
    const std::string tool = b.tool();
    // system_a grows past vendor_a and single_a by a second extent, at the
    // lowest free sectors.
    run({tool, "super", "init", "--force", "--metadata-size", "64K", "--slots", "2", "--alignment",
         "1M", "--partition", "system_a:512M", "--partition", "vendor_a:16M", "--partition",
         "single_a:1G"});
    run({tool, "super", "resize", "system_a", "1G"});
    const std::string image = "/tmp/logical.img";
    make_repeated(image, kGiB, 3);
    Samples pieces, physical, single;
    auto timed = [&](Samples &into, const Device &device, const char *name) {
        return [&into, &device, name, &tool, &image] {
            device.drop_cache();
            into.add(run({tool, "write", name, image}).wall);
        };
    };
    b.interleave("writing a logical partition", b.runs(7),
                 {timed(pieces, b.super, "system_a"), timed(physical, b.erase, "erase"),
                  timed(single, b.super, "single_a")});
    unlink(image.c_str());
    b.rows.push_back({"varnel write, 1 GiB raw image onto a logical partition of two extents "
                      "(whole program)",
                      "s",
                      Better::kLower,
                      pieces,
                      {{"the same onto a physical partition of 1 GiB", physical, 1.05},
                       {"the same onto a logical partition of one extent", single}}});
}

}  // namespace varnel::bench
