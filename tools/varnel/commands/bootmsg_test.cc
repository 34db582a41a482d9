// SPDX-License-Identifier: Apache-2.0
// varnel bootmsg test FIELD VALUE [--layout legacy|ab]
#include <string>

#include "commands/boot_message.h"
#include "commands/commands.h"
#include "devices/boot_record.h"
#include "devices/image_mode.h"
#include "failure.h"

namespace varnel::tool {

int run_bootmsg_test(const Invocation &invocation)
{
    ImageMode images(invocation.images, invocation.wait);
    images.open("", false, false);
    images.enter({});
    const HeldLocks owner = images.own(misc_line().kernel_name, kMisc, false);
    MiscMessage message(invocation.layout);
    const BootField &field = *boot_field(boot_layout(invocation.layout), invocation.field);
    // A difference is the status, never a failure thrown: what stops the
    // comparison is trouble (main.cc).
    return field_text(message.bytes(), field) == invocation.value ? 0 : kExitDifferent;
}

}  // namespace varnel::tool
