// SPDX-License-Identifier: Apache-2.0
#include "fault_disk.h"

#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/unique_fd.h"
#include "base/with_errno.h"

namespace vt {

using varnel::UniqueFd;
using varnel::with_errno;

namespace {

constexpr fuse_ino_t kDiskIno = 2;
constexpr char kDiskName[] = "disk";
// Nothing but this process changes the file's attributes: the kernel may
// keep them as long as it likes.
constexpr double kForever = 1e6;
// As large as the kernel takes (256 pages); libfuse's buffer is sized for it.
constexpr unsigned kMaxTransfer = 1u << 20;

// A process that dies (killed, or crashed) with writes still in a loop
// device's cache must not hang in its exit. Releasing the device writes them
// back, the server thread is gone by then, and only the release of
// /dev/fuse, which aborts the connection, makes those writes fail instead
// of waiting for good. The kernel closes a dying process's descriptors in
// increasing order and then releases their files in the reverse order, so
// /dev/fuse goes first if its number is above those of the loop devices
// (made after it, with the lowest numbers free).
int above_other_descriptors(int fd)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 256)
        return fd;
    int floor = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1024) - 64);
    if (fd >= floor)
        return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (high < 0)
        return fd;
    close(fd);
    return high;
}

struct Fault {
    DiskRequest::Kind kind;
    bool corrupt;
    uint64_t offset;
    int error;
};

}  // namespace

struct FaultDisk::Server {
    ~Server() { stop(); }
    void stop();

    // Takes the first armed failure of `kind` inside [offset, offset + size):
    // its error, or 0.
    int take_failure(DiskRequest::Kind kind, uint64_t offset, uint64_t size);
    // Waits while a request of `kind` is to be held.
    void wait_if_held(DiskRequest::Kind kind);
    void release();
    void zero(uint64_t offset, uint64_t length);

    std::string mount_dir;
    uint64_t size = 0;
    uint8_t *bytes = nullptr;  // `size` bytes, anonymous memory: untouched pages cost nothing

    mutable std::mutex mutex;
    std::vector<Fault> faults;
    bool keep_discarded = false;
    std::chrono::microseconds write_delay{0};
    // cut_writes_after(): the bytes still to be stored before the cut.
    std::optional<uint64_t> cut_left;
    // What hold() holds: requests of `hold_kind`, past `hold_passing` more.
    bool holding = false;
    DiskRequest::Kind hold_kind = DiskRequest::kWrite;
    size_t hold_passing = 0;
    size_t held = 0;
    mutable std::condition_variable hold_changed;
    // The errors armed for flushes, the next first.
    std::vector<int> flush_failures;
    std::vector<DiskRequest> requests;

    fuse_session *session = nullptr;
    int fuse_fd = -1;  // owned by `session`
    UniqueFd stop_event;
    bool mounted = false;
    std::thread thread;
};

namespace {

FaultDisk::Server *server_of(fuse_req_t req)
{
    return static_cast<FaultDisk::Server *>(fuse_req_userdata(req));
}

void fill_attr(const FaultDisk::Server &s, fuse_ino_t ino, struct stat *st)
{
    *st = {};
    st->st_ino = ino;
    st->st_uid = geteuid();
    st->st_gid = getegid();
    if (ino == kDiskIno) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(s.size);
        st->st_blksize = 4096;
        st->st_blocks = static_cast<blkcnt_t>((s.size + 511) / 512);
    } else {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    }
}

