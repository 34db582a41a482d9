// SPDX-License-Identifier: Apache-2.0
// A disk that sees every request a loop device over it makes, and can fail
// or change any one of them: a one-file FUSE file system served by a thread
// of the test process. Its file is opened for direct I/O, so no page cache
// on the FUSE side can answer a request in the disk's place.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct DiskRequest {
    // kDiscard: a hole punched or a range zeroed (BLKDISCARD, BLKZEROOUT).
    enum Kind { kRead, kWrite, kDiscard } kind;
    uint64_t offset;
    uint64_t size;
    bool operator==(const DiskRequest &) const = default;
};
void PrintTo(const DiskRequest &request, std::ostream *out);

class FaultDisk {
public:
    FaultDisk();
    FaultDisk(const FaultDisk &) = delete;
    FaultDisk &operator=(const FaultDisk &) = delete;
    // Stops the server and unmounts. Never waits for the kernel: a loop
    // device still over the file gets errors from then on, and detaches
    // when its last user closes it.
    ~FaultDisk();

    // Mounts at `mount_dir` a file system with one file, "disk", of `size`
    // bytes, all zeros. "" on success, otherwise why it cannot be made.
    std::string start(const std::string &mount_dir, uint64_t size);
    std::string path() const;
    uint64_t size() const;

    // One-shot faults, each used up by the first request of its kind whose
    // byte range holds `offset`; `error` is a positive errno value. A failed
    // request stores nothing. A failure armed for a read wins over a
    // corruption armed for the same read, which then stays armed.
    // The kernel does not pass every failure on: a buffered read whose
    // request fails is tried once more, so it takes two failures to fail
    // it; and read-ahead can use up a fault armed beyond the block asked for.
    void fail_next_read(uint64_t offset, int error = EIO);
    void fail_next_write(uint64_t offset, int error = EIO);
    void fail_next_discard(uint64_t offset, int error = EIO);
    // That read returns the stored bytes with the byte at `offset` inverted;
    // what is stored stays as it was.
    void corrupt_next_read(uint64_t offset);
    // From now on, while `keep`, every discard is answered as done but
    // stores nothing: the disk is one that need not read back zeros after
    // a discard, and returns what it held.
    void keep_discarded_bytes(bool keep = true);
    // From now on every write request waits `each` before it is stored: a
    // disk slow enough that a write can be stopped half way through.
    void slow_writes(std::chrono::microseconds each);
    // From now on the disk stores the first `bytes` it is asked to write,
    // in the order the writes come, and then no more: a write that reaches
    // past them is stored up to there and fails (EIO), as does every write
    // after it, as at a power cut. std::nullopt ends the cut.
    void cut_writes_after(std::optional<uint64_t> bytes);
    // From now on the requests of `kind` after the first `passing` of them
    // wait unanswered until release(): what made one is held inside it (a
    // tool inside a discard, a write or a read), for as long as the test
    // needs. The disk answers one request at a time: those of every kind
    // that come after one held wait behind it, and a request that the
    // disk has listed (requests()) has gone past the hold.
    void hold(DiskRequest::Kind kind, size_t passing = 0);
    // Whether a request is held, waiting a generous while for one.
    bool holds_one() const;
    // Answers the requests held, and holds no more.
    void release();
    // The next close(2) of the disk's file opened for writing after this
    // call fails with `error`: the kernel flushes the file at each close and
    // passes the flush's answer on. A loop device over the disk never
    // closes it so: the disk's file itself must be what is opened. Only a
    // file opened for writing while a flush failure is armed is flushed at
    // all, since a process that dies with such a file open waits in its exit
    // for the server that died with it, until the FUSE connection is
    // aborted: keep it open no longer than the call that closes it.
    void fail_next_flush(int error = EIO);
    // Faults armed and not yet used up.
    size_t armed_faults() const;

    // Every read, write and discard received, in order, faulted ones too.
    std::vector<DiskRequest> requests() const;
    void clear_requests();

    // The stored bytes, read or changed behind the device's back.
    std::string contents(uint64_t offset, size_t length) const;
    void set_contents(uint64_t offset, std::string_view bytes);

    // Named here only for the server's callbacks.
    struct Server;

private:
    std::unique_ptr<Server> server_;
};

}  // namespace vt
