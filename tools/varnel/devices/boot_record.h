// SPDX-License-Identifier: Apache-2.0
// The boot message record in "misc", through the library's own operations.
#pragma once

#include <cstddef>
#include <string>

#include "varnel.h"

namespace varnel::tool {

constexpr char kMisc[] = "misc";
constexpr size_t kRecordSize = VARNEL_BOOT_MESSAGE_SIZE;

// Whether the record holds no command: its first byte 0xFF, as flash reads
// after an erase.
bool record_erased(const std::string &record);
// The boot command the record begins with; "" for an erased record.
std::string boot_command_in(const std::string &record);

// Throws Failure when the library will find no "misc": it would tell only
// its log.
void require_misc();
// The record as the library reads it. Throws Failure.
std::string read_record();
// Throws Failure.
void write_record(const std::string &record);

}  // namespace varnel::tool
