// SPDX-License-Identifier: Apache-2.0
// varnel: libvarnel's operations from the command line, on the machine's
// partitions or on image files.
#include <cstdio>
#include <exception>

#include "cli/command_line.h"
#include "cli/help.h"
#include "cli/version.h"
#include "commands/commands.h"
#include "failure.h"
#include "output/standard_streams.h"

namespace varnel::tool {
namespace {

int run(const Invocation &invocation)
{
    switch (invocation.command) {
    case CommandId::kPartitions:
        return run_partitions(invocation);
    case CommandId::kBootmsgGet:
        return run_bootmsg_get(invocation);
    case CommandId::kBootmsgSet:
    case CommandId::kBootmsgClear:
        return run_bootmsg_set(invocation);
    case CommandId::kBootmsgTest:
        return run_bootmsg_test(invocation);
    case CommandId::kSlots:
    case CommandId::kSlotsSetActive:
        return run_slots(invocation);
    case CommandId::kSlotsInit:
        return run_slots_init(invocation);
    case CommandId::kErase:
        return run_erase(invocation);
    case CommandId::kFormat:
        return run_format(invocation);
    case CommandId::kMount:
        return run_mount(invocation);
    case CommandId::kWrite:
        return run_write(invocation);
    case CommandId::kRead:
        return run_read(invocation);
    case CommandId::kVerify:
        return run_verify(invocation);
    case CommandId::kExec:
        return run_exec(invocation);
    case CommandId::kFastbootd:
        return run_fastbootd(invocation);
    case CommandId::kSuper:
    case CommandId::kSuperShow:
        return run_super_show(invocation);
    case CommandId::kSuperCheck:
        return run_super_check(invocation);
    case CommandId::kSuperCreate:
    case CommandId::kSuperResize:
    case CommandId::kSuperDelete:
    case CommandId::kSuperUpdate:
    case CommandId::kSuperInit:
        return run_super_change(invocation);
    case CommandId::kNone:
    case CommandId::kBootmsg:
        break;
    }
    return kExitUsage;
}

// The commands that compare return a difference as their status; whatever
// stops them from comparing is trouble, as cmp's is, and so is output that
// could not be written: a failure's 1 would pass for a difference.
bool compares(CommandId command)
{
    return command == CommandId::kVerify || command == CommandId::kBootmsgTest ||
           command == CommandId::kSuperCheck;
}

int failed(CommandId command, int status)
{
    return compares(command) && status == kExitFailure ? kExitTrouble : status;
}

}  // namespace
}  // namespace varnel::tool

int main(int argc, char **argv)
{
    using namespace varnel::tool;
    int status;
    CommandId command = CommandId::kNone;
    try {
        Invocation invocation = parse_arguments(argc, argv);
        command = invocation.help || invocation.version ? CommandId::kNone : invocation.command;
        if (invocation.help) {
            // The help is longer than standard output's usual buffer: kept
            // whole until the end, a failure to write it is found with its
            // cause.
            static char whole[1 << 16];
            std::setvbuf(stdout, whole, _IOFBF, sizeof(whole));
            print_help(invocation.command);
            status = 0;
        } else if (invocation.version) {
            print_version();
            status = 0;
        } else {
            status = run(invocation);
        }
    } catch (const UsageError &error) {
        std::fprintf(stderr, "varnel: %s\n", error.what());
        print_usage(error.command());
        status = kExitUsage;
    } catch (const Failure &error) {
        std::fflush(stdout);
        std::fprintf(stderr, "varnel: %s\n", error.what());
        status = failed(command, error.status());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "varnel: %s\n", error.what());
        status = failed(command, kExitFailure);
    }
    const int finished = finish_output(status);
    return finished == status ? status : failed(command, finished);
}
