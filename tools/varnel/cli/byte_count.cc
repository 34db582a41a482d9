// SPDX-License-Identifier: Apache-2.0
#include "cli/byte_count.h"

#include <algorithm>
#include <string_view>

#include "failure.h"

namespace varnel::tool {

uint64_t byte_count(const std::string &text, const std::string &command, const std::string &what,
                    bool zero)
{
    // A unit's place here, plus one, is its power of 1024, so the last loop multiplies scale + 1
    // times: "4M" finds M at 1 and gives 4 * 1024 * 1024 = 4194304.
    constexpr std::string_view kUnits = "KMGT";
    size_t digits = text.find_first_not_of("0123456789");
    std::string_view unit =
        digits == std::string::npos ? "" : std::string_view(text).substr(digits);
    size_t scale = unit.size() == 1 ? kUnits.find(unit[0]) : std::string_view::npos;
    bool valid = digits != 0 && !text.empty() && (unit.empty() || scale != std::string_view::npos);
    uint64_t n = 0;
    for (size_t i = 0; valid && i < std::min(digits, text.size()); i++) {
        // Below this bound any next digit fits, so the sum cannot wrap; the few largest 64-bit
        // counts are refused with it. The loop ends at the first failure, and the n left behind is
        // not used.
        valid = n <= (UINT64_MAX - 9) / 10;
        n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    for (size_t i = 0; valid && !unit.empty() && i <= scale; i++) {
        valid = n <= UINT64_MAX / 1024;
        n *= 1024;
    }
    if (!valid || (n == 0 && !zero))
        throw UsageError(command, what + " " + text + ": give a number of bytes from " +
                                      (zero ? "0" : "1") +
                                      ", with K, M, G or T after it for KiB, MiB, GiB or TiB");
    return n;
}

}  // namespace varnel::tool
