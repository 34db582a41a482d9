// SPDX-License-Identifier: Apache-2.0
// varnel fastbootd, driven by Debian's fastboot client.
#include <gtest/gtest.h>
