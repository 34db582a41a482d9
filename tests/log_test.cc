// SPDX-License-Identifier: Apache-2.0
// The host's stand-in for the platform's logging library (platform/log.c),
// as a program that takes no entries of its own finds it: what reaches the
// system log socket, /dev/log, where syslog(3) sends each entry.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/android_log.h"
#include "sandbox.h"
#include "varnel.h"

namespace {

struct Received {
    int priority;  // the syslog priority, facility included
    std::string text;
};

class Logging : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        if (IsSkipped())
            return;
        socket_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(socket_) << std::strerror(errno);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        ASSERT_EQ(bind(socket_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0)
            << std::strerror(errno);
    }
    // The entries that have arrived, each as "<priority>time program: text".
    std::vector<Received> received()
    {
        std::vector<Received> out;
        const std::string program = std::string(program_invocation_short_name) + ": ";
        std::string datagram(1 << 16, '\0');
        ssize_t n;
        while ((n = recv(socket_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT)) > 0) {
            std::string entry = datagram.substr(0, static_cast<size_t>(n));
            size_t text = entry.find(program);
            EXPECT_EQ(entry[0], '<') << entry;
            EXPECT_NE(text, std::string::npos) << entry;
            if (entry[0] != '<' || text == std::string::npos)
                continue;
            out.push_back({std::atoi(entry.c_str() + 1), entry.substr(text + program.size())});
        }
        return out;
    }
    vt::UniqueFd socket_;
};

TEST_F(Logging, ABootCommandAsLongAsTheRecordArrivesWhole)
{
    sandbox.add_file_partition("mmcblk0p5", "misc", 1 << 20);
    ASSERT_EQ(blk_scan_partitions(), 1);
    const std::string command(VARNEL_BOOT_MESSAGE_SIZE - 1, 'c');
    ASSERT_EQ(set_bootloader_message((command + '\0').data()), 0);
    std::vector<Received> entries = received();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, LOG_USER | LOG_INFO);
    // syslog ends each entry itself: the line end the library gives is not
    // sent again.
    EXPECT_EQ(entries[0].text, "[system] Set boot command \"" + command + "\"");
}

TEST_F(Logging, EachEntryShowsItsBufferPriorityAndTag)
{
    struct Case {
        int buffer;
        int priority;
        const char *tag;
        const char *text;
        int syslog_priority;
        std::string arrives;
    } cases[] = {
        {VARNEL_LOG_BUF_SYSTEM, VARNEL_LOG_ERROR, nullptr, "Can't write misc\n(Success)\n", LOG_ERR,
         "[system] Can't write misc\n(Success)"},
        {0, VARNEL_LOG_WARN, "recovery", "text", LOG_WARNING, "[main] recovery: text"},
        {1, VARNEL_LOG_VERBOSE, nullptr, "text", LOG_DEBUG, "[radio] text"},
        {9, VARNEL_LOG_FATAL, nullptr, "text", LOG_CRIT, "[buffer 9] text"},
        {VARNEL_LOG_BUF_SYSTEM, VARNEL_LOG_INFO, nullptr, "", LOG_INFO, "[system] "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arrives);
        EXPECT_GE(__android_log_buf_print(c.buffer, c.priority, c.tag, "%s", c.text), 0);
        std::vector<Received> entries = received();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].priority, LOG_USER | c.syslog_priority);
        EXPECT_EQ(entries[0].text, c.arrives);
    }
}

}  // namespace
