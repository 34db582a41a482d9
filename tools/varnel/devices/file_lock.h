// SPDX-License-Identifier: Apache-2.0
// One owner at a time for an image or disk file: a command that writes it
// holds it locked exclusively (flock, LOCK_EX) for its whole run, one that
// reads it shares it (LOCK_SH) with other readers. The lock is the file's,
// so every path that reaches it (another spelling, a hard link) meets it,
// and a loop device over the file keeps it open, lock and all, for as long
// as it lives.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace varnel::tool {

// Locks the file open as `fd`, named `what` in messages. Where another
// holds it otherwise, throws Failure at once, naming the holder where the
// kernel tells (/proc/locks): "image x.img is being written by another
// varnel, process 1234"; with `wait`, says so on standard error and waits.
void lock_file(int fd, const std::string &what, bool exclusive, bool wait);

// The locks one command holds, each file once however many of its paths
// lead there: to the kernel two opens of one file are two owners, even in
// one process, and the second lock would be refused by the first.
class HeldLocks {
public:
    // As lock_file, for the file open as `fd`; the lock is held by a
    // duplicate of it, for as long as the set. A file held already is
    // locked again only to make a shared lock exclusive.
    void lock(int fd, const std::string &what, bool exclusive, bool wait);

private:
    struct Held {
        dev_t device;
        ino_t inode;
        bool exclusive;
        UniqueFd fd;
    };
    std::vector<Held> held_;
};

}  // namespace varnel::tool
