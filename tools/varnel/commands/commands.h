// SPDX-License-Identifier: Apache-2.0
// The commands; each returns the tool's exit status or throws Failure.
#pragma once

#include "cli/invocation.h"

namespace varnel::tool {

int run_partitions(const Invocation &invocation);
int run_bootmsg_get(const Invocation &invocation);
// bootmsg set and bootmsg clear.
int run_bootmsg_set(const Invocation &invocation);
// 0 when the field holds the value, 1 when not.
int run_bootmsg_test(const Invocation &invocation);
// slots and slots set-active.
int run_slots(const Invocation &invocation);
// slots init [--slots N] [--force]: fresh slot metadata.
int run_slots_init(const Invocation &invocation);
int run_erase(const Invocation &invocation);
int run_format(const Invocation &invocation);
int run_mount(const Invocation &invocation);
int run_write(const Invocation &invocation);
int run_read(const Invocation &invocation);
int run_verify(const Invocation &invocation);
int run_exec(const Invocation &invocation);
// Serves fastboot clients until one asks for a reboot.
int run_fastbootd(const Invocation &invocation);
// super and super show.
int run_super_show(const Invocation &invocation);
// 0 when every copy of the metadata is sound and alike, 1 when one is not
// but every slot keeps a sound copy, 2 otherwise.
int run_super_check(const Invocation &invocation);
// super create, resize, delete, update and init.
int run_super_change(const Invocation &invocation);

}  // namespace varnel::tool
