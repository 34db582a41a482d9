// SPDX-License-Identifier: Apache-2.0
// The physical partition "super" as the super commands reach it, as every
// command reaches its partition: among the images and disks given, or the
// machine's own; found by name, locked, checked before it is written, and
// on a descriptor of the command's own for the metadata's store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "cli/invocation.h"
#include "devices/image_mode.h"
#include "logical/store.h"

namespace varnel::tool {

class SuperPartition {
public:
    // Opens "super" of the images and disks `invocation` gives (else the
    // machine's), in a private root where the command needs one. When
    // `writing`: opened for writing, refused where it is mounted, in use,
    // the running system's or another varnel's (--force as every writing
    // command takes it), and held by this command alone; otherwise shared
    // with other readers. Throws Failure before anything is written.
    SuperPartition(const Invocation &invocation, bool writing);
    SuperPartition(const SuperPartition &) = delete;
    SuperPartition &operator=(const SuperPartition &) = delete;

    const logical::SuperStore &store() const { return *store_; }
    uint64_t size() const { return store_->bytes().size(); }
    // The names of the physical partitions beside it, which no logical
    // partition may take.
    const std::vector<std::string> &physical_names() const { return physical_; }

private:
    ImageMode images_;
    std::vector<std::string> physical_;
    HeldLocks owner_;
    // The partition's node, where the images give no descriptor of it.
    UniqueFd node_;
    std::optional<logical::SuperStore> store_;
};

}  // namespace varnel::tool
