// SPDX-License-Identifier: Apache-2.0
// What the command line asks for, once it has been read and checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel::tool {

enum class CommandId {
    kNone,
    kPartitions,
    kBootmsg,  // the group: only for its help
    kBootmsgGet,
    kBootmsgSet,
    kBootmsgClear,
    kBootmsgTest,
    kSlots,
    kSlotsSetActive,
    kSlotsInit,
    kErase,
    kFormat,
    kMount,
    kWrite,
    kRead,
    kVerify,
    kExec,
    kFastbootd,
    kSuper,  // alone: as super show
    kSuperShow,
    kSuperCheck,
    kSuperCreate,
    kSuperResize,
    kSuperDelete,
    kSuperUpdate,
    kSuperInit,
};

// What read makes of the partition's bytes.
enum class ReadFormat {
    kRaw,           // the bytes as they are
    kSparse,        // the bytes, whole I/O blocks of zeros as holes
    kAndroidSparse  // an Android sparse image
};

// Where the boot message lies in "misc".
enum class BootLayout {
    kLegacy,  // the library's record, at byte 2048
    kAb       // the message at offset 0, beside A/B slot metadata at 2048
};

// A field of the boot message given a new text: bootmsg set --command.
struct BootFieldValue {
    std::string name;
    std::string text;
};

// An image file given as a partition, --image NAME=FILE; or a whole disk,
// --disk FILE|DEVICE, whose partitions its table names (`name` empty).
// Kept in the order given, which is the listing's.
struct Image {
    std::string name;
    std::string path;
    bool disk = false;
};

// A logical partition given to super create (NAME SIZE --group G
// --readonly), resize (NAME SIZE), delete (NAME), or to super init
// (--partition NAME:SIZE[:GROUP[:readonly]]).
struct LogicalPartitionGiven {
    std::string name;
    uint64_t size = 0;  // bytes, as given
    std::string group = "default";
    bool readonly = false;
};

// A group of super init's: --group NAME:MAX (MAX 0: no limit).
struct LogicalGroupGiven {
    std::string name;
    uint64_t maximum_size = 0;
};

// What the super commands are asked.
struct SuperRequest {
    // --slot S: the metadata slot (0 for a, 1 for b, ...) alone; every
    // slot when not given.
    std::optional<uint32_t> slot;
    LogicalPartitionGiven partition;  // create, resize, delete
    std::string image;                // update FILE
    bool wipe = false;                // update --wipe
    // init --metadata-size M --slots S [--alignment A] [--group]...
    // [--partition]...
    uint32_t metadata_size = 0;
    uint32_t slot_count = 0;
    uint32_t alignment = 0;
    std::vector<LogicalGroupGiven> groups;
    std::vector<LogicalPartitionGiven> partitions;
};

struct Invocation {
    CommandId command = CommandId::kNone;
    // --help: show the help of `command` (the tool's when kNone) and stop.
    bool help = false;
    // --version: show the tool's version and the library's, and stop.
    bool version = false;
    std::vector<Image> images;
    // --wait: wait for another program that holds a partition's image or
    // disk, rather than be refused.
    bool wait = false;

    bool json = false;
    std::optional<std::string> raw_file;      // bootmsg get, bootmsg set
    std::vector<BootFieldValue> boot_fields;  // bootmsg set, in the layout's order
    BootLayout layout = BootLayout::kLegacy;  // bootmsg --layout
    bool layout_given = false;
    std::string field;                   // bootmsg get --field, bootmsg test FIELD
    std::string value;                   // bootmsg test VALUE
    std::string slot;                    // slots set-active SLOT
    std::optional<unsigned> slot_count;  // slots init --slots N
    // Writes past the checks that --force may pass: a partition mounted,
    // one whose name the listing holds twice, slot metadata in the record.
    bool force = false;
    std::string name;           // erase, format, mount, write, read, verify
    std::optional<int> blocks;  // erase --blocks
    bool zero = false;          // erase --zero
    bool erase_first = false;   // format --erase
    std::string mount_point;
    bool read_only = false;
    std::string fs_type;           // mount --type; empty for the library's own
    std::vector<std::string> run;  // mount ... -- COMMAND [ARG]...; exec -- PROGRAM [ARG]...

    std::vector<std::string> sources;  // write, verify: SOURCE...
    std::string destination;           // read DEST
    bool erase_rest = false;           // write --erase-rest
    std::optional<uint64_t> size;      // read --size
    ReadFormat read_format = ReadFormat::kRaw;
    // write, verify: the image's block map, --bmap FILE; read: the map of
    // what it reads, made at FILE.
    std::optional<std::string> bmap;
    bool no_bmap = false;  // write, verify: no map found beside the image
    // write, verify --as-is: the image's bytes as they stand, never
    // decompressed or read as an Android sparse image.
    bool as_is = false;
    // --progress=json: progress as JSON lines on standard error, bar or
    // not.
    bool progress_json = false;

    // fastbootd --listen ADDR:PORT: the address and port the server takes
    // clients on, as given.
    std::string listen = "127.0.0.1:5554";
    // fastbootd --download-limit SIZE: the most a client may download.
    std::optional<uint64_t> download_limit;
    // fastbootd --patience SECONDS: how long a client may take over its
    // handshake or a command, or be silent in a download.
    std::chrono::seconds patience{60};
    // fastbootd --reboot: a reboot command restarts the machine.
    bool reboot = false;
    // fastbootd --product NAME, --serialno TEXT: what getvar answers for
    // them, as given.
    std::optional<std::string> product;
    std::optional<std::string> serialno;
    // fastbootd's erase of "misc", which no option asks for: sound A/B slot
    // metadata in it is kept, the client's slot commands reading it.
    bool keep_slot_metadata = false;

    SuperRequest super;  // super and its commands
};

}  // namespace varnel::tool
