// SPDX-License-Identifier: Apache-2.0
#include "transfer/piecewise_erase.h"

#include <algorithm>
#include <cerrno>

#include "failure.h"
#include "output/terminal_text.h"
#include "transfer/interruption.h"
#include "varnel.h"

namespace varnel::tool {
namespace {

// As the header tells: requests of at most 16 MiB.
constexpr uint64_t kPiece = 16 * 1024 * 1024;

// The write handle of an erase, closed on every way out; close() says how
// the close went where the erase went well.
class EraseHandle {
public:
    explicit EraseHandle(const Partition &partition)
        : handle_(blk_write_partition(partition.record))
    {
        if (!handle_)
            throw Failure(
                with_errno("cannot open " + for_stream(partition.name, stderr) + " for writing"));
    }
    ~EraseHandle()
    {
        if (handle_)
            blk_write_close(handle_);
    }
    EraseHandle(const EraseHandle &) = delete;
    EraseHandle &operator=(const EraseHandle &) = delete;

    blk_handle *get() const { return handle_; }
    // 0, or the close's errno.
    int close()
    {
        blk_handle *handle = handle_;
        handle_ = nullptr;
        return blk_write_close(handle) == 0 ? 0 : errno;
    }

private:
    blk_handle *handle_;
};

// One piece's share of the erase: the first `length` bytes of its
// partition, from its block `from` on; `whole` is the erase's length in the
// partition the piece belongs to, as the messages tell it.
int erase_piece(const Partition &partition, uint64_t from, uint64_t length, uint64_t whole,
                EraseTally &tally, const std::string &stopped)
{
    const uint64_t io_block = partition.io_block;
    const uint64_t all = io_block ? (partition.size + io_block - 1) / io_block : 0;
    // The whole partition, its short last block too, or whole blocks.
    const uint64_t blocks = length >= partition.size ? all : length / io_block;
    const uint64_t piece = std::max<uint64_t>(1, kPiece / std::max<uint64_t>(io_block, 1));
    EraseHandle handle(partition);
    if (from >= blocks)
        return handle.close();
    if (from > 0 && blk_skip_blocks(handle.get(), static_cast<int>(from)) < 0)
        return errno;
    for (uint64_t done = from; done < blocks;) {
        if (int caught = Interruption::signal()) {
            // Only the last stretch of all is ever zero-filled, and no
            // signal stops an erase after its last request.
            fail_leaving(Interrupted(caught),
                         stopped + ": " +
                             erase_left(partition.name, partition.whole_offset + done * io_block,
                                        whole, "discarded"));
        }
        const int count = static_cast<int>(std::min(piece, blocks - done));
        if (blk_erase_blocks(handle.get(), count, EraseTally::report, &tally) < 0)
            return errno;
        done += static_cast<uint64_t>(count);
        if (done < blocks && blk_skip_blocks(handle.get(), count) < 0)
            return errno;
    }
    return handle.close();
}

}  // namespace

void EraseTally::report(int64_t position, void *cookie)
{
    auto *tally = static_cast<EraseTally *>(cookie);
    // Each piece's erase tells where it begins: where the last one ended.
    if (position == tally->at)
        return;
    if (tally->at >= 0 && position > tally->at) {
        uint64_t stretch = static_cast<uint64_t>(position - tally->at);
        (stretch < kShortestDiscard ? tally->zero_filled : tally->discarded) += stretch;
    }
    tally->at = position;
    ProgressBar::report(position, tally->bar);
}

int erase_in_pieces(const Pieces &pieces, uint64_t from, uint64_t length, EraseTally &tally,
                    const std::string &stopped)
{
    for (const Piece &piece : pieces.pieces) {
        if (piece.start() > 0 && piece.start() >= length)
            break;
        tally.bar->count_from(piece.start());
        const uint64_t covered = std::min(length - piece.start(), piece.partition.size);
        if (int error = erase_piece(piece.partition, piece.start() == 0 ? from : 0, covered, length,
                                    tally, stopped))
            return error;
    }
    return 0;
}

std::string erase_left(const std::string &name, uint64_t done, uint64_t length,
                       const std::string &how)
{
    if (done == 0)
        return "nothing was erased";
    return for_stream(name, stderr) + " has its first " + std::to_string(done) + " bytes " + how +
           ", of the " + std::to_string(length) + " to erase, and the rest as it was";
}

}  // namespace varnel::tool
