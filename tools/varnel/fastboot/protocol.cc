// SPDX-License-Identifier: Apache-2.0
#include "fastboot/protocol.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace varnel::tool::fastboot {
namespace {

// These three bytes count toward the limit: a cut text keeps 57 of its own bytes, so the packet
// still ends at 64.
constexpr std::string_view kLeftOut = "...";

// Clients show a response's text as it comes, on a terminal: a byte past
// printable ASCII could drive it, or be half of a character whose other
// half was cut.
std::string shown(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        unsigned char byte = static_cast<unsigned char>(c);
        // Each bad byte becomes one '?', so the length never changes and a text measured before
        // this still fits after it.
        if (byte < 0x20 || byte > 0x7E)
            c = '?';
    }
    return out;
}

}  // namespace

// Reads four bytes without a length check, so callers receive kHandshake.size() bytes first. The
// version is not compared: "FB99" passes as "FB01" does.
bool is_handshake(const char *hello)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return hello[0] == 'F' && hello[1] == 'B' && digit(hello[2]) && digit(hello[3]);
}

std::string response(Reply reply, std::string_view text)
{
    std::string out = reply == Reply::kOkay ? "OKAY" : reply == Reply::kFail ? "FAIL" : "INFO";
    if (text.size() <= kLongestText) {
        out += shown(text);
        return out;
    }
    out += shown(text.substr(0, kLongestText - kLeftOut.size()));
    out += kLeftOut;
    return out;
}

std::vector<std::string> final_responses(Reply reply, std::string_view text)
{
    std::vector<std::string> responses;
    // Only a FAIL is spelled out in INFO lines; a long OKAY is just cut. The reply itself goes
    // last, since it is what ends the command.
    if (reply == Reply::kFail && text.size() > kLongestText) {
        for (const std::string &line : fitting_lines(text))
            responses.push_back(response(Reply::kInfo, line));
    }
    responses.push_back(response(reply, text));
    return responses;
}

std::string hex_number(uint64_t value)
{
    // Room for "0x", up to 16 digits and the terminating NUL, 19 bytes.
    char out[24];
    std::snprintf(out, sizeof(out), "0x%" PRIx64, value);
    return out;
}

std::string data_response(uint32_t size)
{
    char out[16];
    std::snprintf(out, sizeof(out), "DATA%08x", size);
    return out;
}

std::vector<std::string> fitting_lines(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        size_t end = std::min(text.size(), kLongestText);
        if (end < text.size()) {
            // Looks one byte past the limit, so a word ending exactly at byte 60 with a space
            // after it stays whole. A space at index 0 is passed over, as breaking there would
            // give an empty line.
            size_t space = text.substr(0, end + 1).rfind(' ');
            if (space != std::string_view::npos && space > 0)
                end = space;
        }
        lines.push_back(shown(text.substr(0, end)));
        text.remove_prefix(end);
        while (!text.empty() && text.front() == ' ')
            text.remove_prefix(1);
    }
    return lines;
}

Request parse_request(std::string_view packet)
{
    Request request;
    // Later separators stay in the argument. "flash:" has an empty argument but has_argument set,
    // which tells it from "flash".
    size_t end = packet.find_first_of(": ");
    request.verb = std::string(packet.substr(0, end));
    if (end != std::string_view::npos) {
        request.argument = std::string(packet.substr(end + 1));
        request.has_argument = true;
    }
    return request;
}

std::optional<uint32_t> parse_download_size(std::string_view digits)
{
    // Eight digits fill 32 bits exactly, so the shift below cannot overflow. Leading zeros count:
    // "000000001" is refused.
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    uint32_t size = 0;
    for (char c : digits) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // For "1f", 1 becomes 1 << 4 | 15, which is 31.
        size = size << 4 | digit;
    }
    return size;
}

uint64_t load_length(const unsigned char *bytes)
{
    uint64_t length = 0;
    for (size_t i = 0; i < kLengthBytes; i++)
        length = length << 8 | bytes[i];
    return length;
}

void store_length(uint64_t length, unsigned char *bytes)
{
    // Fills from the last byte back, lowest bits first: 256 puts 0 in bytes[7] and 1 in bytes[6].
    for (size_t i = kLengthBytes; i-- > 0;) {
        bytes[i] = static_cast<unsigned char>(length);
        length >>= 8;
    }
}

}  // namespace varnel::tool::fastboot
