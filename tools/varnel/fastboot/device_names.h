// SPDX-License-Identifier: Apache-2.0
// What the device is called in getvar: its product, against which the
// client's flashall and update check a build's android-info.txt ("require
// board=NAME", a mismatch stopping them, --force or not), and its serial
// number. Each is answered as it is, so that the client's comparison is
// the user's: never escaped, never cut.
#pragma once

#include <string>

#include "cli/invocation.h"

namespace varnel::tool::fastboot {

struct DeviceNames {
    std::string product;
    std::string serialno;
};

// Why `value` cannot be the variable `variable`'s, "" where it can: it
// must be 1 or more bytes of printable ASCII (space to '~'), no more than
// getvar all's line VARIABLE:VALUE leaves of a response.
std::string name_refusal(const std::string &variable, const std::string &value);

// The names the server answers with: --product and --serialno where
// given; else what the kernel was booted with, androidboot.product (or
// androidboot.device) and androidboot.serialno, in /proc/bootconfig, then
// /proc/cmdline; else the machine's DMI product name and the start of its
// /etc/machine-id; else "linux" and "0". A name found that name_refusal
// refuses is passed over, with a warning on standard error.
DeviceNames device_names(const Invocation &invocation);

}  // namespace varnel::tool::fastboot
