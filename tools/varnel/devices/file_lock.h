// SPDX-License-Identifier: Apache-2.0
// One owner at a time for an image or disk file: a command that writes it
// holds it locked exclusively (flock, LOCK_EX) for its whole run, one that
// reads it shares it (LOCK_SH) with other readers. The lock is the file's,
// so every path that reaches it (another spelling, a hard link) meets it,
// and a loop device over the file keeps it open, lock and all, for as long
// as it lives.
#pragma once

#include <string>

namespace varnel::tool {

// Locks the file open as `fd`, named `what` in messages. Where another
// holds it otherwise, throws Failure at once, naming the holder where the
// kernel tells (/proc/locks): "image x.img is being written by another
// varnel, process 1234"; with `wait`, says so on standard error and waits.
void lock_file(int fd, const std::string &what, bool exclusive, bool wait);

}  // namespace varnel::tool
