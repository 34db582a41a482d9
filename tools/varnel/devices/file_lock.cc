// SPDX-License-Identifier: Apache-2.0
#include "devices/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "devices/proc_file.h"
#include "failure.h"

namespace varnel::tool {
namespace {

// Takes BSD locks on open files and, when one is refused, reads the kernel's lock list to tell who
// is in the way. lock_file tries without blocking first, and a refusal sends it to /proc/locks,
// where holders are matched by device and inode. If every holder found is a varnel among this
// process's ancestors, the refusal passes as success; otherwise it becomes a Failure, or a message
// and a blocking wait. HeldLocks builds on lock_file and keeps one locked descriptor per file.
struct Holder {
    long pid = 0;
    bool writing = false;
    std::string program;
};

// The holders of a BSD lock on the file `st`, from the kernel's list:
// "1: FLOCK  ADVISORY  WRITE 1234 08:01:131073 0 EOF", the device's
// numbers in hexadecimal; lines with "->" are waiters.
std::vector<Holder> holders_of(const struct stat &st)
{
    std::vector<Holder> holders;
    std::optional<std::string> text = read_proc_file("/proc/locks");
    if (!text)
        return holders;
    // Compared as text with the line's sixth field, so the padding has to be the kernel's: major 8
    // and minor 1 must come out as "08:01", not "8:1", or no holder is ever found.
    char wanted[64];
    std::snprintf(wanted, sizeof(wanted), "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, type, advisory, mode, pid, file;
        // On a waiter's line the arrow stands where a holder's has the type, so it lands in
        // `type`.
        if (!(fields >> id >> type) || type == "->" || type != "FLOCK")
            continue;
        if (!(fields >> advisory >> mode >> pid >> file) || file != wanted)
            continue;
        Holder holder;
        holder.pid = std::strtol(pid.c_str(), nullptr, 10);
        holder.writing = mode == "WRITE";
        const std::string comm_path = "/proc/" + pid + "/comm";
        // The holder may have exited since the list was read; its program then stays empty and the
        // pid alone is reported.
        if (std::optional<std::string> comm = read_proc_file(comm_path.c_str())) {
            holder.program = *comm;
            while (!holder.program.empty() && holder.program.back() == '\n')
                holder.program.pop_back();
        }
        holders.push_back(std::move(holder));
    }
    return holders;
}

// Whether `pid` is this process's parent, or its parent's, and so on.
bool runs_this(long pid)
{
    // Starts at the parent, so this process's own pid does not count. The walk ends at pid 1 or 0,
    // and the depth bound ends it even if the tree changes meanwhile.
    long at = getppid();
    for (int depth = 0; at > 1 && depth < 256; depth++) {
        if (at == pid)
            return true;
        const std::string status_path = "/proc/" + std::to_string(at) + "/status";
        std::optional<std::string> status = read_proc_file(status_path.c_str());
        const size_t field = status ? status->find("\nPPid:") : std::string::npos;
        if (field == std::string::npos)
            return false;
        // The 6 skips "\nPPid:"; strtol passes over the blank after it.
        at = std::strtol(status->c_str() + field + 6, nullptr, 10);
    }
    return false;
}

// A varnel that runs a program (exec) holds its images and disks for that
// program: a varnel the program runs works on them under its lock.
bool held_for_this(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    const std::vector<Holder> holders = holders_of(st);
    // An empty list must count as no: all_of over nothing is true, and a lock whose holder cannot
    // be seen would be ignored.
    return !holders.empty() && std::all_of(holders.begin(), holders.end(), [](const Holder &h) {
        return h.pid > 0 && h.program == "varnel" && runs_this(h.pid);
    });
}

std::string held(int fd, const std::string &what)
{
    struct stat st;
    std::optional<Holder> holder;
    if (fstat(fd, &st) == 0) {
        std::vector<Holder> holders = holders_of(st);
        if (!holders.empty())
            holder = holders.front();
    }
    if (!holder || holder->pid <= 0)
        return what + " is in use: another program holds it locked";
    const std::string process = "process " + std::to_string(holder->pid);
    if (holder->program == "varnel")
        return what + " is being " + (holder->writing ? "written" : "read") +
               " by another varnel, " + process;
    return what + " is in use: " + process +
           (holder->program.empty() ? "" : " (" + holder->program + ")") + " holds it locked";
}

}  // namespace

void lock_file(int fd, const std::string &what, bool exclusive, bool wait)
{
    const int kind = exclusive ? LOCK_EX : LOCK_SH;
    // Tried without blocking even with `wait`, so that the message naming the holder is printed
    // before the process goes to sleep.
    if (flock(fd, kind | LOCK_NB) == 0)
        return;
    if (errno != EWOULDBLOCK)
        throw Failure(with_errno("cannot lock " + what));
    // Returns with no lock taken on `fd`: the ancestor's lock stands in for it.
    if (held_for_this(fd))
        return;
    const std::string why = held(fd, what);
    if (!wait)
        throw Failure(why + ": give --wait to wait for it");
    std::fprintf(stderr, "varnel: %s: waiting for it (--wait)\n", why.c_str());
    while (flock(fd, kind) != 0) {
        if (errno != EINTR)
            throw Failure(with_errno("cannot lock " + what));
    }
}

void HeldLocks::lock(int fd, const std::string &what, bool exclusive, bool wait)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw Failure(with_errno("cannot lock " + what));
    for (Held &held : held_) {
        if (held.device != st.st_dev || held.inode != st.st_ino)
            continue;
        if (exclusive && !held.exclusive) {
            // The upgrade goes through the descriptor kept from the first call, since flock
            // converts a lock only on the open file that has it. The flag changes after success,
            // so a throw leaves it false.
            lock_file(held.fd.get(), what, true, wait);
            held.exclusive = true;
        }
        return;
    }
    // A duplicate shares the open file description that owns the lock, so the lock outlasts the
    // caller's closing of `fd`.
    UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own)
        throw Failure(with_errno("cannot lock " + what));
    lock_file(own.get(), what, exclusive, wait);
    held_.push_back({st.st_dev, st.st_ino, exclusive, std::move(own)});
}

}  // namespace varnel::tool
