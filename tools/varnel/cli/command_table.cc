// SPDX-License-Identifier: Apache-2.0
#include "cli/command_table.h"

namespace varnel::tool {

namespace {

// Describes varnel's command line as constant data: first the records of options that several
// commands share, then the command table that copies them in, then two functions that give other
// files read access to it. A record holds an option's name without its dashes, a placeholder for
// its value and its help text, whose lines are broken by hand and do not end in a newline. This
// one goes into bootmsg get, set, clear and test, so the four share one wording. The default
// layout is also named in the text of the bootmsg entry, so the two places must change together.
constexpr Option kLayoutOption = {"layout", "legacy|ab",
                                  "where the message lies: the record at byte 2048\n"
                                  "(legacy, the default) or the A/B devices' message\n"
                                  "at offset 0 (ab)"};
// Shared by slots set-active, erase, write and format, where the same two obstacles can be
// overridden: a target in use and a name listed twice. The root and swap exception belongs in the
// wording because the option does not lift it. For slots set-active there is a second limit, given
// in that command's own text: metadata with a wrong CRC32 stays refused even with this option.
// slots init and super init spell out records of their own under the same name, since there it
// also permits writing over sound metadata, which this text does not mention.
constexpr Option kForceOption = {"force", "",
                                 "write even a partition that is mounted or in use,\n"
                                 "or whose name the listing holds twice; never one\n"
                                 "with the running system's root or swap"};
// Has the same option name as kForceOption, so a command's list should hold one of the two, not
// both. bootmsg set and bootmsg clear take this one because they have a further obstacle. The
// legacy record covers bytes 2048 to 3135 (2048 + 1088 = 3136), and slot metadata on A/B devices
// also begins at byte 2048, so writing the record destroys it. The ab message covers bytes 0 to
// 2047 and ends just before that metadata, which is why the text limits this extra permission to
// the legacy layout.
constexpr Option kForceBootOption = {"force", "",
                                     "write even a \"misc\" that is mounted or in use,\n"
                                     "whose name the listing holds twice, or (legacy)\n"
                                     "that holds A/B slot metadata; never one with the\n"
                                     "running system's root or swap"};

// Names a block map to read, for write and verify, which must choose the map in the same way if a
// verify is to check what a write put down. The read command has an option of the same name but
// describes it in its own entry, because there FILE is an output, the map made of DEST. The last
// lines matter to a user who gives nothing: leaving the option out does not mean that no map is
// used. For x.img.xz the names tried are x.img.xz.bmap, x.img.bmap and x.bmap, as the text of
// write lists them.
constexpr Option kBmapOption = {"bmap", "FILE",
                                "the raw image's block map (a .bmap file): only\n"
                                "its mapped blocks are taken, each range checked\n"
                                "against its checksum as it is read; without it,\n"
                                "a map found beside the image is used"};
// The empty second string marks an option that takes no value, as it does for json, force, zero
// and the other switches in the table; kBmapOption has FILE there instead. This switch is the way
// to turn off the search for a map beside the image, which happens without being asked for. That
// it and --bmap are alternatives shows in the synopsis of write and verify, as [--bmap FILE |
// --no-bmap]; the two records say nothing of each other, so a command that takes both needs that
// bracket in its synopsis as well.
constexpr Option kNoBmapOption = {"no-bmap", "",
                                  "use no block map found beside the image: take\n"
                                  "the image whole"};
// Goes to write and verify together, because both tell the image's form by its first bytes and
// must be told alike to leave them alone. If a compressed kernel is written with this option and
// verified without it, verify takes the source in its decompressed form while the partition holds
// the compressed bytes, and the two differ although the write was right. The option covers both
// kinds of recognition, compression and the Android sparse format, so with it a sparse image lands
// on the partition as the file itself, headers included, not as the data it describes.
constexpr Option kAsIsOption = {"as-is", "",
                                "take SOURCE's bytes as they stand, whatever its\n"
                                "first bytes say: nothing decompressed, no Android\n"
                                "sparse image read (an lz4 kernel its bootloader\n"
                                "decompresses)"};

// Taken by super, super show, super create, super resize and super delete. S is a letter here,
// counted from a as 0, so b is slot 1 and z would be slot 25, which agrees with the limit of 26
// slots that super init states. The slots option of super init also shows S as its placeholder,
// but there it is a number, how many slots to make. super update and super init do not take this
// option, as they write every slot, and super check reads every copy. Leaving it out means all
// slots, not the current one.
constexpr Option kSuperSlotOption = {"slot", "S",
                                     "the metadata slot S alone (a letter: a is metadata\n"
                                     "slot 0, the slot suffix _a; b is slot 1, ...);\n"
                                     "every slot when not given"};
// Shared by super and super show, because super alone does the same work as super show and so
// prints the same object. The key names are an interface for scripts, and this text is where users
// learn them, so it has to change together with the code that prints the object. The nesting
// matters: version, header_flags, groups, partitions, block_devices and free stand inside each
// element of slots, while size, metadata, geometry and notes stand once at the top. The null case
// is named because a super without metadata is reported with exit status 0, so a script cannot
// tell it by the status.
constexpr Option kSuperJsonOption = {"json", "",
                                     "print {\"partition\", \"size\", \"metadata\",\n"
                                     "\"geometry\", \"notes\", \"slots\": [{\"slot\",\n"
                                     "\"suffix\", \"version\", \"header_flags\", \"groups\",\n"
                                     "\"partitions\", \"block_devices\", \"free\"}]} instead;\n"
                                     "geometry is null where there is no metadata"};
// Kept apart from the table, where only the super show entry uses it; super has a longer text of
// its own. The view points at a string literal, which lives as long as the program, so nothing has
// to own it. Extents are counted in sectors of 512 bytes, not in logical blocks: zeros:8 stands
// for 8 * 512 = 4096 bytes. The exit statuses differ from those of super check and should not be
// made alike by mistake: a super with no geometry at all gives 0 here but 2 there, since that
// command asks whether sound copies exist.
constexpr std::string_view kSuperShowAbout =
    "Shows the metadata of the logical partitions in the partition named\n"
    "\"super\": its geometry (the room of each metadata copy, the number of\n"
    "slots, the logical block), then each metadata slot's header version and\n"
    "flags, its groups with their maximum sizes and what their partitions use,\n"
    "its partitions with their attributes and extents (in sectors of 512\n"
    "bytes: a linear extent as FIRST-LAST, a zero extent as zeros:COUNT), its\n"
    "block device, and the space no slot's partitions hold. Where a copy is\n"
    "damaged and its backup is read instead, a line on standard error says\n"
    "so. A super that holds no geometry at all (zeros, as on a fresh device)\n"
    "holds no logical partitions: varnel says so and exits 0. Metadata that\n"
    "cannot be read (no sound copy of the geometry or of a slot) is refused\n"
    "with the reader's message, naming the copy and the field, exit status\n"
    "2.";
// Lifts the same two obstacles as kForceOption, worded for super create, resize, delete and
// update, which take no partition name for their target but work on the one named "super". The
// NAME given to the first three is a logical partition inside it, so the general wording could be
// read as being about that one. super, super show and super check only read and have no such
// option. super init has a record of its own, because there the option also allows sound metadata
// to be replaced, and a user of the other four should not expect that from this text.
constexpr Option kSuperForceOption = {"force", "",
                                      "write even a \"super\" that is mounted or in use, or\n"
                                      "whose name the listing holds twice; never one with\n"
                                      "the running system's root or swap"};
// Each entry gives, in order: id, words typed, operands, synopsis of options, one-line summary,
// option records, long text. A trailing true stands on mount and exec alone, the two whose
// synopsis has a program after "--"; on an option record it stands where the help says to repeat
// it, as for recovery-arg. An option therefore appears twice, in the synopsis and in the list, and
// both must be changed together. Group entries such as slots come before their subcommands, whose
// names include the group's word. The partitions entry must stay first, because command_by_id
// falls back on it.
const std::vector<Command> kCommands = {
    {CommandId::kPartitions,
     "partitions",
     "",
     "[--json]",
     "the partition table as the library sees it",
     {{"json", "",
       "a JSON array of {\"name\", \"device\", \"size\",\n"
       "\"io_block\", \"kernel_name\", \"disk\", \"human_size\",\n"
       "\"mounted\", \"mount_points\"}; kernel_name and disk\n"
       "are null where there is none"}},
     "Lists each partition that the library finds: its name, its device (the\n"
     "node is /dev/block/DEVICE), its size and its I/O block in bytes, as the\n"
     "library reports them; then the kernel's name of the device (- for an\n"
     "image file, which is none), the disk it lies on, the size in KiB, MiB\n"
     "or GiB, and where it is mounted (- when it is not). The library takes a\n"
     "line of /proc/partitions only when a tab (or an apostrophe) separates\n"
     "the kernel's name from the partition's, as a device's kernel lists\n"
     "them; on a kernel that lists none, varnel names the partitions itself\n"
     "(see 'varnel --help'). All the partitions are shown, also where the\n"
     "kernel lists more than the library reads at once."},
    {CommandId::kBootmsg,
     "bootmsg",
     "get|set|clear|test",
     "...",
     "",
     {},
     "Reads or writes the boot message that the bootloader and recovery read\n"
     "from the partition named \"misc\": the library's record of 1088 bytes at\n"
     "byte 2048 (--layout=legacy, the default), or the message of 2048 bytes at\n"
     "offset 0 that devices with A/B slots keep, their slot metadata taking\n"
     "byte 2048 (--layout=ab). Its text fields are command (32 bytes), status\n"
     "(32) and recovery (1024; 768 in ab), and stage (32) in ab, each ending\n"
     "with a NUL when shorter."},
    {CommandId::kBootmsgGet,
     "bootmsg get",
     "",
     "[--layout legacy|ab] [--json | --field NAME] [--raw FILE]",
     "print the fields of the boot message in \"misc\"",
     {kLayoutOption,
      {"json", "",
       "print {\"command\", \"status\", \"recovery\", \"erased\"}\n"
       "instead (\"stage\" too with --layout=ab)"},
      {"field", "NAME",
       "print only the field NAME and a line end, for\n"
       "scripts: its bytes as they are, unless standard\n"
       "output is a terminal"},
      {"raw", "FILE",
       "also write the whole message (1088 bytes, or 2048\n"
       "with --layout=ab) to FILE, made or replaced once it\n"
       "has been read; - writes it alone to standard output"}},
     "Prints each field of the boot message, one a line, with its control\n"
     "characters and backslashes escaped (\\n, \\x1b, \\\\). A field's text ends\n"
     "at its first NUL, or at the field's end when it holds none; a field whose\n"
     "first byte is 0xFF, erased, holds none. Without --layout, a note on\n"
     "standard error tells when \"misc\" looks laid out as ab: slot metadata\n"
     "at byte 2048, or an empty record there and a message at offset 0."},
    {CommandId::kBootmsgSet,
     "bootmsg set",
     "",
     "(FIELD TEXT... | --raw FILE) [--layout legacy|ab] [--force]",
     "change fields of the boot message, or write it whole",
     {{"command", "TEXT", "the command field (at most 31 bytes)"},
      {"status", "TEXT", "the status field (at most 31 bytes)"},
      {"recovery", "TEXT", "the recovery field (at most 1023 bytes, 767 in ab)"},
      {"recovery-arg", "ARG",
       "build the recovery field as \"recovery\\n\" and each\n"
       "ARG followed by \\n, as recovery reads its arguments;\n"
       "repeat it for each argument, in order",
       true},
      {"stage", "TEXT", "the stage field, with --layout=ab (at most 31 bytes)"},
      {"raw", "FILE",
       "write the whole message from FILE, exactly 1088\n"
       "bytes (2048 with --layout=ab); - reads it from\n"
       "standard input"},
      kLayoutOption,
      kForceBootOption},
     "Writes the boot message into \"misc\", verified; every other byte of the\n"
     "partition stays as it was. The fields given are replaced whole (their\n"
     "text, then NULs to the field's end); the others are read and kept as\n"
     "they were. Each text must fit its field with the NUL after it: nothing\n"
     "is written otherwise.\n"
     "\n"
     "The legacy record lies where devices with A/B slots keep their slot\n"
     "metadata: a \"misc\" whose byte 2048 holds metadata (its magic), sound\n"
     "or damaged, is refused, since a bootloader that found it overwritten\n"
     "would reset the slots and might boot the other one; --force overwrites\n"
     "it, saying what it overwrote. --layout=ab writes the message at offset 0\n"
     "instead, through the library's handles: the partition's first I/O block\n"
     "read, changed and written back whole, verified."},
    {CommandId::kBootmsgClear,
     "bootmsg clear",
     "",
     "[--layout legacy|ab] [--force]",
     "write an all-zero boot message",
     {kLayoutOption, kForceBootOption},
     "Writes a boot message of zero bytes (1088, or 2048 with --layout=ab) into\n"
     "\"misc\", verified; every other byte of the partition stays as it was.\n"
     "Refused as bootmsg set is, over A/B slot metadata."},
    {CommandId::kBootmsgTest,
     "bootmsg test",
     "FIELD VALUE",
     "[--layout legacy|ab]",
     "exit 0 when a field holds VALUE, 1 when not",
     {kLayoutOption},
     "Compares the text of the boot message's field FIELD (command, status,\n"
     "recovery, or stage with --layout=ab) with VALUE, for boot scripts: exit\n"
     "status 0 when they are the same, 1 when not, 2 when \"misc\" cannot be\n"
     "read (with a line on standard error) or the command line makes no\n"
     "sense. Prints nothing else."},
    {CommandId::kSlots,
     "slots",
     "",
     "[--json]",
     "A/B slots in \"misc\": which boots, and how each stands",
     {{"json", "",
       "print {\"slot_suffix\", \"version\", \"slot_count\",\n"
       "\"recovery_tries_remaining\", \"crc_valid\", \"active\",\n"
       "\"slots\": [{\"slot\", \"priority\", \"tries_remaining\",\n"
       "\"successful_boot\", \"verity_corrupted\"}]} instead"}},
     "Shows the slot metadata that devices with A/B slots keep at byte 2048 of\n"
     "\"misc\": the slot a bootloader boots (the bootable one, with a priority\n"
     "above 0 and a successful boot or tries left, of the highest priority),\n"
     "then each slot's priority (0 to 15), tries left (0 to 7) and whether it\n"
     "booted successfully. Metadata whose CRC32 does not match is shown and\n"
     "reported, exit status 1: a bootloader would reset it. No metadata (no\n"
     "magic \"BACB\") is a failure too."},
    {CommandId::kSlotsSetActive,
     "slots set-active",
     "SLOT",
     "[--force]",
     "make a slot the one to boot",
     {kForceOption},
     "Gives SLOT (a letter, a to d, of a slot the metadata counts: a or b on a\n"
     "device of two) the highest priority, 15, and the default tries, 7,\n"
     "clearing its successful boot so that it boots on trial: a slot that\n"
     "fails to boot that many times gives way to the other, which keeps its\n"
     "state and, where it had priority 15, goes to 14. The CRC32 is made anew\n"
     "and the first I/O block of \"misc\" written back whole, verified; every\n"
     "other bit stays as it was. Metadata whose CRC32 does not match is\n"
     "refused, --force or not: its bytes would be made to pass for the\n"
     "bootloader's."},
    {CommandId::kSlotsInit,
     "slots init",
     "",
     "[--slots N] [--force]",
     "write fresh slot metadata",
     {{"slots", "N", "the number of slots, 1 to 4 (2 when not given)"},
      {"force", "",
       "write over sound slot metadata, and write even a\n"
       "\"misc\" that is mounted or in use, or whose name\n"
       "the listing holds twice; never one with the\n"
       "running system's root or swap"}},
     "Writes fresh slot metadata at byte 2048 of \"misc\": slot a active, with\n"
     "the highest priority, 15, and each later slot one below the one before\n"
     "(b 14, c 13, d 12), so that a slot that fails to boot gives way to the\n"
     "next; every slot with 7 tries, not yet booted successfully; the version,\n"
     "the slot count and the CRC32; the slot suffix and every other byte zero,\n"
     "for the bootloader to set the suffix when it boots. The first I/O block\n"
     "of \"misc\" is written back whole, verified. Sound metadata already\n"
     "there (its magic, and a CRC32 that matches) is refused unless --force;\n"
     "damaged metadata, or none, is written over, the summary saying which."},
    {CommandId::kErase,
     "erase",
     "NAME",
     "[--blocks N] [--zero] [--force]",
     "erase a partition, or its first N I/O blocks",
     {{"blocks", "N", "erase only the first N I/O blocks"},
      {"zero", "",
       "write verified zeros instead of discarding: for a\n"
       "device that refuses discards, or that need not read\n"
       "back zeros after one"},
      kForceOption},
     "Erases the partition NAME whole, or its first N I/O blocks (512 KiB, or\n"
     "the whole partition when it is smaller). The library discards stretches\n"
     "of 512 KiB and more, and writes verified zeros over a shorter last\n"
     "stretch. It does not ask first."},
    {CommandId::kWrite,
     "write",
     "NAME SOURCE...",
     "[--erase-rest] [--bmap FILE | --no-bmap] [--as-is] [--json] [--progress=json] [--force]",
     "write an image onto a partition, verified",
     {{"erase-rest", "", "erase the partition beyond the image's end too"},
      kBmapOption,
      kNoBmapOption,
      kAsIsOption,
      {"json", "",
       "at the end, print {\"partition\", \"source\",\n"
       "\"block_map\", \"image_size\", \"bytes_written\",\n"
       "\"bytes_erased\", \"bytes_mended\", \"bytes_skipped\",\n"
       "\"zeros\", \"seconds\"} on standard output instead of the\n"
       "summary on standard error; \"zeros\" tells how the\n"
       "zero stretches were made: \"discarded\", \"punched\"\n"
       "(holes in an image file), \"written\" (the device\n"
       "refuses discards) or null (there were none)"},
      {"progress", "json",
       "progress as one JSON object a line on standard\n"
       "error, instead of the bar"},
      kForceOption},
     "Writes the image SOURCE onto the partition NAME, every block read back\n"
     "from the device and compared. SOURCE is a file, or - for standard input:\n"
     "a raw image (with holes or not) or an Android sparse image, told apart by\n"
     "its first bytes. Several SOURCEs are the pieces of one Android sparse\n"
     "image, in order. Each may be compressed with gzip, xz, zstd or bzip2,\n"
     "told by its first bytes too, and is decompressed as it is read: a raw\n"
     "image in it is a stream, whose size is known only at its end.\n"
     "\n"
     "Zeros that fill whole I/O blocks (512 KiB) are erased by discard instead\n"
     "of written; each stretch is read back from the device as soon as it is\n"
     "discarded, while the rest is still written, and zeros are written,\n"
     "verified, wherever the device left anything else. Where the device\n"
     "refuses discards they are written as zeros, and the summary says so.\n"
     "What the image leaves open (DONT_CARE) is left as it is, inside a block\n"
     "that also holds data too: the block is read first and only the image's\n"
     "bytes replaced. The partition beyond the image's end is left as it is,\n"
     "unless --erase-rest.\n"
     "\n"
     "The first I/O block is written last, once the rest is written and\n"
     "checked: a write that is stopped or fails leaves it as it was, so the\n"
     "partition never begins like the image over a body that is not all\n"
     "there. An image larger than the partition is refused before anything is\n"
     "written; a stream that goes on past the partition's end, an image found\n"
     "malformed while it is written, or a compressed stream that is cut off or\n"
     "corrupt, stops the write, saying why and how much was written.\n"
     "\n"
     "A raw image's block map (a .bmap file: XML, version 1.x or 2.x) tells\n"
     "which of its blocks hold data: given with --bmap, or else found beside\n"
     "the image, its name with .bmap added after taking off its extensions one\n"
     "at a time (x.img.xz.bmap, x.img.bmap, x.bmap), which varnel says. Only\n"
     "the mapped ranges are written; the rest of the image is read past and\n"
     "left as it is on the partition, as DONT_CARE. The map's own checksum is\n"
     "checked before anything is written, and each range's SHA-256 (SHA-1 in\n"
     "1.x) as it is read, before its last block is written: a range that does\n"
     "not match stops the write, naming it. A map whose image is larger than\n"
     "the partition is refused; an image shorter or longer than the map says\n"
     "is a failure. A map describes a raw image: --bmap with an Android sparse\n"
     "image is refused, and a map found beside one is not used.\n"
     "\n"
     "With --image, the zero stretches become holes that the tool punches in\n"
     "the image file, with root or without and with no loop device, read back\n"
     "through the library as a discard's zeros are; where the image's file\n"
     "system makes no holes, its zeros are written."},
    {CommandId::kRead,
     "read",
     "NAME DEST",
     "[--size BYTES] [--sparse | --android-sparse] [--bmap FILE] [--json] [--progress=json]",
     "copy a partition into a file",
     {{"size", "BYTES",
       "only the first BYTES of the partition (K, M, G or T\n"
       "after the number: KiB, MiB, GiB, TiB)"},
      {"sparse", "",
       "whole I/O blocks of zeros become holes: DEST must be\n"
       "a regular file"},
      {"android-sparse", "",
       "DEST is an Android sparse image of the partition's\n"
       "bytes, which write takes back: DEST must be able to\n"
       "seek"},
      {"bmap", "FILE",
       "also write the block map of DEST to FILE: its blocks\n"
       "of 4096 bytes that are not all zeros, in ranges, each\n"
       "with its SHA-256; not with --android-sparse"},
      {"json", "",
       "at the end, print {\"partition\", \"destination\",\n"
       "\"block_map\", \"format\", \"bytes_read\",\n"
       "\"bytes_in_holes\", \"seconds\"} on standard output\n"
       "instead of the summary on standard error; not with\n"
       "DEST -"},
      {"progress", "json",
       "progress as one JSON object a line on standard\n"
       "error, instead of the bar"}},
     "Reads the partition NAME, whole or its first BYTES, into DEST: a file\n"
     "(opened as a shell's redirection opens it, and written only once the\n"
     "partition's first bytes have been read) or - for standard output. A\n"
     "read that fails removes a DEST it made, and empties one that was there,\n"
     "so that part of a partition never passes for all of it. With --bmap, the\n"
     "block map of what was read (version 2.0, SHA-256) is written to FILE once\n"
     "DEST is whole, so that DEST can be written through it."},
    {CommandId::kVerify,
     "verify",
     "NAME SOURCE...",
     "[--bmap FILE | --no-bmap] [--as-is] [--json] [--progress=json]",
     "compare a partition with an image",
     {kBmapOption,
      kNoBmapOption,
      kAsIsOption,
      {"json", "",
       "at the end, print {\"partition\", \"source\",\n"
       "\"block_map\", \"equal\", \"first_difference\",\n"
       "\"bytes_compared\", \"bytes_skipped\", \"seconds\"} on\n"
       "standard output instead of the summary on standard\n"
       "error"},
      {"progress", "json",
       "progress as one JSON object a line on standard\n"
       "error, instead of the bar"}},
     "Compares the partition NAME with the image SOURCE (raw or Android sparse,\n"
     "compressed or not), as write takes it, without writing anything. Exit\n"
     "status 0 when every byte the image defines is the partition's; 1, with\n"
     "the offset of the first difference, when one is not, or when the image\n"
     "is larger than the partition; 2 when the image or the partition cannot\n"
     "be read (an image cut short or malformed among them) or the command\n"
     "line makes no sense. What the image leaves open (DONT_CARE) is not\n"
     "compared, and nor is the partition beyond the image's end. Through a\n"
     "block map, as write takes it, only the mapped ranges are compared, and\n"
     "their checksums checked as well: a range that does not match its\n"
     "checksum is an image that cannot be read, exit status 2."},
    {CommandId::kFormat,
     "format",
     "NAME",
     "[--erase] [--force]",
     "format a partition as ext3",
     {{"erase", "", "erase the whole partition first"}, kForceOption},
     "Formats NAME as ext3 with a journal, labelled NAME, leaving the last 384\n"
     "KiB to mke2fs: the library runs /sbin/mke2fs_static, or else\n"
     "/system/bin/mke2fs. With --image, the machine's mke2fs (e2fsprogs) is put\n"
     "at both paths for it."},
    {CommandId::kMount,
     "mount",
     "NAME DIR",
     "[--read-only] [--type TYPE] [-- COMMAND [ARG]...]",
     "mount a partition",
     {{"read-only", "",
       "mount read-only; with --image the loop device is\n"
       "read-only too, so nothing (not even a journal\n"
       "replay) writes the image"},
      {"type", "TYPE",
       "the file system type (default: the type libblkid\n"
       "finds on the partition, else ext3, what format\n"
       "makes); not one without a device, such as tmpfs"}},
     "Mounts NAME on DIR (nodev, noatime, nodiratime): read-write, or read-only\n"
     "when asked or when the kernel refuses read-write; then the library makes\n"
     "the mounted root searchable.\n"
     "\n"
     "On the machine's partitions the mount stays, as on a device.\n"
     "\n"
     "With --image the mount exists only in varnel's private mount namespace,\n"
     "and ends with varnel. Give a COMMAND after -- to use it: COMMAND runs\n"
     "with the machine's files as they are and the image mounted on DIR, then\n"
     "varnel unmounts and exits with COMMAND's status (127 or 126, as a shell\n"
     "gives, when it cannot be started). A signal that ends varnel (TERM, INT\n"
     "or HUP) is passed on to COMMAND, which is killed if varnel dies. Without\n"
     "a COMMAND varnel mounts, says that the mount ends with it, and unmounts:\n"
     "a check that the image mounts.",
     true},
    {CommandId::kExec,
     "exec",
     "",
     "-- PROGRAM [ARG]...",
     "run a program in varnel's device root",
     {},
     "Runs PROGRAM with the partitions as varnel's commands find them: with\n"
     "--image or --disk, or on a kernel that lists no partition names, in\n"
     "varnel's private mount namespace, whose /proc/partitions and /dev/block\n"
     "list the images and disks (or the machine's partitions, named); a\n"
     "program written on the library finds them by name there. Every image\n"
     "and disk is writable and locked while PROGRAM runs. varnel exits with\n"
     "PROGRAM's status (127 or 126, as a shell gives, when it cannot be\n"
     "started); a signal that ends varnel (TERM, INT or HUP) is passed on to\n"
     "PROGRAM, which is killed if varnel dies. In the namespace the machine's\n"
     "other files are as they are, /tmp apart: it is the root's own, empty\n"
     "and gone when varnel ends, except the current folder and PROGRAM's\n"
     "where they lie under /tmp, which are the machine's (all of /tmp when\n"
     "varnel starts in /tmp itself).",
     true},
    {CommandId::kFastbootd,
     "fastbootd",
     "",
     "[--listen ADDR:PORT] [--download-limit SIZE] [--patience SECONDS] [--reboot] [--product "
     "NAME] [--serialno TEXT]",
     "serve the fastboot protocol over TCP",
     {{"listen", "ADDR:PORT",
       "where clients connect: 127.0.0.1:5554 when not given;\n"
       "any other address lets whoever reaches it write every\n"
       "partition, which a warning says"},
      {"download-limit", "SIZE",
       "the most a client downloads at once, in memory (K, M\n"
       "or G after it for KiB, MiB or GiB): a quarter of the\n"
       "memory available when not given, at most 512 MiB;\n"
       "the client cuts larger images into pieces of it"},
      {"patience", "SECONDS",
       "how long a client may take to send its handshake or\n"
       "a command whole, or be silent in a download, before\n"
       "it is let go for the next: 60 when not given"},
      {"reboot", "",
       "on the machine's partitions, a reboot command\n"
       "restarts the machine once the boot command is\n"
       "recorded; without it, the server ends instead"},
      {"product", "NAME",
       "what getvar product answers, which the client's\n"
       "flashall and update check android-info.txt's\n"
       "'require board=' against: androidboot.product or\n"
       "androidboot.device in /proc/bootconfig or\n"
       "/proc/cmdline when not given, else the DMI product\n"
       "name, else linux"},
      {"serialno", "TEXT",
       "what getvar serialno answers: androidboot.serialno\n"
       "when not given, else the start of /etc/machine-id"}},
     "Serves the device side of the fastboot protocol over TCP to one client\n"
     "at a time, as 'fastboot -s tcp:ADDR:PORT' speaks it: getvar (all too),\n"
     "flash of raw and Android sparse images (each piece of one the client\n"
     "cuts written as it comes, what it leaves open kept), every block read\n"
     "back and compared as write does; erase (by discard, the sound slot\n"
     "metadata of \"misc\" kept), set_active (the A/B slot metadata in\n"
     "\"misc\"), the reboot targets, which record the boot command in \"misc\"\n"
     "(the A/B devices' layout where misc holds slot metadata; reboot to the\n"
     "system clears it), flashing unlock (unlocked already), and 'oem stage\n"
     "NAME', which reads the partition NAME into memory for the host's\n"
     "'fastboot get_staged FILE'. The logical partitions inside super are\n"
     "flashed by name and answered in getvar, and update-super (of a\n"
     "super_empty.img, as flashall and update send it), create-, resize-\n"
     "and delete-logical-partition make the changes super's commands make,\n"
     "in every metadata slot alike. Downloads are held in memory that is no\n"
     "file's. What cannot be done here (boot, Virtual A/B snapshots) is\n"
     "answered FAIL with the reason; the refusals of write (a mounted\n"
     "partition, the running system's root or swap, one too small, one\n"
     "another varnel holds) are FAIL with its words. A reboot command ends\n"
     "the server with status 0, and reboot-fastboot leaves it serving, as\n"
     "the fastboot the client looks for again; with --reboot on the\n"
     "machine's partitions, the machine restarts instead."},
    {CommandId::kSuper,
     "super",
     "",
     "[--slot S] [--json]",
     "\"super\": the metadata of the logical partitions",
     {kSuperSlotOption, kSuperJsonOption},
     "Works on the metadata of the logical partitions that Android keeps in\n"
     "the partition named \"super\" (system_a, vendor_a, ...): alone, as super\n"
     "show. Metadata slot 0 belongs to the slot suffix _a, slot 1 to _b; the\n"
     "changes are made in every slot alike unless --slot names one. Each\n"
     "slot's two copies are written one after the other, the copy the reader\n"
     "uses last, each synchronously and read back from the device: a write\n"
     "stopped at any point leaves every slot reading as before or as after.\n"
     "Only metadata is written, never a partition's bytes; the geometry only\n"
     "by init, and by update on a \"super\" that has none. Whatever refuses a\n"
     "change is found before anything is written. A \"super\" of several block\n"
     "devices (retrofit) is refused."},
    {CommandId::kSuperShow,
     "super show",
     "",
     "[--slot S] [--json]",
     "show the metadata of the logical partitions",
     {kSuperSlotOption, kSuperJsonOption},
     kSuperShowAbout},
    {CommandId::kSuperCheck,
     "super check",
     "",
     "",
     "check every copy of the metadata, exit as cmp does",
     {},
     "Reads every copy of the metadata in \"super\": both geometries, and each\n"
     "metadata slot's primary and backup copy, each checked against its\n"
     "checksums and the format's rules; a line for each on standard output.\n"
     "Exit status 0 when every copy is sound and each backup is its primary's;\n"
     "1 when a copy is damaged or unlike its primary but every slot keeps a\n"
     "sound one (a line on standard error says which); 2 when a slot has no\n"
     "sound copy, neither geometry is sound (no metadata at all included),\n"
     "\"super\" cannot be read, or the command line makes no sense. Nothing is\n"
     "written."},
    {CommandId::kSuperCreate,
     "super create",
     "NAME SIZE",
     "[--group G] [--readonly] [--slot S] [--force]",
     "add a logical partition",
     {{"group", "G", "the group it belongs to (default when not given)"},
      {"readonly", "", "give it the READONLY attribute"},
      kSuperSlotOption,
      kSuperForceOption},
     "Adds the logical partition NAME of SIZE bytes (K, M, G or T after the\n"
     "number for KiB, MiB, GiB or TiB; 0 for none yet) to every metadata slot,\n"
     "with the same extents in each, or to slot S alone. SIZE is aligned up to\n"
     "the logical block. Its sectors are the lowest free ones, aligned as the\n"
     "block device says, where no slot's metadata places a partition; several\n"
     "extents where no free stretch is long enough. A size that the free space\n"
     "or the group's maximum cannot hold is refused, saying how much is free,\n"
     "and nothing is written."},
    {CommandId::kSuperResize,
     "super resize",
     "NAME SIZE",
     "[--slot S] [--force]",
     "make a logical partition larger or smaller",
     {kSuperSlotOption, kSuperForceOption},
     "Makes the logical partition NAME SIZE bytes (as super create takes it)\n"
     "in every metadata slot that holds it, or in slot S alone: shrunk from its\n"
     "end, or grown first in place, then by further extents at the lowest free\n"
     "aligned sectors. Slots that held it in the same extents hold it in the\n"
     "same extents after. Its UPDATED attribute is cleared. The bytes it keeps\n"
     "stay where they are; a size that the free space or the group's maximum\n"
     "cannot hold is refused, saying how much is free."},
    {CommandId::kSuperDelete,
     "super delete",
     "NAME",
     "[--slot S] [--force]",
     "remove a logical partition",
     {kSuperSlotOption, kSuperForceOption},
     "Removes the logical partition NAME from every metadata slot, or from\n"
     "slot S alone. Its bytes are not changed: its sectors are free once no\n"
     "slot's metadata places a partition there."},
    {CommandId::kSuperUpdate,
     "super update",
     "FILE",
     "[--wipe] [--force]",
     "take the layout of an image of the empty form",
     {{"wipe", "",
       "exactly the image's layout, its extents too:\n"
       "partitions' data is not kept"},
      kSuperForceOption},
     "Takes the layout of FILE, an image of the empty form (super_empty.img,\n"
     "as a build makes it; - for standard input): its groups, its partitions\n"
     "and their attributes, its block device, into every metadata slot, as\n"
     "'fastboot update-super' asks. Without --wipe, each partition that a slot\n"
     "also holds, of the same name and group, keeps its extents where they\n"
     "still fit, so that its data survives, growing to the image's size; the\n"
     "others are placed anew. The geometry of \"super\" stays; the image's\n"
     "metadata must fit its copies' room, and the image's block device may be\n"
     "no larger than \"super\". On a \"super\" with no geometry, the image's\n"
     "geometry is written, after every slot's copies (the backup geometry,\n"
     "then the primary)."},
    {CommandId::kSuperInit,
     "super init",
     "",
     "--metadata-size M --slots S [--group NAME:MAX]... "
     "[--partition NAME:SIZE[:GROUP[:readonly]]]... [--alignment A] [--force]",
     "write fresh metadata",
     {{"metadata-size", "M",
       "the room of each metadata copy, in bytes (K after\n"
       "the number for KiB): a whole number of 512-byte\n"
       "sectors"},
      {"slots", "S", "the number of metadata slots, 1 to 26 (2 for A/B)"},
      {"group", "NAME:MAX",
       "a group beside \"default\", its partitions' sizes\n"
       "at most MAX bytes together (0: no limit); repeat it\n"
       "for more",
       true},
      {"partition", "NAME:SIZE[:GROUP[:readonly]]",
       "a partition of SIZE bytes in GROUP (default when\n"
       "not given), READONLY with :readonly; repeat it for\n"
       "more, placed in order",
       true},
      {"alignment", "A",
       "where new extents begin: at multiples of A bytes\n"
       "(the logical block when not given)"},
      {"force", "",
       "write over sound metadata, and write even a\n"
       "\"super\" that is mounted or in use, or whose name\n"
       "the listing holds twice; never one with the\n"
       "running system's root or swap"}},
     "Writes fresh metadata on \"super\", as a build's partition tool makes it:\n"
     "the geometry (copies of M bytes, S slots, logical blocks of 4096 bytes),\n"
     "and in every slot the same metadata, version 10.0: the block device\n"
     "\"super\", all of it, its partitions beginning at the first aligned\n"
     "sector past the metadata; the group \"default\" (no limit, or the MAX of\n"
     "--group default:MAX) and the groups given; the partitions given. Every\n"
     "slot's copies are written first, then the backup geometry, then the\n"
     "primary. Sound metadata already there is refused unless --force; where\n"
     "it is of another geometry, its geometries are cleared first. Damaged\n"
     "metadata, or none, is written over, the summary saying which."},
};

}  // namespace

// Hands out the table itself, not a copy, in the order it is written above. kCommands sits in an
// unnamed namespace, so other files reach it only through this function and command_by_id. The
// reference, and references to single entries, stay good until the program's static objects are
// destroyed, since the vector is const and never grows or moves its elements. The vector is filled
// while static objects are initialised, before main runs, because its elements need memory from
// the heap. A static initialiser in another source file must therefore not call this, as it could
// run before the table exists.
const std::vector<Command> &commands() { return kCommands; }

// Finds the entry for an id by walking the table from its start, so the enum's values need not
// follow the table's order and entries can be moved or inserted freely, apart from the first. The
// result is a reference into kCommands: callers may keep it and compare its address, but must not
// change it. There is no result for "not found"; an id without an entry gets the first one,
// partitions, and the caller is not told. A new CommandId therefore needs its entry in the table
// at the same time, or its lookups give the text and options of partitions.
const Command &command_by_id(CommandId id)
{
    // The loop variable has to be a reference. Were it a plain Command, each pass would copy an
    // entry together with its list of options, and, worse, the return below would hand out a
    // reference to a local that is gone once the function ends. As written, entry is another name
    // for the element in the vector, so what is returned outlives the call. A linear walk is
    // enough for a table of this size, and it leaves no second index to be kept in step with the
    // entries.
    for (const Command &entry : kCommands) {
        // The first match wins. Ids are meant to be unique, and nothing here checks it: if two
        // entries carried the same id, the later one could not be reached through this function,
        // though it would still show up in commands(). For kBootmsgGet the walk passes partitions
        // and bootmsg, whose ids differ, and returns the third entry, "bootmsg get". The group
        // entry bootmsg has an id of its own, kBootmsg, so asking for a subcommand does not stop
        // at its group, and asking for the group does not give one of its subcommands.
        if (entry.id == id)
            return entry;
    }
    // Reached only when no entry has the id. The function returns a reference and so must name
    // some existing Command; the first entry serves, which today is partitions, a command that
    // only lists and writes nothing. Putting another entry first changes this fallback, so one
    // that writes, such as erase, should not stand there. front() needs a vector that is not
    // empty, which the table's fixed contents ensure; on an empty one the call would be undefined
    // behaviour. A caller that has to notice an unknown id can compare the id of the result with
    // the one it asked for.
    return kCommands.front();
}

}  // namespace varnel::tool