// Reads have no limit of their own (no max_read option): both ways, the
// kernel sends up to max_pages, which libfuse derives from max_write.
void op_init(void *, fuse_conn_info *conn) { conn->max_write = kMaxTransfer; }

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    if (parent != FUSE_ROOT_ID || std::strcmp(name, kDiskName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param entry = {};
    entry.ino = kDiskIno;
    entry.attr_timeout = kForever;
    entry.entry_timeout = kForever;
    fill_attr(*server_of(req), kDiskIno, &entry.attr);
    fuse_reply_entry(req, &entry);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    if (ino != FUSE_ROOT_ID && ino != kDiskIno) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill_attr(*server_of(req), ino, &st);
    fuse_reply_attr(req, &st, kForever);
}

// The open file's handle (fi->fh): whether its close is flushed.
constexpr uint64_t kFlushed = 1;

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    if (ino != kDiskIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    // Every read and write reaches this server: none is answered from, or
    // held back in, a page cache of the file's.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    // A flush waits for a reply: one sent by a process dying with the file
    // open would wait for a server that died with it. Only a file opened for
    // writing while a flush failure is armed is flushed, so that its close
    // can fail.
    FaultDisk::Server &s = *server_of(req);
    bool flushed;
    {
        std::lock_guard lock(s.mutex);
        flushed = (fi->flags & O_ACCMODE) != O_RDONLY && !s.flush_failures.empty();
    }
    fi->noflush = !flushed;
    fi->fh = flushed ? kFlushed : 0;
    fuse_reply_open(req, fi);
}

// The kernel passes the reply to a flush on as the result of close(2).
void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    FaultDisk::Server &s = *server_of(req);
    int error = 0;
    if (fi->fh == kFlushed) {
        std::lock_guard lock(s.mutex);
        if (!s.flush_failures.empty()) {
            error = s.flush_failures.front();
            s.flush_failures.erase(s.flush_failures.begin());
        }
    }
    fuse_reply_err(req, error);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
    if (ino != kDiskIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    FaultDisk::Server &s = *server_of(req);
    s.wait_if_held(DiskRequest::kRead);
    uint64_t offset = static_cast<uint64_t>(off);
    std::string data;
    {
        std::lock_guard lock(s.mutex);
        s.requests.push_back({DiskRequest::kRead, offset, size});
        if (int error = s.take_failure(DiskRequest::kRead, offset, size)) {
            fuse_reply_err(req, error);
            return;
        }
        uint64_t n = offset >= s.size ? 0 : std::min<uint64_t>(size, s.size - offset);
        if (n > 0)
            data.assign(reinterpret_cast<const char *>(s.bytes) + offset, n);
        std::vector<uint64_t> changed;
        for (auto it = s.faults.begin(); it != s.faults.end();) {
            // A second corruption of the same byte would undo the first: it
            // waits for the next read instead.
            if (it->kind == DiskRequest::kRead && it->corrupt && it->offset >= offset &&
                it->offset - offset < n &&
                std::find(changed.begin(), changed.end(), it->offset) == changed.end()) {
                data[it->offset - offset] = static_cast<char>(~data[it->offset - offset]);
                changed.push_back(it->offset);
                it = s.faults.erase(it);
            } else {
                ++it;
            }
        }
    }
    fuse_reply_buf(req, data.data(), data.size());
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
              fuse_file_info *)
{
    if (ino != kDiskIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    FaultDisk::Server &s = *server_of(req);
    s.wait_if_held(DiskRequest::kWrite);
    uint64_t offset = static_cast<uint64_t>(off);
    size_t n;
    std::chrono::microseconds delay;
    {
        std::lock_guard lock(s.mutex);
        delay = s.write_delay;
    }
    if (delay.count() > 0)
        std::this_thread::sleep_for(delay);
    {
        std::lock_guard lock(s.mutex);
        s.requests.push_back({DiskRequest::kWrite, offset, size});
        if (int error = s.take_failure(DiskRequest::kWrite, offset, size)) {
            fuse_reply_err(req, error);
            return;
        }
        if (offset >= s.size) {
            fuse_reply_err(req, ENOSPC);
            return;
        }
        n = static_cast<size_t>(std::min<uint64_t>(size, s.size - offset));
        const bool cut = s.cut_left && *s.cut_left < n;
        if (s.cut_left) {
            n = static_cast<size_t>(std::min<uint64_t>(n, *s.cut_left));
            *s.cut_left -= n;
        }
        std::memcpy(s.bytes + offset, buf, n);
        if (cut) {
            fuse_reply_err(req, EIO);
            return;
        }
    }
    fuse_reply_write(req, n);
}

// The loop driver turns BLKDISCARD into a punched hole and BLKZEROOUT into
// a zeroed range; without this, discarding would fail on a fault disk where
// it works on a loop device over an ordinary file.
void op_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t off, off_t length,
                  fuse_file_info *)
{
    if (ino != kDiskIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (!(mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) ||
        (mode & ~(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE))) {
        fuse_reply_err(req, EOPNOTSUPP);
        return;
    }
    FaultDisk::Server &s = *server_of(req);
    s.wait_if_held(DiskRequest::kDiscard);
    uint64_t offset = static_cast<uint64_t>(off);
    uint64_t len = static_cast<uint64_t>(length);
    {
        std::lock_guard lock(s.mutex);
        s.requests.push_back({DiskRequest::kDiscard, offset, len});
        if (int error = s.take_failure(DiskRequest::kDiscard, offset, len)) {
            fuse_reply_err(req, error);
            return;
        }
        if (offset < s.size && !s.keep_discarded)
            s.zero(offset, std::min(len, s.size - offset));
    }
    fuse_reply_err(req, 0);
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info *) { fuse_reply_err(req, 0); }
void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *) { fuse_reply_err(req, 0); }

fuse_lowlevel_ops make_ops()
{
    fuse_lowlevel_ops ops = {};
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.fallocate = op_fallocate;
    return ops;
}
const fuse_lowlevel_ops kOps = make_ops();

// The server thread waits here for the kernel's next request, and also for
// the word to stop: reading /dev/fuse alone would block until a request came.
ssize_t receive(int fd, void *buf, size_t len, void *userdata)
{
    auto *s = static_cast<FaultDisk::Server *>(userdata);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {s->stop_event.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[1].revents) {
            // libfuse ends its loop, without a word, on ENODEV.
            errno = ENODEV;
            return -1;
        }
        ssize_t n = read(fd, buf, len);
        // The descriptor does not block: a request withdrawn (its caller
        // interrupted) between poll and read leaves nothing to read.
        if (n < 0 && errno == EAGAIN)
            continue;
        return n;
    }
}

