// SPDX-License-Identifier: Apache-2.0
// JSON on standard output.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>

namespace varnel::tool {

// `value` and a line end; `indent` as nlohmann's dump() takes it (-1: one
// line).
void print_json(const nlohmann::ordered_json &value, int indent);

// The seconds since `start`, to the millisecond, as summaries give them.
double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace varnel::tool
