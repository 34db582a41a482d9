// SPDX-License-Identifier: Apache-2.0
#include "cli/command_table.h"

namespace varnel::tool {

namespace {

const std::vector<Command> kCommands = {
    {CommandId::kPartitions,
     "partitions",
     "",
     "[--json]",
     "the partition table as the library sees it",
     {{"json", "", "a JSON array of {\"name\", \"device\", \"size\", \"io_block\"}"}},
     "Lists each partition that the library finds: its name, its kernel device\n"
     "(the node is /dev/block/DEVICE), its size and its I/O block in bytes, as\n"
     "the library reports them. The library takes a line of /proc/partitions\n"
     "only when a tab (or an apostrophe) separates the kernel's name from the\n"
     "partition's, as a device's kernel lists them; a desktop's lists none."},
    {CommandId::kBootmsg,
     "bootmsg",
     "get|set|clear",
     "...",
     "",
     {},
     "Reads or writes the boot message record: the 1088 bytes, beginning with\n"
     "the boot command, that the bootloader reads from the partition named\n"
     "\"misc\"."},
    {CommandId::kBootmsgGet,
     "bootmsg get",
     "",
     "[--json] [--raw FILE]",
     "print the boot command in \"misc\"",
     {{"json", "", "print {\"command\": TEXT, \"erased\": BOOL} instead"},
      {"raw", "FILE",
       "also write the whole 1088-byte record to FILE\n"
       "(made or replaced once the record has been read);\n"
       "- writes the record alone to standard output"}},
     "Prints the boot command: the leading text of the boot message record in\n"
     "\"misc\", up to its first NUL. An erased record (its first byte 0xFF) has\n"
     "none."},
    {CommandId::kBootmsgSet,
     "bootmsg set",
     "",
     "(--command TEXT | --raw FILE)",
     "replace the boot command, or the whole record",
     {{"command", "TEXT",
       "replace the command and keep the rest of the record:\n"
       "the bytes of the old command beyond the new one are\n"
       "cleared. At most 1087 bytes, leaving room for its NUL."},
      {"raw", "FILE",
       "write the whole record from FILE, exactly 1088 bytes\n"
       "(- reads it from standard input)"}},
     "Writes the boot message record into \"misc\", verified; every other byte\n"
     "of the partition stays as it was."},
    {CommandId::kBootmsgClear,
     "bootmsg clear",
     "",
     "",
     "write an all-zero boot message record",
     {},
     "Writes a boot message record of 1088 zero bytes into \"misc\", verified;\n"
     "every other byte of the partition stays as it was."},
    {CommandId::kErase,
     "erase",
     "NAME",
     "[--blocks N]",
     "erase a partition, or its first N I/O blocks",
     {{"blocks", "N", "erase only the first N I/O blocks"}},
     "Erases the partition NAME whole, or its first N I/O blocks (512 KiB, or\n"
     "the whole partition when it is smaller). The library discards stretches\n"
     "of 512 KiB and more, and writes verified zeros over a shorter last\n"
     "stretch. It does not ask first."},
    {CommandId::kFormat,
     "format",
     "NAME",
     "[--erase]",
     "format a partition as ext3",
     {{"erase", "", "erase the whole partition first"}},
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
       "the file system type (default: ext3, what format makes);\n"
       "not one without a device, such as tmpfs"}},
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
};

}  // namespace

const std::vector<Command> &commands() { return kCommands; }

const Command &command_by_id(CommandId id)
{
    for (const Command &entry : kCommands) {
        if (entry.id == id)
            return entry;
    }
    return kCommands.front();
}

}  // namespace varnel::tool
