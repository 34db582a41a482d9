// SPDX-License-Identifier: Apache-2.0
#include "logical/allocation.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "failure.h"
#include "logical/message_text.h"
#include "output/human_size.h"

namespace varnel::tool::logical {
namespace {

uint64_t round_down(uint64_t value, uint64_t multiple) { return value / multiple * multiple; }

}  // namespace

Placement placement_of(const Metadata &metadata, uint32_t index, const Geometry &geometry)
{
    const BlockDevice &device = metadata.block_devices.at(index);
    if (device.alignment_offset % kSectorSize != 0)
        throw Failure("block device " + quoted(device.partition_name) + ": alignment_offset " +
                      std::to_string(device.alignment_offset) +
                      " is not a whole number of 512-byte sectors: new extents cannot be aligned");
    Placement placement;
    placement.first = device.first_logical_sector;
    placement.end = device.size / kSectorSize;
    placement.block = geometry.logical_block_size / kSectorSize;
    // Both are below 2^32: their least common multiple fits 64 bits. Each
    // new extent begins on a logical block as well as on the alignment.
    const uint64_t block = geometry.logical_block_size;
    const uint64_t alignment = device.alignment != 0 ? device.alignment : block;
    placement.unit = std::lcm(alignment, block) / kSectorSize;
    placement.phase = device.alignment_offset / kSectorSize % placement.unit;
    placement.device_index = index;
    return placement;
}

uint64_t aligned_at_or_after(const Placement &placement, uint64_t sector)
{
    const uint64_t base = round_down(sector, placement.unit);
    const uint64_t candidate = base + placement.phase;
    if (candidate >= sector)
        return candidate;
    if (candidate > UINT64_MAX - placement.unit)
        return UINT64_MAX;
    return candidate + placement.unit;
}

void Occupancy::take(uint64_t first, uint64_t end)
{
    if (first >= end)
        return;
    taken_.push_back({first, end});
    settled_ = false;
}

void Occupancy::settle() const
{
    if (settled_)
        return;
    std::sort(taken_.begin(), taken_.end(),
              [](const SectorRange &a, const SectorRange &b) { return a.first < b.first; });
    std::vector<SectorRange> merged;
    for (const SectorRange &range : taken_) {
        if (!merged.empty() && range.first <= merged.back().end)
            merged.back().end = std::max(merged.back().end, range.end);
        else
            merged.push_back(range);
    }
    taken_ = std::move(merged);
    settled_ = true;
}

void Occupancy::take(const std::vector<Extent> &extents)
{
    for (const Extent &extent : extents) {
        if (extent.kind == ExtentKind::kLinear)
            take(extent.physical_sector, extent.end());
    }
}

void Occupancy::take(const Metadata &metadata, const std::string &except)
{
    for (const Partition &partition : metadata.partitions) {
        if (except.empty() || partition.name != except)
            take(partition.extents);
    }
}

std::vector<SectorRange> Occupancy::free_within(uint64_t first, uint64_t end) const
{
    settle();
    std::vector<SectorRange> free;
    uint64_t at = first;
    for (const SectorRange &range : taken_) {
        if (range.end <= at)
            continue;
        if (range.first >= end)
            break;
        if (range.first > at)
            free.push_back({at, range.first});
        at = range.end;
    }
    if (at < end)
        free.push_back({at, end});
    return free;
}

bool Occupancy::overlaps(uint64_t first, uint64_t end) const
{
    settle();
    // The first range that ends past `first` is the only one that can.
    auto after =
        std::upper_bound(taken_.begin(), taken_.end(), first,
                         [](uint64_t at, const SectorRange &range) { return at < range.end; });
    return after != taken_.end() && after->first < end;
}

std::vector<Extent> resized_extents(const std::vector<Extent> &extents, uint64_t sectors,
                                    const Occupancy &free, const Placement &placement,
                                    const std::string &what)
{
    std::vector<Extent> result;
    uint64_t have = 0;
    for (const Extent &extent : extents) {
        if (have == sectors)
            break;
        result.push_back(extent);
        if (extent.num_sectors > sectors - have)
            result.back().num_sectors = sectors - have;
        have += result.back().num_sectors;
    }
    if (have == sectors)
        return result;

    Occupancy held = free;
    held.take(result);
    const uint64_t wanted = sectors - have;
    // In place: the sectors right after the last extent, as far as they
    // are free.
    if (!result.empty() && result.back().kind == ExtentKind::kLinear &&
        result.back().block_device_index == placement.device_index &&
        result.back().end() < placement.end) {
        Extent &last = result.back();
        const std::vector<SectorRange> after = held.free_within(last.end(), placement.end);
        if (!after.empty() && after.front().first == last.end()) {
            const uint64_t room = round_down(after.front().end - last.end(), placement.block);
            const uint64_t grown = std::min(room, sectors - have);
            held.take(last.end(), last.end() + grown);
            last.num_sectors += grown;
            have += grown;
        }
    }
    // Then new extents, lowest first.
    for (const SectorRange &range : held.free_within(placement.first, placement.end)) {
        if (have == sectors)
            break;
        const uint64_t start = aligned_at_or_after(placement, range.first);
        if (start >= range.end)
            continue;
        const uint64_t room = round_down(range.end - start, placement.block);
        const uint64_t taken = std::min(room, sectors - have);
        if (taken == 0)
            continue;
        result.push_back({taken, ExtentKind::kLinear, start, placement.device_index});
        have += taken;
    }
    if (have < sectors) {
        const uint64_t got = have - (sectors - wanted);
        throw Failure(what + ": " + exact_size(wanted * kSectorSize) + " more is needed, " +
                      exact_size(got * kSectorSize) + " is free");
    }
    return result;
}

}  // namespace varnel::tool::logical
