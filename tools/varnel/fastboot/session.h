// SPDX-License-Identifier: Apache-2.0
// One client's session, from its handshake to its leaving: packets read
// and answered in turn, downloads handed to the device's memory as they
// arrive and uploads sent from it. Every command gets an answer; what the device
// does for each is its own (fastboot/device.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fastboot/protocol.h"

namespace varnel::tool::fastboot {

// The client has gone: its connection closed, failed or fell silent.
// `closed` where it closed the connection, as every client does when it
// is done: nothing for the server's log.
class ClientGone : public std::runtime_error {
public:
    explicit ClientGone(const std::string &why, bool closed = false)
        : std::runtime_error(why), closed_(closed)
    {
    }
    bool closed() const { return closed_; }

private:
    bool closed_;
};

class Connection {
public:
    virtual ~Connection() = default;
    // How long the receives from now on may take, the patience being the
    // transport's: kWhole, all of them together, up to the next call (a
    // handshake, a command), so that no client holds the server by sending
    // a byte at a time; kEach, each on its own (a download's data, long
    // and sent as fast as the link takes it).
    enum class Pace { kWhole, kEach };
    virtual void pace(Pace pace) = 0;
    // Up to `length` bytes (at least one) into `buffer`. Throws ClientGone,
    // also at the end of the stream.
    virtual size_t receive(void *buffer, size_t length) = 0;
    // All `length` bytes of `bytes`. Throws ClientGone.
    virtual void send(const void *bytes, size_t length) = 0;
    // `length` bytes of the file open as `fd`, from its start. Throws
    // ClientGone, or Failure when the file cannot be read.
    virtual void send_file(int fd, uint64_t length) = 0;
};

// How a command ends: OKAY or FAIL and its text (cut to fit; a FAIL's
// whole text goes before it in INFO lines where it does not fit), and
// whether the server is to end once it is sent.
struct Answer {
    Reply reply = Reply::kOkay;
    std::string text;
    bool end_server = false;

    static Answer okay(std::string text = "") { return {Reply::kOkay, std::move(text), false}; }
    static Answer fail(std::string text) { return {Reply::kFail, std::move(text), false}; }
};

// What a command says as it goes: INFO lines, each sent at once.
class Replies {
public:
    explicit Replies(Connection &connection) : connection_(connection) {}
    // `text` in as many INFO lines as it needs. Throws ClientGone.
    void info(std::string_view text);
    // One packet as it stands. Throws ClientGone.
    void packet(std::string_view bytes);
    // The answer that ends a command. Throws ClientGone.
    void end(const Answer &answer);

private:
    Connection &connection_;
};

// Bytes held in the device's memory: a download, or a partition staged.
struct Held {
    int fd;           // a regular file holding them from its start
    uint64_t length;  // bytes
};

class Device {
public:
    virtual ~Device() = default;
    // The most a download may hold, as max-download-size tells it.
    virtual uint32_t download_limit() const = 0;
    // Room for a download of `size` bytes (1 to the limit), in place of
    // what was held; false with `refusal` set where there is none.
    virtual bool download_room(uint32_t size, std::string *refusal) = 0;
    // `length` bytes of the download, which belong at its byte `offset`:
    // each byte of the room once, in order. False with `failure` set where
    // they cannot be held (the memory ran out): nothing more is given.
    virtual bool download_bytes(uint64_t offset, const void *bytes, size_t length,
                                std::string *failure) = 0;
    // The download came whole; or did not, and nothing is held.
    virtual void download_ended(bool whole) = 0;
    // What an upload sends: what is held, staged or downloaded.
    virtual std::optional<Held> held() const = 0;
    // Every other command. May throw ClientGone.
    virtual Answer handle(const Request &request, Replies &replies) = 0;
};

class Session {
public:
    Session(Connection &connection, Device &device) : connection_(connection), device_(device) {}

    enum class End {
        kClientLeft,  // between commands, or in the middle of one
        kServerEnds,  // a command ended the server (a reboot)
        kRefused,     // what it sent is not the protocol: answered, and let go
    };
    // Serves the client until it leaves. Throws what the device throws but
    // ClientGone.
    End serve();
    // Why a client that left was let go (its patience over, its connection
    // failed); empty where it closed the connection.
    const std::string &why_let_go() const { return why_let_go_; }

private:
    bool handshake();
    // The next packet's length; ClientGone at the stream's end.
    uint64_t next_length();
    void receive_all(void *buffer, size_t length);
    // Answers download:SIZE, taking the data; false where the stream can
    // no longer be read as packets.
    bool download(std::string_view digits);
    void upload();
    void answer(const Answer &answer) { Replies(connection_).end(answer); }

    Connection &connection_;
    Device &device_;
    // What a download arrives in on its way to the device, made at the
    // session's first download and kept for the next.
    std::unique_ptr<unsigned char[]> buffer_;
    std::string why_let_go_;
};

}  // namespace varnel::tool::fastboot
