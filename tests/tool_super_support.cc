// SPDX-License-Identifier: Apache-2.0
#include "tool_super_support.h"

#include <gtest/gtest.h>

#include "failure.h"
#include "logical/super_reader.h"

namespace vt::super {

// Holds what the super tests share: running the tool, decoding a super, and picking slots out of
// the JSON output. A metadata or output problem is recorded as a nonfatal test failure, so the
// caller still gets a value back and runs on.
ToolRun run_super(const std::string &image, const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"--image", "super=" + image, "super"};
    all.insert(all.end(), args.begin(), args.end());
    return run_tool(all);
}

Layout layout_of(const std::string &bytes)
{
    MemoryBytes memory(bytes, "super");
    Super read;
    try {
        read = read_super(memory, "super");
    } catch (const varnel::tool::Failure &failure) {
        // Only the failure is recorded here; `read` keeps its default value, so the caller then
        // compares an empty layout.
        ADD_FAILURE() << "the metadata cannot be read: " << failure.what();
    }
    return {read.geometry, read.slots};
}

std::vector<nlohmann::json> slots_shown(const ToolRun &show)
{
    std::vector<nlohmann::json> slots;
    // With exceptions off, output that is not JSON comes back as a discarded value.
    const nlohmann::json shown = nlohmann::json::parse(show.out, nullptr, false);
    if (shown.is_discarded() || !shown.contains("slots")) {
        ADD_FAILURE() << "super show --json said no slots: " << describe(show);
        return slots;
    }
    for (nlohmann::json slot : shown["slots"]) {
        slot.erase("free");
        slots.push_back(slot);
    }
    return slots;
}

}  // namespace vt::super
