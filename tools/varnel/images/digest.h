// SPDX-License-Identifier: Apache-2.0
// The digests block maps give of their ranges and of themselves, computed
// by OpenSSL's libcrypto.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::tool {

enum class DigestKind { kSha1, kSha256 };

// "sha1", "sha256": as a map's ChecksumType names them.
std::string_view digest_type_name(DigestKind kind);
// "SHA-1", "SHA-256": as the messages name them.
std::string_view digest_display_name(DigestKind kind);
// Bytes of a digest: 20, 32.
size_t digest_size(DigestKind kind);

// A digest's bytes, the first `size` of `bytes` used.
struct DigestValue {
    std::array<uint8_t, 32> bytes{};
    uint8_t size = 0;

    bool operator==(const DigestValue &other) const = default;
    // In lower-case hexadecimal, as maps write it.
    std::string hex() const;
};

// `text` read as hexadecimal of either case; nullopt where it is not
// exactly that many bytes of it.
std::optional<DigestValue> digest_from_hex(std::string_view text, size_t size);

// One digest computed over bytes handed in pieces, made anew for each
// stretch with restart(), without making another context.
class Digest {
public:
    // Throws Failure where libcrypto cannot compute `kind`.
    explicit Digest(DigestKind kind);
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;
    ~Digest();

    DigestKind kind() const { return kind_; }
    // A new digest, of nothing yet. Throws Failure.
    void restart();
    void update(const void *bytes, size_t length);
    // The digest of what came since restart(). Throws Failure.
    DigestValue finish();

private:
    struct FreeMd {
        void operator()(EVP_MD *md) const;
    };
    struct FreeContext {
        void operator()(EVP_MD_CTX *context) const;
    };

    DigestKind kind_;
    std::unique_ptr<EVP_MD, FreeMd> md_;
    std::unique_ptr<EVP_MD_CTX, FreeContext> context_;
};

// The digest of `bytes` whole. Throws Failure.
DigestValue digest_of(DigestKind kind, std::string_view bytes);

}  // namespace varnel::tool
