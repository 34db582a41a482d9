// SPDX-License-Identifier: Apache-2.0
#include "super_fixtures.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "failure.h"
#include "logical/writer.h"
#include "pattern.h"
#include "sandbox.h"

namespace vt::super {

std::string fixture(const std::string &name)
{
    return read_file(std::string(VT_SOURCE_DIR) + "/tests/fuzz/corpus/super/" + name);
}

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string text;
    for (unsigned i = 0; i < size; i++) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        text += two;
    }
    return text;
}

// Both slots get the same metadata. Each higher minor keeps what the lower ones have and adds to
// it: from 1 an updated partition, from 2 also a disabled one and a header flag.
Layout rich_layout(uint16_t minor)
{
    // Extent takes the count before the first sector; the lambda turns them round, so linear(128,
    // 64) covers sectors 128 to 191.
    auto linear = [](uint64_t first, uint64_t count) {
        return Extent{count, ExtentKind::kLinear, first, 0};
    };
    Metadata metadata;
    metadata.minor = minor;
    metadata.groups = {{"default", 0, 0}, {"main_a", 0, 2 << 20}, {"main_b", 0, 2 << 20}};
    // The third value is an index into the groups above, 1 for main_a. The linear extents must not
    // overlap, or super_image would write one's bytes over another's. The order matters too: the
    // lines below pick vendor_a and vendor_b by index.
    metadata.partitions = {
        {"system_a", kReadonly, 1, {linear(128, 64), linear(640, 32)}},
        {"vendor_a", kReadonly, 1, {linear(256, 64)}},
        {"system_b",
         kReadonly,
         2,
         {linear(384, 64), {16, ExtentKind::kZero, 0, 0}, linear(768, 32)}},
        {"vendor_b", kReadonly, 2, {}},
        {"product", kSlotSuffixed, 0, {linear(1024, 8)}},
    };
    metadata.block_devices = {{128, 65536, 0, kRichSize, "super", 0}};
    if (minor >= 1)
        metadata.partitions[1].attributes |= kUpdated;
    if (minor >= 2) {
        metadata.partitions[3].attributes |= kDisabled;
        metadata.header_flags = kHeaderVirtualAbDevice;
    }
    return {{4096, 2, 4096}, {metadata, metadata}};
}

// Only slot 0's partitions are filled in. The size must hold the metadata area and every linear
// extent, since resize would cut the first short and replace would throw or lengthen the image for
// the second.
std::string super_image(const Layout &layout, uint64_t size,
                        std::map<std::string, std::string> *contents)
{
    std::string image = encode_metadata_area(layout.geometry, layout.slots);
    image.resize(size, '\0');
    unsigned seed = 1;
    for (const Partition &partition : layout.slots[0].partitions) {
        std::string bytes;
        for (const Extent &extent : partition.extents) {
            // A zero extent has no place in the image and uses up no seed, but its zeros still
            // count in the partition's contents. With rich_layout, system_b's two linear extents
            // get seeds 4 and 5.
            if (extent.kind == ExtentKind::kZero) {
                bytes += std::string(extent.num_sectors * kSectorSize, '\0');
                continue;
            }
            std::string piece = pattern(extent.num_sectors * kSectorSize, seed++);
            image.replace(extent.physical_sector * kSectorSize, piece.size(), piece);
            bytes += piece;
        }
        if (contents != nullptr)
            (*contents)[partition.name] = bytes;
    }
    return image;
}

// An action that ends normally gives an empty text and status 0; an exception of another type
// passes through to the caller.
std::pair<std::string, int> failure_and_status(const std::function<void()> &action)
{
    try {
        action();
    } catch (const varnel::tool::Failure &failure) {
        return {failure.what(), failure.status()};
    }
    return {"", 0};
}

std::string failure_of(const std::function<void()> &action)
{
    return failure_and_status(action).first;
}

// GoogleTest allows only letters, digits and underscores in a parameter's name. "a b-c" and "a b
// c" both become "a_b_c", so texts must differ in more than punctuation.
std::string test_name(const char *what)
{
    std::string name;
    for (const char *p = what; *p != '\0'; p++)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

std::vector<std::map<std::string, std::string>> seven_zip_items(const std::string &listing)
{
    std::vector<std::map<std::string, std::string>> items;
    // Without the dashes find gives npos, past which substr would throw; min turns that into an
    // empty text and so no items.
    std::istringstream lines(listing.substr(std::min(listing.find("----------"), listing.size())));
    std::string line;
    while (std::getline(lines, line)) {
        size_t equals = line.find(" = ");
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals), value = line.substr(equals + 3);
        // 7zz ends a value with a space where a list in it is empty.
        while (value.ends_with(' '))
            value.pop_back();
        // Each Path line starts a new item, and keys ahead of the first are dropped.
        if (key == "Path")
            items.emplace_back();
        if (!items.empty())
            items.back()[key] = value;
    }
    return items;
}

// For vendor_a at minor 1 this gives "group:1 READONLY UPDATED".
std::string seven_zip_characteristics(const Partition &partition)
{
    std::string text = "group:" + std::to_string(partition.group_index);
    for (auto [bit, name] : {std::pair{kReadonly, "READONLY"},
                             {kSlotSuffixed, "SLOT_SUFFIXED"},
                             {kUpdated, "UPDATED"},
                             {kDisabled, "DISABLED"}}) {
        if (partition.has(bit))
            text += std::string(" ") + name;
    }
    return text;
}

// Lowest byte first: 0x34 0x12 reads as 0x1234. The width may be 8 at most, and the cast keeps
// bytes from 0x80 up from being sign-extended.
uint64_t field(std::string_view bytes, size_t at, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; i++)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// The inverse of field: bits above the width are dropped, and the string must already reach at +
// width.
void set_field(std::string *bytes, size_t at, size_t width, uint64_t value)
{
    for (size_t i = 0; i < width; i++)
        (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
}

}  // namespace vt::super
