// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to a fastboot session as a client's connection
// would bring them, cut into receives of the sizes the input's first byte
// says, against a device that only records. Whatever comes, every packet
// the session sends is framed, every response is at most 64 bytes and one
// the client knows (OKAY, FAIL, INFO, DATA), a download is given to the
// device byte after byte in its room and no further, nothing after the
// memory failed, and is held only once whole, every byte a response says
// is printable ASCII, and the session ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fastboot/protocol.h"
#include "fastboot/session.h"

namespace {

using namespace varnel::tool::fastboot;

[[noreturn]] void broken(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

class MemoryConnection : public Connection {
public:
    MemoryConnection(const uint8_t *data, size_t size, size_t step)
        : data_(data), size_(size), step_(step)
    {
    }

    // The input has no clock: how long it takes is the transport's.
    void pace(Pace) override {}

    size_t receive(void *buffer, size_t length) override
    {
        if (at_ == size_)
            throw ClientGone("the input ended");
        size_t n = std::min({length, size_ - at_, step_});
        std::memcpy(buffer, data_ + at_, n);
        at_ += n;
        return n;
    }

    void send(const void *bytes, size_t length) override
    {
        sent_.append(static_cast<const char *>(bytes), length);
    }

    void send_file(int, uint64_t length) override
    {
        uploads_.push_back(sent_.size());
        sent_.append(length, 'u');
    }

    const std::string &sent() const { return sent_; }
    // Whether an upload's bytes begin at `at` of what was sent.
    bool upload_at(size_t at) const
    {
        return std::find(uploads_.begin(), uploads_.end(), at) != uploads_.end();
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t step_;
    size_t at_ = 0;
    std::string sent_;
    std::vector<size_t> uploads_;
};

class RecordingDevice : public Device {
public:
    uint32_t download_limit() const override { return 1024; }

    bool download_room(uint32_t size, std::string *refusal) override
    {
        if (size > download_limit())
            broken("a room asked for past the limit");
        // Exactly the size: a write past it is the sanitizer's to find.
        room_ = std::make_unique<unsigned char[]>(size);
        room_size_ = size;
        written_ = 0;
        failed_ = false;
        held_ = false;
        if (size == 3) {
            *refusal = "no room for three";
            room_.reset();
            return false;
        }
        return true;
    }

    bool download_bytes(uint64_t offset, const void *bytes, size_t length,
                        std::string *failure) override
    {
        if (!room_)
            broken("bytes of a download given no room");
        if (failed_)
            broken("bytes given after the memory failed");
        if (offset != written_ || length == 0 || length > room_size_ - offset)
            broken("bytes of a download other than the room's next");
        std::memcpy(room_.get() + offset, bytes, length);
        written_ += length;
        // Memory that runs out part of the way: a room of five bytes holds
        // two.
        if (room_size_ == 5 && written_ > 2) {
            *failure = "no memory past two";
            failed_ = true;
            return false;
        }
        return true;
    }

    void download_ended(bool whole) override
    {
        if (whole && (failed_ || written_ != room_size_))
            broken("a download held that is not whole");
        held_ = whole;
    }

    std::optional<Held> held() const override
    {
        if (!held_)
            return std::nullopt;
        return Held{-1, room_size_};
    }

    Answer handle(const Request &request, Replies &replies) override
    {
        if (request.verb == "info") {
            replies.info(request.argument);
            return Answer::okay(request.argument);
        }
        if (request.verb == "reboot") {
            Answer answer = Answer::okay();
            answer.end_server = true;
            return answer;
        }
        return Answer::fail("unknown command " + request.verb + " " + request.argument);
    }

private:
    std::unique_ptr<unsigned char[]> room_;
    uint32_t room_size_ = 0;
    uint64_t written_ = 0;
    bool failed_ = false;
    bool held_ = false;
};

// What the session sent: the handshake, then framed packets, each a
// response but an upload's data.
void check_sent(const MemoryConnection &connection)
{
    const std::string &sent = connection.sent();
    if (sent.empty())
        return;
    if (sent.compare(0, 4, "FB01") != 0)
        broken("no handshake first");
    size_t at = 4;
    while (at < sent.size()) {
        if (sent.size() - at < kLengthBytes)
            broken("a packet's length cut short");
        uint64_t length = load_length(reinterpret_cast<const unsigned char *>(sent.data() + at));
        at += kLengthBytes;
        if (length > sent.size() - at)
            broken("a packet shorter than its length");
        const bool upload = connection.upload_at(at);
        std::string packet = sent.substr(at, length);
        at += length;
        if (upload)
            continue;
        if (packet.size() > kLongestResponse || packet.size() < 4)
            broken("a response of more than 64 bytes, or fewer than 4");
        std::string kind = packet.substr(0, 4);
        if (kind != "OKAY" && kind != "FAIL" && kind != "INFO" && kind != "DATA")
            broken("a response the client does not know");
        for (char c : packet) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
                broken("a byte outside printable ASCII in a response");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The receives' size: from one byte at a time to all at once.
    const size_t step = data[0] == 0 ? size : data[0];
    MemoryConnection connection(data + 1, size - 1, step);
    RecordingDevice device;
    Session session(connection, device);
    session.serve();
    check_sent(connection);
    return 0;
}
