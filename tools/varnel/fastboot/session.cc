// SPDX-License-Identifier: Apache-2.0
#include "fastboot/session.h"

#include <algorithm>
#include <string>

namespace varnel::tool::fastboot {
namespace {

// A download's bytes on their way to the device: small enough to stay in
// the processor's cache from the receive to the write, large enough that
// a MiB costs four of each.
constexpr size_t kBuffer = 256 * 1024;

}  // namespace

// Empty text sends no packet, since fitting_lines gives no lines for it.
void Replies::info(std::string_view text)
{
    for (const std::string &line : fitting_lines(text))
        packet(response(Reply::kInfo, line));
}

void Replies::packet(std::string_view bytes)
{
    unsigned char length[kLengthBytes];
    store_length(bytes.size(), length);
    connection_.send(length, sizeof(length));
    connection_.send(bytes.data(), bytes.size());
}

void Replies::end(const Answer &said)
{
    for (const std::string &bytes : final_responses(said.reply, said.text))
        packet(bytes);
}

Session::End Session::serve()
{
    try {
        if (!handshake())
            return End::kRefused;
        std::string packet;
        for (;;) {
            connection_.pace(Connection::Pace::kWhole);
            const uint64_t length = next_length();
            if (length == 0 || length > kLongestCommand) {
                // The length is all that marks where the next packet
                // starts: past one that cannot be a command, nothing can be
                // trusted to be one.
                answer(Answer::fail("a command is 1 to " + std::to_string(kLongestCommand) +
                                    " bytes, not " + std::to_string(length)));
                return End::kRefused;
            }
            packet.resize(length);
            receive_all(packet.data(), packet.size());
            const Request request = parse_request(packet);
            if (request.verb == "download") {
                if (!download(request.argument))
                    return End::kRefused;
                continue;
            }
            if (request.verb == "upload" && !request.has_argument) {
                upload();
                continue;
            }
            Replies replies(connection_);
            const Answer said = device_.handle(request, replies);
            answer(said);
            if (said.end_server)
                return End::kServerEnds;
        }
    } catch (const ClientGone &gone) {
        if (!gone.closed())
            why_let_go_ = gone.what();
        return End::kClientLeft;
    }
}

bool Session::handshake()
{
    char hello[kHandshake.size()];
    connection_.pace(Connection::Pace::kWhole);
    receive_all(hello, sizeof(hello));
    if (!is_handshake(hello))
        return false;
    connection_.send(kHandshake.data(), kHandshake.size());
    return true;
}

uint64_t Session::next_length()
{
    unsigned char length[kLengthBytes];
    receive_all(length, sizeof(length));
    return load_length(length);
}

// Returns only with the whole length received, however few bytes each receive gives. It counts on
// receive to throw when the client is gone: a return of 0 would repeat the loop without progress.
void Session::receive_all(void *buffer, size_t length)
{
    auto *at = static_cast<unsigned char *>(buffer);
    while (length > 0) {
        size_t got = connection_.receive(at, length);
        at += got;
        length -= got;
    }
}

bool Session::download(std::string_view digits)
{
    const std::optional<uint32_t> size = parse_download_size(digits);
    if (!size || *size == 0) {
        answer(Answer::fail("download:SIZE takes 8 hexadecimal digits, from 00000001"));
        return true;
    }
    const uint32_t limit = device_.download_limit();
    if (*size > limit) {
        answer(Answer::fail("0x" + std::string(digits) + " bytes is more than max-download-size " +
                            hex_number(limit)));
        return true;
    }
    std::string refusal;
    if (!device_.download_room(*size, &refusal)) {
        answer(Answer::fail(refusal));
        return true;
    }
    if (!buffer_)
        buffer_.reset(new unsigned char[kBuffer]);
    // The client frames the data as it likes. Where the memory stops taking
    // it, the rest is still read, unheld: the client reads no answer before
    // it has sent the whole download, and is then told why.
    uint64_t got = 0;
    bool held = true;
    std::string failure;
    try {
        Replies(connection_).packet(data_response(*size));
        connection_.pace(Connection::Pace::kEach);
        while (got < *size) {
            const uint64_t frame = next_length();
            if (frame > *size - got) {
                device_.download_ended(false);
                answer(Answer::fail("a frame of " + std::to_string(frame) + " bytes, where " +
                                    std::to_string(*size - got) + " were to come"));
                return false;
            }
            for (uint64_t left = frame; left > 0;) {
                const size_t n = connection_.receive(
                    buffer_.get(), static_cast<size_t>(std::min<uint64_t>(left, kBuffer)));
                if (held)
                    held = device_.download_bytes(got, buffer_.get(), n, &failure);
                got += n;
                left -= n;
            }
        }
    } catch (const ClientGone &) {
        device_.download_ended(false);
        throw;
    }
    device_.download_ended(held);
    answer(held ? Answer::okay() : Answer::fail(failure));
    return true;
}

void Session::upload()
{
    const std::optional<Held> held = device_.held();
    if (!held || held->length == 0) {
        answer(Answer::fail("nothing to upload: 'fastboot oem stage NAME' stages a partition"));
        return;
    }
    // DATA carries the size as 8 hexadecimal digits, and the cast below would drop the higher bits
    // of anything larger.
    if (held->length > UINT32_MAX) {
        answer(Answer::fail("what is held is more than 4 GiB, more than DATA can say"));
        return;
    }
    Replies(connection_).packet(data_response(static_cast<uint32_t>(held->length)));
    // The client takes an upload as one frame.
    unsigned char length[kLengthBytes];
    store_length(held->length, length);
    connection_.send(length, sizeof(length));
    connection_.send_file(held->fd, held->length);
    answer(Answer::okay());
}

}  // namespace varnel::tool::fastboot
