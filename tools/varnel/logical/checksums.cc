// SPDX-License-Identifier: Apache-2.0
#include "logical/checksums.h"

#include <cstring>

#include "images/digest.h"

namespace varnel::tool::logical {
namespace {

Digest256 sha256(std::string_view bytes)
{
    const DigestValue value = digest_of(DigestKind::kSha256, bytes);
    Digest256 out;
    std::memcpy(out.data(), value.bytes.data(), out.size());
    return out;
}

// The digest of `bytes` with the 32 bytes at `field` taken as zeros.
Digest256 sha256_without(std::string_view bytes, size_t field)
{
    std::string copy(bytes);
    std::memset(copy.data() + field, 0, sizeof(Digest256));
    return sha256(copy);
}

unsigned char *at(std::string *bytes, size_t offset)
{
    return reinterpret_cast<unsigned char *>(bytes->data()) + offset;
}

}  // namespace

Digest256 geometry_checksum(std::string_view geometry)
{
    return sha256_without(geometry.substr(0, kGeometrySize), kGeometryChecksumAt);
}

Digest256 header_checksum(std::string_view header)
{
    return sha256_without(header, kHeaderChecksumAt);
}

Digest256 tables_checksum(std::string_view tables) { return sha256(tables); }

void seal_geometry(std::string *bytes)
{
    if (bytes->size() < kGeometrySize)
        return;
    const Digest256 checksum = geometry_checksum(*bytes);
    std::memcpy(at(bytes, kGeometryChecksumAt), checksum.data(), checksum.size());
}

void seal_metadata(std::string *bytes)
{
    if (bytes->size() < kHeaderSizeV0)
        return;
    const HeaderRecord header = decode_header(at(bytes, 0), bytes->size());
    // The tables' checksum first: the header's covers it.
    if (header.header_size <= bytes->size() &&
        header.tables_size <= bytes->size() - header.header_size) {
        const Digest256 checksum = tables_checksum(
            std::string_view(*bytes).substr(header.header_size, header.tables_size));
        std::memcpy(at(bytes, kTablesChecksumAt), checksum.data(), checksum.size());
    }
    if (header.header_size >= kTablesChecksumAt + sizeof(Digest256) &&
        header.header_size <= bytes->size()) {
        const Digest256 checksum =
            header_checksum(std::string_view(*bytes).substr(0, header.header_size));
        std::memcpy(at(bytes, kHeaderChecksumAt), checksum.data(), checksum.size());
    }
}

}  // namespace varnel::tool::logical