ssize_t send(int fd, struct iovec *iov, int count, void *) { return writev(fd, iov, count); }

const fuse_custom_io kIo = {send, receive, nullptr, nullptr};

}  // namespace

int FaultDisk::Server::take_failure(DiskRequest::Kind kind, uint64_t offset, uint64_t length)
{
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->kind == kind && !it->corrupt && it->offset >= offset &&
            it->offset - offset < length) {
            int error = it->error;
            faults.erase(it);
            return error;
        }
    }
    return 0;
}

void FaultDisk::Server::zero(uint64_t offset, uint64_t length)
{
    // Whole pages go back to the kernel (and read as zeros after); the
    // edges are cleared by hand.
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t first = (offset + page - 1) / page * page;
    uint64_t last = (offset + length) / page * page;
    if (first < last && madvise(bytes + first, last - first, MADV_DONTNEED) == 0) {
        std::memset(bytes + offset, 0, first - offset);
        std::memset(bytes + last, 0, offset + length - last);
    } else {
        std::memset(bytes + offset, 0, length);
    }
}

void FaultDisk::Server::wait_if_held(DiskRequest::Kind kind)
{
    std::unique_lock lock(mutex);
    if (!holding || kind != hold_kind)
        return;
    if (hold_passing > 0) {
        hold_passing--;
        return;
    }
    held++;
    hold_changed.notify_all();
    hold_changed.wait(lock, [&] { return !holding; });
    held--;
}

void FaultDisk::Server::release()
{
    {
        std::lock_guard lock(mutex);
        holding = false;
    }
    hold_changed.notify_all();
}

void FaultDisk::Server::stop()
{
    // A request held would keep the server from ever seeing the stop.
    release();
    if (thread.joinable()) {
        uint64_t one = 1;
        (void)!write(stop_event.get(), &one, sizeof(one));
        thread.join();
    }
    // Lazily: a loop device may still hold the file, and the mount must go
    // all the same.
    if (mounted) {
        umount2(mount_dir.c_str(), MNT_DETACH);
        mounted = false;
    }
    if (session) {
        // Closes /dev/fuse: the kernel aborts the connection, so whatever
        // still uses the file gets errors instead of waiting for replies.
        fuse_session_destroy(session);
        session = nullptr;
        fuse_fd = -1;
    }
    if (fuse_fd >= 0) {
        close(fuse_fd);
        fuse_fd = -1;
    }
    if (bytes) {
        munmap(bytes, size);
        bytes = nullptr;
    }
}

void PrintTo(const DiskRequest &request, std::ostream *out)
{
    static const char *const kKinds[] = {"read", "write", "discard"};
    *out << kKinds[request.kind] << "(" << request.offset << ", " << request.size << ")";
}

FaultDisk::FaultDisk() = default;
FaultDisk::~FaultDisk() = default;

