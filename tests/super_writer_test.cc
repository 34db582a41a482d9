// SPDX-License-Identifier: Apache-2.0
// The metadata writer: the public test images written back byte for byte
// from what the reader makes of them; layouts of several extents, groups,
// both slots' names, a zero extent and each minor version read back equal;
// metadata that does not fit refused; and what it writes read by Debian's
// 7zz (`7zz l -slt`, `7zz x`), which checks the primary geometry's and slot
// 0's primary copy's checksums and extracts the partitions through their
// extents.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "failure.h"
#include "logical/super_reader.h"
#include "logical/writer.h"
#include "program.h"
#include "sandbox.h"
#include "super_fixtures.h"

namespace {

using namespace vt::super;

TEST(SuperWriter, WritesThePublicImagesBackByteForByte)
{
    const std::string super = fixture("super.img");
    MemoryBytes bytes(super, "super.img");
    const Super read = read_super(bytes, "super");
    const std::string area = encode_metadata_area(read.geometry, read.slots);
    EXPECT_EQ(area.size(), 36864u);
    EXPECT_TRUE(area == super.substr(0, area.size()));

    const std::string empty = fixture("super_empty.img");
    MemoryBytes empty_bytes(empty, "super_empty.img");
    const EmptyImage image = read_empty_image(empty_bytes, "super");
    EXPECT_TRUE(encode_empty_image(image.geometry, image.metadata) == empty);
}

TEST(SuperWriter, WhatItWritesReadsBackEqual)
{
    for (uint16_t minor = 0; minor <= 2; minor++) {
        SCOPED_TRACE("minor version " + std::to_string(minor));
        Layout layout = rich_layout(minor);
        // Slot 1 of its own, as an update of the other slot leaves it.
        layout.slots[1].partitions.erase(layout.slots[1].partitions.begin());
        const std::string image = super_image(layout, kRichSize);
        MemoryBytes bytes(image, "super");
        const SuperCheck check = check_super(bytes, "super");
        EXPECT_EQ(check.exit_status(), 0);
        const Super read = super_of(check);
        EXPECT_EQ(read.geometry, layout.geometry);
        EXPECT_EQ(read.slots, layout.slots);
        // A header of 256 bytes goes with minor version 2 alone.
        EXPECT_EQ(image[primary_metadata_at(4096, 0) + 8], minor == 2 ? '\0' : '\x80');

        const std::string empty = encode_empty_image(layout.geometry, layout.slots[0]);
        MemoryBytes empty_bytes(empty, "empty");
        EXPECT_EQ(read_empty_image(empty_bytes, "super"),
                  (EmptyImage{layout.geometry, layout.slots[0]}));
    }
}

TEST(SuperWriter, RefusesMetadataItCannotWrite)
{
    Layout layout = rich_layout(0);
    Metadata metadata = layout.slots[0];
    for (int i = 0; metadata.partitions.size() < 80; i++)
        metadata.partitions.push_back({"extra_" + std::to_string(i), 0, 0, {}});
    EXPECT_EQ(failure_of([&] { encode_metadata(metadata, layout.geometry); }),
              "the metadata (80 partitions, 7 extents, 3 groups) takes 4664 bytes, more than the "
              "4096 of metadata_max_size");
    // The same fits a room twice the size.
    EXPECT_EQ(failure_of([&] { encode_metadata(metadata, {8192, 2, 4096}); }), "");

    metadata = layout.slots[0];
    metadata.minor = 3;
    EXPECT_EQ(failure_of([&] { encode_metadata(metadata, layout.geometry); }),
              "cannot write metadata of version 10.3: this tool writes 10.0 to 10.2");
    metadata = layout.slots[0];
    metadata.groups[1].name = std::string(36, 'g');
    EXPECT_EQ(failure_of([&] { encode_metadata(metadata, layout.geometry); }),
              "cannot write the metadata: a group: the name \"" + std::string(36, 'g') +
                  "\" is longer than 35 bytes");
}

class SevenZip : public vt::SandboxTest {};

TEST_F(SevenZip, ListsAndExtractsWhatTheWriterMakes)
{
    for (uint16_t minor = 0; minor <= 2; minor++) {
        SCOPED_TRACE("minor version " + std::to_string(minor));
        const Layout layout = rich_layout(minor);
        std::map<std::string, std::string> contents;
        const std::string path = "/tmp/super" + std::to_string(minor) + ".img";
        vt::write_file(path, super_image(layout, kRichSize, &contents));

        std::string listing;
        ASSERT_EQ(vt::run_program({kSevenZip, "l", "-slt", path}, &listing), 0) << listing;
        EXPECT_NE(listing.find("Version = 10." + std::to_string(minor) + "\n"), std::string::npos)
            << listing;
        EXPECT_EQ(listing.find("flags: VIRTUAL_AB") != std::string::npos, minor == 2) << listing;
        const auto items = seven_zip_items(listing);
        const std::vector<Partition> &partitions = layout.slots[0].partitions;
        ASSERT_EQ(items.size(), partitions.size()) << listing;
        for (size_t i = 0; i < partitions.size(); i++) {
            const Partition &partition = partitions[i];
            auto item = items[i];
            EXPECT_EQ(item["Path"], partition.name + (partition.size() != 0 ? ".img" : ""));
            EXPECT_EQ(item["Size"], std::to_string(partition.size()));
            EXPECT_EQ(item["Characteristics"], seven_zip_characteristics(partition));
            EXPECT_EQ(item["Blocks"], std::to_string(partition.extents.size()));
            if (!partition.extents.empty()) {
                EXPECT_EQ(item["Offset"],
                          std::to_string(partition.extents[0].physical_sector * kSectorSize));
            }
        }

        const std::string out = "/tmp/extracted" + std::to_string(minor);
        std::string said;
        ASSERT_EQ(vt::run_program({kSevenZip, "x", "-y", "-o" + out, path}, &said), 0) << said;
        for (const Partition &partition : partitions) {
            const std::string file =
                out + "/" + partition.name + (partition.size() != 0 ? ".img" : "");
            EXPECT_TRUE(vt::read_file(file) == contents[partition.name]) << file;
        }
    }
}

TEST_F(SevenZip, RefusesACopyWhoseChecksumsTheWriterDidNotMake)
{
    // What 7zz accepts above is no proof of the checksums unless it checks
    // them: a byte of slot 0's primary tables changed, it refuses the image
    // (the reader here takes the backup).
    const Layout layout = rich_layout(0);
    std::string image = super_image(layout, kRichSize);
    image[primary_metadata_at(4096, 0) + 128 + 3] ^= 1;
    vt::write_file("/tmp/spoiled.img", image);
    std::string listing;
    EXPECT_EQ(vt::run_program({kSevenZip, "l", "-slt", "/tmp/spoiled.img"}, &listing), 2)
        << listing;
    EXPECT_NE(listing.find("Cannot open the file as archive"), std::string::npos) << listing;
    MemoryBytes bytes(image, "super");
    EXPECT_EQ(read_super(bytes, "super").slots, layout.slots);
}

}  // namespace
