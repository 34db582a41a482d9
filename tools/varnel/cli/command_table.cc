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
     "[--blocks N] [--zero]",
     "erase a partition, or its first N I/O blocks",
     {{"blocks", "N", "erase only the first N I/O blocks"},
      {"zero", "",
       "write verified zeros instead of discarding: for a\n"
       "device that refuses discards, or that need not read\n"
       "back zeros after one"}},
     "Erases the partition NAME whole, or its first N I/O blocks (512 KiB, or\n"
     "the whole partition when it is smaller). The library discards stretches\n"
     "of 512 KiB and more, and writes verified zeros over a shorter last\n"
     "stretch. It does not ask first."},
    {CommandId::kWrite,
     "write",
     "NAME SOURCE...",
     "[--erase-rest] [--json] [--progress=json]",
     "write an image onto a partition, verified",
     {{"erase-rest", "", "erase the partition beyond the image's end too"},
      {"json", "",
       "at the end, print {\"partition\", \"source\",\n"
       "\"image_size\", \"bytes_written\", \"bytes_erased\",\n"
       "\"bytes_mended\", \"bytes_skipped\", \"zeros\",\n"
       "\"seconds\"} on standard output instead of the\n"
       "summary on standard error; \"zeros\" tells how the\n"
       "zero stretches were made: \"discarded\", \"punched\"\n"
       "(holes in an image file), \"written\" (the device\n"
       "refuses discards) or null (there were none)"},
      {"progress", "json",
       "progress as one JSON object a line on standard\n"
       "error, instead of the bar"}},
     "Writes the image SOURCE onto the partition NAME, every block read back\n"
     "from the device and compared. SOURCE is a file, or - for standard input:\n"
     "a raw image (with holes or not) or an Android sparse image, told apart by\n"
     "its first bytes. Several SOURCEs are the pieces of one Android sparse\n"
     "image, in order.\n"
     "\n"
     "Zeros that fill whole I/O blocks (512 KiB) are erased by discard instead\n"
     "of written; at the end they are read back, and zeros are written,\n"
     "verified, wherever the device left anything else. Where the device\n"
     "refuses discards they are written as zeros, and the summary says so.\n"
     "What the image leaves open (DONT_CARE) is left as it is, or written as\n"
     "zeros inside a block that also holds data. The partition beyond the\n"
     "image's end is left as it is, unless --erase-rest.\n"
     "\n"
     "The first I/O block is written last, once the rest is written and\n"
     "checked: a write that is stopped or fails leaves it as it was, so the\n"
     "partition never begins like the image over a body that is not all\n"
     "there. An image larger than the partition is refused before anything is\n"
     "written; a stream that goes on past the partition's end, or an image\n"
     "found malformed while it is written, stops the write, saying how much\n"
     "was written.\n"
     "\n"
     "With --image, the zero stretches become holes that the tool punches in\n"
     "the image file, with root or without and with no loop device, read back\n"
     "through the library as a discard's zeros are; where the image's file\n"
     "system makes no holes, its zeros are written."},
    {CommandId::kRead,
     "read",
     "NAME DEST",
     "[--size BYTES] [--sparse | --android-sparse] [--json] [--progress=json]",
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
      {"json", "",
       "at the end, print {\"partition\", \"destination\",\n"
       "\"format\", \"bytes_read\", \"bytes_in_holes\",\n"
       "\"seconds\"} on standard output instead of the\n"
       "summary on standard error; not with DEST -"},
      {"progress", "json",
       "progress as one JSON object a line on standard\n"
       "error, instead of the bar"}},
     "Reads the partition NAME, whole or its first BYTES, into DEST: a file\n"
     "(opened as a shell's redirection opens it, and written only once the\n"
     "partition's first bytes have been read) or - for standard output. A\n"
     "read that fails removes a DEST it made, and empties one that was there,\n"
     "so that part of a partition never passes for all of it."},
    {CommandId::kVerify,
     "verify",
     "NAME SOURCE...",
     "[--json] [--progress=json]",
     "compare a partition with an image",
     {{"json", "",
       "at the end, print {\"partition\", \"source\", \"equal\",\n"
       "\"first_difference\", \"bytes_compared\",\n"
       "\"bytes_skipped\", \"seconds\"} on standard output\n"
       "instead of the summary on standard error"},
      {"progress", "json",
       "progress as one JSON object a line on standard\n"
       "error, instead of the bar"}},
     "Compares the partition NAME with the image SOURCE, as write takes it,\n"
     "without writing anything. Exit status 0 when every byte the image\n"
     "defines is the partition's; 1, with the offset of the first difference,\n"
     "when one is not. What the image leaves open (DONT_CARE) is not compared,\n"
     "and nor is the partition beyond the image's end."},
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
     "PROGRAM, which is killed if varnel dies. The machine's other files are\n"
     "as they are, and /tmp is the root's own.",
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