std::string FaultDisk::start(const std::string &mount_dir, uint64_t size)
{
    if (server_)
        return "already started";
    if (size == 0)
        return "a disk needs a size";
    auto s = std::make_unique<Server>();
    s->mount_dir = mount_dir;
    s->size = size;
    void *bytes = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bytes == MAP_FAILED)
        return with_errno("mmap " + std::to_string(size) + " bytes");
    s->bytes = static_cast<uint8_t *>(bytes);

    s->stop_event.reset(eventfd(0, EFD_CLOEXEC));
    if (!s->stop_event)
        return with_errno("eventfd");
    s->fuse_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (s->fuse_fd < 0)
        return with_errno("open /dev/fuse");
    s->fuse_fd = above_other_descriptors(s->fuse_fd);

    std::string options = "fd=" + std::to_string(s->fuse_fd) +
                          ",rootmode=40000,user_id=" + std::to_string(geteuid()) +
                          ",group_id=" + std::to_string(getegid()) + ",allow_other";
    if (mount("varnel-fault-disk", mount_dir.c_str(), "fuse.varnel-fault-disk",
              MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return with_errno("mount FUSE on " + mount_dir);
    s->mounted = true;

    char program[] = "varnel-fault-disk";
    char *argv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    s->session = fuse_session_new(&args, &kOps, sizeof(kOps), s.get());
    fuse_opt_free_args(&args);
    if (!s->session)
        return "fuse_session_new failed";
    if (int err = fuse_session_custom_io(s->session, &kIo, s->fuse_fd); err != 0) {
        errno = -err;
        return with_errno("fuse_session_custom_io");
    }

    Server *raw = s.get();
    s->thread = std::thread([raw] {
        fuse_session_loop(raw->session);
        // Ended on its own, not by stop(): nobody would answer the kernel
        // again, so end the connection (the session's descriptor now names
        // another file) rather than leave callers waiting for replies.
        pollfd pfd = {raw->stop_event.get(), POLLIN, 0};
        if (poll(&pfd, 1, 0) == 0)
            dup2(raw->stop_event.get(), raw->fuse_fd);
    });

    // The first look at the file waits for the server's handshake with the
    // kernel: once it is answered, the disk is ready for a loop device.
    struct stat st;
    std::string disk = mount_dir + "/" + kDiskName;
    if (stat(disk.c_str(), &st) != 0)
        return with_errno("stat " + disk);
    if (static_cast<uint64_t>(st.st_size) != size)
        return disk + " has " + std::to_string(st.st_size) + " bytes, not " + std::to_string(size);
    server_ = std::move(s);
    return "";
}

std::string FaultDisk::path() const { return server_ ? server_->mount_dir + "/" + kDiskName : ""; }

uint64_t FaultDisk::size() const { return server_ ? server_->size : 0; }

void FaultDisk::fail_next_read(uint64_t offset, int error)
{
    std::lock_guard lock(server_->mutex);
    server_->faults.push_back({DiskRequest::kRead, false, offset, error});
}

void FaultDisk::slow_writes(std::chrono::microseconds each)
{
    std::lock_guard lock(server_->mutex);
    server_->write_delay = each;
}

void FaultDisk::hold(DiskRequest::Kind kind, size_t passing)
{
    std::lock_guard lock(server_->mutex);
    server_->holding = true;
    server_->hold_kind = kind;
    server_->hold_passing = passing;
}

bool FaultDisk::holds_one() const
{
    std::unique_lock lock(server_->mutex);
    return server_->hold_changed.wait_for(lock, std::chrono::seconds(20),
                                          [&] { return server_->held > 0; });
}

void FaultDisk::release() { server_->release(); }

void FaultDisk::fail_next_write(uint64_t offset, int error)
{
    std::lock_guard lock(server_->mutex);
    server_->faults.push_back({DiskRequest::kWrite, false, offset, error});
}

void FaultDisk::cut_writes_after(std::optional<uint64_t> bytes)
{
    std::lock_guard lock(server_->mutex);
    server_->cut_left = bytes;
}

void FaultDisk::fail_next_discard(uint64_t offset, int error)
{
    std::lock_guard lock(server_->mutex);
    server_->faults.push_back({DiskRequest::kDiscard, false, offset, error});
}

void FaultDisk::corrupt_next_read(uint64_t offset)
{
    std::lock_guard lock(server_->mutex);
    server_->faults.push_back({DiskRequest::kRead, true, offset, 0});
}

void FaultDisk::fail_next_flush(int error)
{
    std::lock_guard lock(server_->mutex);
    server_->flush_failures.push_back(error);
}

void FaultDisk::keep_discarded_bytes(bool keep)
{
    std::lock_guard lock(server_->mutex);
    server_->keep_discarded = keep;
}

size_t FaultDisk::armed_faults() const
{
    std::lock_guard lock(server_->mutex);
    return server_->faults.size() + server_->flush_failures.size();
}

std::vector<DiskRequest> FaultDisk::requests() const
{
    std::lock_guard lock(server_->mutex);
    return server_->requests;
}

void FaultDisk::clear_requests()
{
    std::lock_guard lock(server_->mutex);
    server_->requests.clear();
}

std::string FaultDisk::contents(uint64_t offset, size_t length) const
{
    std::lock_guard lock(server_->mutex);
    if (offset >= server_->size)
        return "";
    length = static_cast<size_t>(std::min<uint64_t>(length, server_->size - offset));
    return std::string(reinterpret_cast<const char *>(server_->bytes) + offset, length);
}

void FaultDisk::set_contents(uint64_t offset, std::string_view bytes)
{
    std::lock_guard lock(server_->mutex);
    if (offset >= server_->size)
        return;
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), server_->size - offset));
    std::memcpy(server_->bytes + offset, bytes.data(), n);
}

}  // namespace vt
