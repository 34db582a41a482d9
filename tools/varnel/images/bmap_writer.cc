// SPDX-License-Identifier: Apache-2.0
// A block map written as a file: a few fixed elements, each value escaped
// as XML's text and attributes need, whatever it holds.
#include <stdexcept>
#include <string>
#include <string_view>

#include "images/bmap.h"

namespace varnel::tool {
namespace {

// Adds to `out` without clearing it, and looks only at `text`, so the ampersands it writes are not
// escaped again: a<b becomes a&lt;b.
void append_escaped(std::string *out, std::string_view text)
{
    for (char c : text) {
        switch (c) {
        case '&':
            *out += "&amp;";
            break;
        case '<':
            *out += "&lt;";
            break;
        case '>':
            *out += "&gt;";
            break;
        case '"':
            *out += "&quot;";
            break;
        case '\'':
            *out += "&apos;";
            break;
        default:
            *out += c;
        }
    }
}

// <NAME> VALUE </NAME> on a line of its own; where VALUE begins.
size_t append_element(std::string *out, std::string_view name, std::string_view value)
{
    *out += "    <";
    *out += name;
    *out += "> ";
    // Taken after the opening tag and its space, so that the caller can overwrite the value in
    // place.
    size_t at = out->size();
    append_escaped(out, value);
    *out += " </";
    *out += name;
    *out += ">\n";
    return at;
}

}  // namespace

// Both ends are included: blocks 5 to 9 give "5-9", block 5 alone gives "5".
std::string range_text(const BmapRange &range)
{
    std::string text = std::to_string(range.first);
    if (range.last != range.first) {
        text += '-';
        text += std::to_string(range.last);
    }
    return text;
}

// Writes the whole text with a placeholder for its own checksum, takes the digest of that text,
// then puts the digest in the placeholder's place.
std::string block_map_text(const BlockMap &map)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!-- The block map of an image: the blocks that hold data, in ranges,\n"
                      "     each with the digest of its bytes; the other blocks are zeros. -->\n"
                      "<bmap version=\"2.0\">\n";
    append_element(&out, "ImageSize", std::to_string(map.image_size));
    append_element(&out, "BlockSize", std::to_string(map.block_size));
    append_element(&out, "BlocksCount", std::to_string(map.blocks_count));
    append_element(&out, "MappedBlocksCount", std::to_string(map.mapped_count));
    append_element(&out, "ChecksumType", digest_type_name(map.checksum));
    // The map's own checksum is of the file with its value as zeros.
    const size_t size = 2 * digest_size(map.checksum);
    // Two hex digits a byte, so SHA-256's 32 bytes take 64 zeros. The offset stays right because
    // everything after this is only appended.
    const size_t checksum_at = append_element(&out, "BmapFileChecksum", std::string(size, '0'));
    out += "    <BlockMap>\n";
    for (const BmapRange &range : map.ranges) {
        out += "        <Range";
        // A range without a digest is written with no chksum attribute at all.
        if (range.digest) {
            if (range.digest->size != digest_size(map.checksum))
                throw std::logic_error("a range's digest is not of the map's kind");
            out += " chksum=\"";
            append_escaped(&out, range.digest->hex());
            out += '"';
        }
        out += "> ";
        append_escaped(&out, range_text(range));
        out += " </Range>\n";
    }
    out += "    </BlockMap>\n"
           "</bmap>\n";
    // The digest is worked out while `out` still holds the zeros, and it is as long as they are,
    // so nothing after it moves. Whoever checks the file has to put the zeros back first.
    out.replace(checksum_at, size, digest_of(map.checksum, out).hex());
    return out;
}

// Takes one add() for each block, in order from block 0, then one finish().
BlockMapBuilder::BlockMapBuilder(uint64_t image_size, uint32_t block_size)
    : digest_(DigestKind::kSha256)
{
    if (block_size == 0)
        throw std::logic_error("a block map of blocks of no bytes");
    map_.version = "2.0";
    map_.image_size = image_size;
    map_.block_size = block_size;
    // A last block that is only partly filled counts as one: 10000 bytes in blocks of 4096 give 2
    // and 1 more, 3. Adding the remainder's block separately also avoids the overflow that
    // rounding `image_size` up first could cause.
    map_.blocks_count = image_size / block_size + (image_size % block_size != 0);
    map_.checksum = DigestKind::kSha256;
}

void BlockMapBuilder::add(const void *bytes, size_t length, bool mapped)
{
    if (next_ >= map_.blocks_count)
        throw std::logic_error("a block past the map's image");
    if (!mapped) {
        close_range();
    } else {
        // Neighbouring mapped blocks share one range and one running digest, which is restarted
        // only when a range opens. Blocks mapped, mapped, unmapped, mapped give the ranges 0-1 and
        // 3.
        if (open_) {
            map_.ranges.back().last = next_;
        } else {
            digest_.restart();
            map_.ranges.push_back({next_, next_, std::nullopt});
            open_ = true;
        }
        digest_.update(bytes, length);
        map_.mapped_count++;
    }
    next_++;
}

void BlockMapBuilder::close_range()
{
    // Reached with nothing open on a run of unmapped blocks, or when finish() follows one.
    if (!open_)
        return;
    map_.ranges.back().digest = digest_.finish();
    open_ = false;
}

BlockMap BlockMapBuilder::finish()
{
    if (next_ != map_.blocks_count)
        throw std::logic_error("a block map finished before the image's end");
    // A range that reaches the image's last block has had no unmapped block to close it, and would
    // be left without its digest.
    close_range();
    // The map is moved out, so the builder is done with after this.
    return std::move(map_);
}

}  // namespace varnel::tool
