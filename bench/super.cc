// SPDX-License-Identifier: Apache-2.0
// The logical partitions' part of the benchmarks: varnel super resize on a
// super of 64 MiB with two metadata slots, each run a whole program that
// reads every copy, changes the metadata and writes both copies of both
// slots, each synchronously and read back from the device; against varnel
// super check of the same super, the same program reading every copy and
// writing none. The runs grow the partition by a further extent and shrink
// it back in turn, so that each writes metadata unlike what it finds.
#include <unistd.h>

#include <string>

#include "bench.h"

namespace varnel::bench {

void super_metadata(Bench &b)
{
    if (access(b.tool().c_str(), X_OK) != 0)
        fail("the logical partitions' part needs " + b.tool() + ", built with the project");
    const std::string tool = b.tool();
    // The device is made full of data: no metadata init would refuse.
    run({tool, "super", "init", "--metadata-size", "64K", "--slots", "2", "--alignment", "1M",
         "--group", "main:48M", "--partition", "system_a:8M:main", "--partition",
         "vendor_a:8M:main"});
    Samples resize, check;
    bool grow = true;
    b.interleave("super resize", b.runs(21),
                 {[&] {
                      resize.add(
                          run({tool, "super", "resize", "system_a", grow ? "12M" : "8M"}).wall *
                          1000);
                      grow = !grow;
                  },
                  [&] {
                      check.add(run({tool, "super", "check"}).wall * 1000);
                  }});
    b.rows.push_back({"varnel super resize, both copies of 2 slots written (whole program)",
                      "ms",
                      Better::kLower,
                      resize,
                      {{"varnel super check, every copy read (whole program)", check}}});
}

}  // namespace varnel::bench
