// SPDX-License-Identifier: Apache-2.0
// What the tests of the logical partitions' metadata share: the public
// test images (kept with the fuzzer's seeds), a layout of the kinds those
// images lack (several extents, groups, both slots' names, a zero extent,
// each minor version), whole super images made of a layout by the writer,
// and the fields of a copy set by offset, as a hostile image sets them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "logical/operations.h"

namespace vt::super {

using namespace varnel::tool::logical;

// A public test image (or another file of tests/fuzz/corpus/super/) whole.
std::string fixture(const std::string &name);
// SHA-256 in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

// The size of the super that rich_layout() describes.
constexpr uint64_t kRichSize = 4 << 20;

// Two slots of metadata 10.`minor`, alike: groups "default", "main_a" and
// "main_b" (2 MiB each); system_a (READONLY, two extents), vendor_a,
// system_b (with a zero extent between two linear ones), vendor_b (none)
// and "product" (SLOT_SUFFIXED, in "default"). Minor 1 adds UPDATED to
// vendor_a; minor 2 adds DISABLED to vendor_b and the header flag
// VIRTUAL_AB_DEVICE.
Layout rich_layout(uint16_t minor);

// A whole super of `size` bytes: `layout`'s metadata area, then every
// linear extent of slot 0's partitions filled with bytes of its own
// pattern. `contents` (when given) gets each of slot 0's partitions' bytes
// as its extents give them, zero extents as zeros.
std::string super_image(const Layout &layout, uint64_t size,
                        std::map<std::string, std::string> *contents = nullptr);

// The message of the Failure that `action` throws ("" for none), and with
// it the status it carries (0 for none).
std::string failure_of(const std::function<void()> &action);
std::pair<std::string, int> failure_and_status(const std::function<void()> &action);

// A case's description as a test's name: "a_group_given_twice".
std::string test_name(const char *what);

// Debian's 7zz, which lists (`7zz l -slt`) and extracts (`7zz x`) a super
// image's logical partitions, reading its primary geometry and slot 0's
// primary metadata alone.
constexpr const char *kSevenZip = "/usr/bin/7zz";
// Its listing: one map of fields for each item ("Path = system_a.img").
std::vector<std::map<std::string, std::string>> seven_zip_items(const std::string &listing);
// What the listing says of a partition: "group:1 READONLY".
std::string seven_zip_characteristics(const Partition &partition);

// A little-endian field of `width` bytes at `at`.
uint64_t field(std::string_view bytes, size_t at, size_t width);
void set_field(std::string *bytes, size_t at, size_t width, uint64_t value);

}  // namespace vt::super
