// SPDX-License-Identifier: Apache-2.0
#include "tool_support.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "sandbox.h"

#ifndef VT_TOOL
#error "VT_TOOL must name the tool's binary"
#endif

namespace vt {

// Starts the tool as a child process and gathers its exit status, standard output and standard
// error, either in one call or while a test goes on beside it. One-shot runs pass an argument
// vector to run_process; the two classes fork through start_tool and reap the child themselves.
// Their pid_ is the shared state that matters: above zero it is a child still owed a waitpid, and
// wait() sets it to -1 so that the destructor leaves it alone. With a terminal, a reader thread
// fills screen_ under mutex_ while the test thread queries it. The remaining helpers feed FIFOs,
// poll the kernel's view of processes, locks and loop devices, and build disk images and sysfs
// entries.
std::string describe(const ToolRun &run)
{
    return "status " + std::to_string(run.status) + "\nstdout:\n" + run.out + "\nstderr:\n" +
           run.err;
}

// A final newline adds no empty last line, but empty lines within the text are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // Without a newline end is npos, and the oversized count makes substr stop at the end of
        // the text.
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

ToolRun run_tool(const std::vector<std::string> &args, const ToolOptions &options)
{
    std::vector<std::string> argv = {VT_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options);
}

// `redirections` is pasted into the script as shell syntax, unlike the arguments. The exec puts
// the tool in the shell's place, so the status is the tool's own.
ToolRun run_tool_redirected(const std::vector<std::string> &args, const std::string &redirections)
{
    // The shell's $0 is the tool and "$@" its arguments, so that no
    // argument is quoted by hand.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirections,
                                     VT_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

namespace {

std::string read_memfd(int fd)
{
    std::string out;
    char chunk[4096];
    ssize_t n;
    // pread leaves the file offset alone. The tool's descriptors are duplicates sharing that
    // offset, so seeking here while it runs would move the place it writes to next.
    for (off_t at = 0; (n = pread(fd, chunk, sizeof(chunk), at)) > 0; at += n)
        out.append(chunk, static_cast<size_t>(n));
    return out;
}

// Starts the tool on `args`, /dev/null its standard input, `out` and `err`
// its standard output and error; its process, or -1 (a failure reported).
pid_t start_tool(const std::vector<std::string> &args, int out, int err)
{
    std::vector<std::string> argv = {VT_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    // Built before the fork, so that the child has little left to do but set up its descriptors
    // and exec.
    std::vector<char *> pointers = exec_arguments(argv);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        // The copies dup2 makes do not inherit close-on-exec, so 1 and 2 stay open in the tool
        // although the memfds were created with MFD_CLOEXEC.
        dup2(out, 1);
        dup2(err, 2);
        execv(pointers[0], pointers.data());
        // Reached only if execv failed. _exit skips the test program's exit handlers and stdio
        // buffers, which the child has copies of; 127 is the shell's status for a command not
        // found.
        _exit(127);
    }
    EXPECT_GT(pid, 0) << "fork: " << std::strerror(errno);
    return pid;
}

}  // namespace

ToolInBackground::ToolInBackground(const std::vector<std::string> &args)
    : out_(memfd_create("tool-out", MFD_CLOEXEC)), err_(memfd_create("tool-err", MFD_CLOEXEC))
{
    pid_ = start_tool(args, out_.get(), err_.get());
}

ToolInBackground::~ToolInBackground()
{
    // The guard also keeps kill() from being given -1, which would signal every process the test
    // may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

ToolRun ToolInBackground::wait()
{
    ToolRun run;
    int status = 0;
    pid_t reaped = 0;
    // 400 attempts 25 ms apart make about 10 seconds. waitpid with WNOHANG returns 0 while the
    // child still runs, so any other value ends the loop.
    for (int attempt = 0; attempt < 400 && reaped == 0; attempt++) {
        reaped = waitpid(pid_, &status, WNOHANG);
        if (reaped == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (reaped == 0) {
        ADD_FAILURE() << "the tool did not end: killed";
        kill(pid_, SIGKILL);
        reaped = waitpid(pid_, &status, 0);
    }
    // A death by signal is told as a shell tells it: SIGKILL, signal 9, gives 137. If waitpid
    // failed, the status keeps its initial value.
    if (reaped == pid_)
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The process has been reaped and its number may be used again, so the destructor must not
    // signal it.
    pid_ = -1;
    run.out = read_memfd(out_.get());
    run.err = read_memfd(err_.get());
    return run;
}

namespace {

// The generous while a watched tool is given for each thing it is waited
// for: the tool is quick, the machine may be busy.
constexpr auto kGenerous = std::chrono::seconds(10);

}  // namespace

UniqueFd open_feed(const std::string &path)
{
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    for (;;) {
        // With O_NONBLOCK, opening a FIFO for writing fails with ENXIO while it has no reader,
        // which lets the loop retry until the deadline. Any other error ends it at once.
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd) {
            // Clears O_NONBLOCK, so that feed() waits for room in a full pipe instead of failing
            // with EAGAIN.
            EXPECT_EQ(fcntl(fd.get(), F_SETFL, 0), 0) << std::strerror(errno);
            return fd;
        }
        if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the tool did not open " << path << ": " << std::strerror(errno);
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void feed(const UniqueFd &fd, const std::string &bytes)
{
    struct sigaction ignore = {}, before;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    // ASSERT_GT returns from the middle of the function, so a destructor puts the old SIGPIPE
    // action back on every way out. The action belongs to the whole process, not just to this
    // thread.
    struct Restore {
        struct sigaction *before;
        ~Restore() { sigaction(SIGPIPE, before, nullptr); }
    } restore{&before};
    // A write may take only part of the bytes; `done` carries on from where it stopped.
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<size_t>(n);
    }
}

bool signal_taken(pid_t pid)
{
    // A signal sent to a process waits in its shared set (ShdPnd) until a
    // thread takes it, and the handler runs on that thread at once; a
    // moment more, and it has run.
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(status);
        if (!in)
            return false;
        std::string line;
        // Stays true if no ShdPnd line is read, so that an incomplete read is not mistaken for a
        // signal taken.
        bool pending = true;
        while (std::getline(in, line))
            if (line.rfind("ShdPnd:", 0) == 0)
                pending = line.find_first_not_of("0 \t", 7) != std::string::npos;
        if (!pending) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

WatchedTool::WatchedTool(const std::vector<std::string> &args, const WatchOptions &options)
{
    // Local on purpose: the test's copy closes when the constructor returns, leaving the tool's
    // side to the tool, so that the reader's read() fails once the tool has gone.
    UniqueFd slave;
    if (options.terminal) {
        if (!vt::open_terminal(&master_, &slave, options.columns)) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return;
        }
    } else {
        err_.reset(memfd_create("tool-err", MFD_CLOEXEC));
    }
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    out_.reset(pipe_ends[0]);
    // The test's copy of the writing end must close too, or reading out_ would never come to an
    // end of file.
    UniqueFd out_end(pipe_ends[1]);
    pid_ = start_tool(args, out_end.get(), options.terminal ? slave.get() : err_.get());
    // Started after the fork, when pid_ and master_ are set. An early return above leaves pid_ at
    // -1 and no thread to join.
    if (master_)
        reader_ = std::thread([this] { read_terminal(); });
}

WatchedTool::~WatchedTool()
{
    // The kill comes before the join, since the reader stays blocked in read() while the tool
    // holds the terminal. The join itself is required: the thread uses this object's members, and
    // destroying a joinable std::thread terminates the program.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // The terminal's other side closed with the tool: the reader ends.
    if (reader_.joinable())
        reader_.join();
}

void WatchedTool::read_terminal()
{
    char chunk[4096];
    ssize_t n;
    // Once the tool's side has closed, reading the master fails (EIO).
    while ((n = read(master_.get(), chunk, sizeof(chunk))) > 0 || (n < 0 && errno == EINTR)) {
        // Taken only after read() has returned, so that screen() and shows() are not shut out
        // while the terminal is quiet.
        std::lock_guard lock(mutex_);
        if (n > 0)
            screen_.append(chunk, static_cast<size_t>(n));
        grew_.notify_all();
    }
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that shows() cannot miss the change between testing its condition
    // and going to sleep.
    screen_closed_ = true;
    grew_.notify_all();
}

std::string WatchedTool::screen()
{
    if (master_) {
        std::lock_guard lock(mutex_);
        return screen_;
    }
    return read_memfd(err_.get());
}

// The search covers all that standard error has held since the start, so text shown before the
// call counts at once.
bool WatchedTool::shows(const std::string &text)
{
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    if (master_) {
        std::unique_lock lock(mutex_);
        // The wait ends on the text, on the closed terminal or at the deadline, so the text is
        // looked for once more, still under the lock. screen() would lock the same mutex again and
        // must not be called here.
        return grew_.wait_until(lock, deadline, [&] {
            return screen_.find(text) != std::string::npos || screen_closed_;
        }) && screen_.find(text) != std::string::npos;
    }
    // Nothing announces growth of the memfd, so it is read afresh every 25 ms.
    while (std::chrono::steady_clock::now() < deadline) {
        if (screen().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

void WatchedTool::resize(unsigned short columns)
{
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    EXPECT_EQ(ioctl(master_.get(), TIOCSWINSZ, &size), 0) << std::strerror(errno);
    // The terminal is no controlling terminal of the tool's, whose
    // foreground it would tell itself.
    EXPECT_EQ(syscall(SYS_tgkill, pid_, pid_, SIGWINCH), 0) << std::strerror(errno);
}

std::string WatchedTool::output(size_t length)
{
    std::string out;
    char chunk[4096];
    while (out.size() < length) {
        // The wait starts anew for each piece, so the limit is on silence and not on the whole
        // call.
        pollfd ready = {out_.get(), POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kGenerous).count())) <= 0) {
            ADD_FAILURE() << "no output came";
            break;
        }
        // Never asks for more than is still wanted, so that later bytes stay in the pipe for the
        // next output() or wait(). For 5000 bytes the reads ask for at most 4096, then 904 if the
        // first was filled.
        ssize_t n = read(out_.get(), chunk, std::min(sizeof(chunk), length - out.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(chunk, static_cast<size_t>(n));
    }
    return out;
}

ToolRun WatchedTool::wait()
{
    ToolRun run;
    // Never started: waitpid(-1) would reap another child of the test's.
    if (pid_ <= 0)
        return run;
    int status = 0;
    pid_t reaped = 0;
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    // Standard output is taken as the tool writes it, or it would wait
    // for room in the pipe.
    bool open = true;
    // Both ends are needed: a reaped tool may have left bytes in the pipe, and a tool that has
    // closed its output may still run.
    while (reaped == 0 || open) {
        if (reaped == 0)
            reaped = waitpid(pid_, &status, WNOHANG);
        if (reaped == 0 && std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the tool did not end: killed";
            kill(pid_, SIGKILL);
            reaped = waitpid(pid_, &status, 0);
        }
        pollfd ready = {out_.get(), POLLIN, 0};
        if (open && poll(&ready, 1, 25) > 0) {
            char chunk[4096];
            ssize_t n = read(out_.get(), chunk, sizeof(chunk));
            if (n > 0)
                run.out.append(chunk, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                open = false;
        } else if (!open) {
            // With the pipe closed poll() no longer paces the loop, so this sleep keeps it from
            // spinning until the tool is reaped.
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    if (reaped == pid_)
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    // Joined before screen() is read, so that err holds the last of what the terminal received.
    if (reader_.joinable())
        reader_.join();
    run.err = screen();
    return run;
}

ToolRun run_tool_on_terminal(const std::vector<std::string> &args, unsigned short columns)
{
    WatchedTool tool(args, {.terminal = true, .columns = columns});
    return tool.wait();
}

// About 10 seconds in all, 400 attempts 25 ms apart.
bool ends(pid_t pid)
{
    for (int attempt = 0; attempt < 400; attempt++) {
        pid_t reaped = waitpid(pid, nullptr, WNOHANG);
        // For a process that is no child of the test's waitpid fails, and kill() with signal 0
        // only asks whether it exists: ESRCH means it has gone.
        if (reaped == pid || (reaped < 0 && kill(pid, 0) != 0 && errno == ESRCH))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

ToolRun run_tool_from_pipe(const std::vector<std::string> &args, const std::string &input)
{
    // $0 is the tool and $1 the input file, which shift drops so that "$@" is the tool's arguments
    // alone. A pipeline's status is its last command's, so the tool's is reported and not cat's.
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "input=$1; shift; cat \"$input\" | \"$0\" \"$@\"", VT_TOOL, input};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// Gives the minor numbers found by the last pass. An empty pass returns at once; a device that
// stays attached is reported only after 40 passes 50 ms apart, some 2 seconds. A path that cannot
// be read by stat gives an empty list too.
std::vector<int> loops_over(const std::string &path)
{
    struct stat backing;
    if (stat(path.c_str(), &backing) != 0)
        return {};
    std::vector<int> found;
    // A device whose last user has just gone may detach a moment later.
    for (int attempt = 0; attempt < 40; attempt++) {
        found.clear();
        std::ifstream stats("/proc/diskstats");
        std::string line;
        while (std::getline(stats, line)) {
            std::istringstream fields(line);
            unsigned major, minor;
            // Each line begins with the device's major and minor numbers; 7 is the major number of
            // loop devices.
            if (!(fields >> major >> minor) || major != 7)
                continue;
            std::string probe = "/tmp/.loop-probe";
            // A node left over from before would make mknod fail with EEXIST.
            unlink(probe.c_str());
            if (mknod(probe.c_str(), S_IFBLK | 0600, makedev(7, minor)) != 0)
                continue;
            UniqueFd fd(open(probe.c_str(), O_RDONLY | O_CLOEXEC));
            // The open descriptor keeps working without the name, so the node can go at once,
            // whether or not the open succeeded.
            unlink(probe.c_str());
            // The backing file is matched by device and inode, not by name, so another path to the
            // same file counts as well.
            loop_info64 info = {};
            if (fd && ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0 &&
                info.lo_device == backing.st_dev && info.lo_inode == backing.st_ino)
                found.push_back(static_cast<int>(minor));
        }
        if (found.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
}

bool locked(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    char wanted[64];
    // The form /proc/locks uses: device numbers in hexadecimal, inode in decimal. Device 8:17 and
    // inode 42 give " 08:11:42 ". The spaces around it keep inode 42 from matching 421.
    std::snprintf(wanted, sizeof(wanted), " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    return vt::read_file("/proc/locks").find(wanted) != std::string::npos;
}

std::string make_gpt_disk(const std::string &path, uint64_t size,
                          const std::vector<std::string> &partitions)
{
    // The image takes its full size first, since sgdisk lays the table out to fit the file it is
    // given. The zeros are built in memory, so `size` costs as much there.
    write_file(path, std::string(size, '\0'));
    std::vector<std::string> argv = {"/usr/sbin/sgdisk"};
    argv.insert(argv.end(), partitions.begin(), partitions.end());
    argv.push_back(path);
    std::string said;
    return run_program(argv, &said) == 0 ? "" : "sgdisk: " + said;
}

// `number` and `partname` are used only when `disk` is not empty. The symlink fails if the name
// exists already, so each name can be entered once.
void sys_block(const std::string &name, const std::string &disk, dev_t device, uint64_t size,
               int number, const std::string &partname)
{
    constexpr uint64_t kSector = 512;
    std::string folder = "/sys/devices/virtual/block/" + (disk.empty() ? name : disk + "/" + name);
    ASSERT_EQ(run_program({"/bin/mkdir", "-p", folder, "/sys/class/block"}), 0);
    write_file(folder + "/dev",
               std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "\n");
    // sysfs counts in 512-byte sectors whatever the device's own block size: 1 MiB is written as
    // 2048.
    write_file(folder + "/size", std::to_string(size / kSector) + "\n");
    std::string uevent = "MAJOR=" + std::to_string(major(device)) + "\nDEVNAME=" + name + "\n";
    if (!disk.empty()) {
        write_file(folder + "/partition", std::to_string(number) + "\n");
        uevent += "DEVTYPE=partition\nPARTN=" + std::to_string(number) + "\n";
        if (!partname.empty())
            uevent += "PARTNAME=" + partname + "\n";
    }
    write_file(folder + "/uevent", uevent);
    // substr(5) drops "/sys/", and "../../" climbs from /sys/class/block back to /sys. Partition
    // sda1 of sda links to ../../devices/virtual/block/sda/sda1.
    ASSERT_EQ(symlink(("../../" + folder.substr(5)).c_str(), ("/sys/class/block/" + name).c_str()),
              0);
}

}  // namespace vt
