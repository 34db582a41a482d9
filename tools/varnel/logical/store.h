// SPDX-License-Identifier: Apache-2.0
// A super partition's metadata on a descriptor, read and written so that a
// write cut at any point (power lost, the device gone, the process killed)
// leaves every slot reading as it did before or as it does after: each
// copy written on its own, synchronously, then read back from the device
// and compared before the next is begun, in an order that keeps a sound
// copy of the old or the new metadata in place at every moment. Nothing
// but metadata is written: no partition's data is touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logical/operations.h"
#include "logical/super_bytes.h"
#include "logical/super_reader.h"

namespace varnel::tool::logical {

class SuperStore {
public:
    // The partition is bytes [offset, offset + size) of `fd` (not owned; it
    // must outlive the store), open for reading, and for writing to write;
    // not with O_DIRECT. Its metadata's block device must be
    // `partition_name`; `name` is what messages call it.
    SuperStore(int fd, uint64_t offset, uint64_t size, std::string name,
               std::string partition_name = "super");

    const SuperBytes &bytes() const { return bytes_; }
    PhysicalPartition physical() const { return {partition_name_, bytes_.size()}; }

    // As check_super() and read_super() (super_reader.h).
    SuperCheck check() const;
    Super read() const;

    // Writes the metadata of `slots` of `layout`, whose geometry is the one
    // the super holds now (else Failure), each slot's two copies one after
    // the other. Throws Failure saying which copy could not be written or
    // read back the same; what was written by then reads as before or as
    // after.
    void write_slots(const Layout &layout, const std::vector<uint32_t> &slots) const;

    // Writes `layout` whole with its geometry, as init does, and update on
    // a super that holds none: every slot's copies first, then the backup
    // geometry, then the primary. Where the super holds sound metadata of
    // another geometry, whose copies the new ones may overlap, both its
    // geometries are cleared first (backup, then primary): a cut then
    // leaves the old metadata, no metadata, or the new.
    void write_with_geometry(const Layout &layout) const;

private:
    // Writes `bytes` at `offset` of the partition synchronously, lets the
    // page cache's copy go, reads them back from the device and compares.
    void write_verified(uint64_t offset, const std::string &bytes, const std::string &what) const;
    // Slot `slot`'s two copies, the one the reader uses now last.
    void write_slot(const Layout &layout, uint32_t slot, const SuperCheck &now) const;

    DescriptorBytes bytes_;
    std::string partition_name_;
};

}  // namespace varnel::tool::logical
