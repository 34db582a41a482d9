// SPDX-License-Identifier: Apache-2.0
// The fastboot protocol's words as they go over the wire: the commands a
// client sends, and the responses the device gives, each at most 64 bytes:
// four letters, OKAY, FAIL, INFO or DATA, and text after them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::tool::fastboot {

// What either side sends first over TCP, and the version it speaks.
inline constexpr std::string_view kHandshake = "FB01";
// Whether the 4 bytes at `hello` are a client's handshake: "FB" and the
// version it speaks, two digits (the answer says the version spoken here).
bool is_handshake(const char *hello);
// Every packet after the handshake comes after its length: 8 bytes,
// big-endian.
inline constexpr size_t kLengthBytes = 8;
inline constexpr size_t kLongestResponse = 64;
// The text of a response, after its four letters.
inline constexpr size_t kLongestText = kLongestResponse - 4;
// The client sends no longer command; anything longer is no client's.
inline constexpr size_t kLongestCommand = 4096;

enum class Reply { kOkay, kFail, kInfo };

// "OKAY" (or "FAIL", "INFO") and `text`, cut to fit, with "..." where text
// is left out; every byte outside printable ASCII (0x20 to 0x7E) becomes
// '?'.
std::string response(Reply reply, std::string_view text);
// The responses that end a command with `reply` and `text`: one, or, for a
// FAIL whose text does not fit it, the whole text in INFO lines first.
std::vector<std::string> final_responses(Reply reply, std::string_view text);
// A number as the variables say sizes: "0x" and hexadecimal digits,
// "0x100000".
std::string hex_number(uint64_t value);
// "DATA" and `size` as 8 hexadecimal digits: ready for that many bytes.
std::string data_response(uint32_t size);
// `text` in lines that each fit a response, broken at spaces where a line
// can be, so that a message that does not fit one FAIL reads whole in INFO
// lines.
std::vector<std::string> fitting_lines(std::string_view text);

// A command as it came: "flash:system" is verb "flash" and argument
// "system"; "oem stage system" verb "oem", argument "stage system";
// "reboot" verb "reboot", no argument. The verb ends at the first ':' or
// space.
struct Request {
    std::string verb;
    std::string argument;
    bool has_argument = false;
};
Request parse_request(std::string_view packet);

// The size in "download:%08x": 1 to 8 hexadecimal digits and nothing else;
// nullopt for anything else.
std::optional<uint32_t> parse_download_size(std::string_view digits);

// The packet length at `bytes` (kLengthBytes of them).
uint64_t load_length(const unsigned char *bytes);
// `length` as the packet's 8 bytes, into `bytes`.
void store_length(uint64_t length, unsigned char *bytes);

}  // namespace varnel::tool::fastboot
