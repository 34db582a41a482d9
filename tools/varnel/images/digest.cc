// SPDX-License-Identifier: Apache-2.0
#include "images/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/errno_guard.h"
#include "failure.h"

namespace varnel::tool {
namespace {

// libcrypto's failure, with the reason it queued for it.
[[noreturn]] void crypto_failure(DigestKind kind, const char *doing)
{
    std::string text = "libcrypto cannot ";
    text += doing;
    text += ' ';
    text += digest_display_name(kind);
    // ERR_get_error takes the oldest entry in this thread's queue, and clearing drops the rest so
    // that a later failure cannot report a stale reason. With nothing queued it returns 0, and the
    // message ends at the digest's name.
    unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error != 0) {
        char reason[256];
        ERR_error_string_n(error, reason, sizeof(reason));
        text += ": ";
        text += reason;
    }
    throw Failure(text);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string_view digest_type_name(DigestKind kind)
{
    return kind == DigestKind::kSha1 ? "sha1" : "sha256";
}

std::string_view digest_display_name(DigestKind kind)
{
    return kind == DigestKind::kSha1 ? "SHA-1" : "SHA-256";
}

size_t digest_size(DigestKind kind) { return kind == DigestKind::kSha1 ? 20 : 32; }

std::string DigestValue::hex() const
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (size_t i = 0; i < size; i++) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

std::optional<DigestValue> digest_from_hex(std::string_view text, size_t size)
{
    DigestValue value;
    // The size is tested first, which keeps the loop within the 32-byte array and 2 * size from
    // overflowing. A size of 20 needs exactly 40 characters.
    if (size > value.bytes.size() || text.size() != 2 * size)
        return std::nullopt;
    for (size_t i = 0; i < size; i++) {
        int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // The first character is the high half: "a7" gives 10 << 4 | 7, which is 167.
        value.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    value.size = static_cast<uint8_t>(size);
    return value;
}

void Digest::FreeMd::operator()(EVP_MD *md) const
{
    ErrnoGuard keep;
    EVP_MD_free(md);
}

void Digest::FreeContext::operator()(EVP_MD_CTX *context) const
{
    ErrnoGuard keep;
    EVP_MD_CTX_free(context);
}

Digest::Digest(DigestKind kind)
    : kind_(kind),
      // Fetched once: a digest's context made from the fetched algorithm
      // costs one allocation less at each restart than one made by name.
      md_(EVP_MD_fetch(nullptr, kind == DigestKind::kSha1 ? "SHA1" : "SHA256", nullptr)),
      context_(EVP_MD_CTX_new())
{
    // Both members are already constructed here, so throwing still releases whichever of them was
    // obtained.
    if (!md_)
        crypto_failure(kind_, "find");
    if (!context_)
        crypto_failure(kind_, "make a context for");
    restart();
}

Digest::~Digest() = default;

void Digest::restart()
{
    if (EVP_DigestInit_ex2(context_.get(), md_.get(), nullptr) != 1)
        crypto_failure(kind_, "begin");
}

void Digest::update(const void *bytes, size_t length)
{
    // An empty piece changes no digest, and skipping it keeps a null pointer, as an empty
    // string_view may have, from reaching libcrypto.
    if (length != 0 && EVP_DigestUpdate(context_.get(), bytes, length) != 1)
        crypto_failure(kind_, "compute");
}

DigestValue Digest::finish()
{
    // The array starts as zeros and SHA-1 fills only 20 of its 32 bytes. The other 12 stay zero,
    // which the defaulted operator== relies on, since it compares the whole array.
    DigestValue value;
    unsigned int size = 0;
    // The context stays allocated after this call, but takes no more bytes until restart()
    // initialises it again.
    if (EVP_DigestFinal_ex(context_.get(), value.bytes.data(), &size) != 1 ||
        size != digest_size(kind_))
        crypto_failure(kind_, "end");
    value.size = static_cast<uint8_t>(size);
    return value;
}

DigestValue digest_of(DigestKind kind, std::string_view bytes)
{
    Digest digest(kind);
    digest.update(bytes.data(), bytes.size());
    return digest.finish();
}

}  // namespace varnel::tool
