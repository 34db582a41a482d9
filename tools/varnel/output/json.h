// SPDX-License-Identifier: Apache-2.0
// JSON on standard output.
#pragma once

#include <nlohmann/json.hpp>

namespace varnel::tool {

// `value` and a line end; `indent` as nlohmann's dump() takes it (-1: one
// line).
void print_json(const nlohmann::ordered_json &value, int indent);

}  // namespace varnel::tool
