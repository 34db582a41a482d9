// SPDX-License-Identifier: Apache-2.0
// varnel fastbootd and the logical partitions inside super, driven by
// Debian's fastboot client as a host drives a phone with dynamic
// partitions: a GPT disk sgdisk made (boot, vendor_boot, dtbo and vbmeta of
// both slots, misc with A/B slot metadata, super), and a build as the build
// system leaves it (android-info.txt, images of the physical partitions, a
// super_empty.img the project's writer made, system, vendor and product as
// img2simg's sparse ext4 images) flashed by flashall and update, with and
// without --slot and -w, the client's every command logged on its way;
// wipe-super; the logical-partition commands by hand; and what cannot fit,
// refused with nothing written. Every byte of the disk is compared with
// what was sent afterwards, the metadata checked by varnel super check and
// read by Debian's 7zz, which extracts the partitions through their
// extents.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fastbootd_server.h"
#include "logical/writer.h"
#include "sandbox.h"
#include "tool_super_support.h"

namespace {

using namespace vt::super;
using vt::describe;
using vt::difference;
using vt::info_text;
using vt::run_tool;
using vt::Server;
using vt::ToolRun;
using vt::UniqueFd;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint64_t kSector = 512;
constexpr char kDisk[] = "/images/disk.img";
constexpr char kProduct[] = "/images/product";
constexpr char kBoard[] = "sargo";
// Downloads of 1 MiB: the larger images go in sparse pieces.
constexpr char kLimit[] = "1M";

template <typename... Texts> std::string cat(const Texts &...texts)
{
    std::string out;
    (out += ... += texts);
    return out;
}

std::string hex8(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%08llx", static_cast<unsigned long long>(value));
    return text;
}

// ---- the disk ----

// The disk's partitions from sector 2048 on, one after the other.
struct Slice {
    const char *name;
    uint64_t size;
};
const Slice kTable[] = {
    {"misc", MiB},          {"boot_a", 2 * MiB}, {"boot_b", 2 * MiB}, {"vendor_boot_a", MiB},
    {"vendor_boot_b", MiB}, {"dtbo_a", MiB},     {"dtbo_b", MiB},     {"vbmeta_a", MiB},
    {"vbmeta_b", MiB},      {"super", 48 * MiB},
};
constexpr uint64_t kDiskSize = 64 * MiB;
constexpr uint64_t kSuperSize = 48 * MiB;
// Where the build's metadata lets partitions begin: past both geometries
// and the copies of both slots.
constexpr uint64_t kFirstLogicalSector = 2048;
constexpr uint64_t kGroupLimit = 16 * MiB;

// The images of the physical partitions a build holds, flashed onto the
// slot's partition of each.
const Slice kPhysicalImages[] = {
    {"boot", 1536 * KiB}, {"dtbo", 256 * KiB}, {"vbmeta", 64 * KiB}, {"vendor_boot", 512 * KiB}};

// An ext4 file system made by mke2fs -d, of `blocks` of 4 KiB, holding a
// file of `file` bytes of a pattern of its own, raw and as img2simg's
// sparse image.
struct Ext4 {
    std::string raw;
    std::string sparse_path;
};

Ext4 make_ext4(const std::string &name, uint64_t blocks, uint64_t file, unsigned seed)
{
    const std::string folder = cat("/images/tree-", name);
    mkdir(folder.c_str(), 0755);
    vt::write_file(folder + "/contents", vt::pattern(file, seed));
    const std::string raw = cat("/images/", name, ".raw");
    std::string said;
    EXPECT_EQ(vt::run_program({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-d",
                               folder, raw, std::to_string(blocks)},
                              &said),
              0)
        << said;
    const std::string sparse = cat(kProduct, "/", name, ".img");
    EXPECT_EQ(vt::run_program({"/usr/bin/img2simg", raw, sparse}, &said), 0) << said;
    return {vt::read_file(raw), sparse};
}

// What a build declares in super_empty.img: its partitions by the names a
// build gives them.
struct BuildLayout {
    const char *what;
    // The metadata's names of the partitions a slot's image goes to: with
    // a slot's suffix as the build names them (system_a, system_b), or one
    // name, slot-suffixed, that each slot's metadata names with its own.
    bool slot_suffixed;
};
const BuildLayout kLayouts[] = {{"names_of_both_slots", false}, {"slot_suffixed_names", true}};

const char *const kLogicalImages[] = {"product", "system", "vendor"};

Metadata empty_metadata(const BuildLayout &layout)
{
    Metadata metadata;
    metadata.block_devices = {{kFirstLogicalSector, MiB, 0, kSuperSize, "super", 0}};
    if (layout.slot_suffixed) {
        metadata.groups = {{"default", 0, 0}, {"main", 0, kGroupLimit}};
        for (const char *image : kLogicalImages)
            metadata.partitions.push_back({image, kReadonly | kSlotSuffixed, 1, {}});
        return metadata;
    }
    metadata.groups = {{"default", 0, 0}, {"main_a", 0, kGroupLimit}, {"main_b", 0, kGroupLimit}};
    for (uint32_t slot : {0u, 1u}) {
        for (const char *image : kLogicalImages)
            metadata.partitions.push_back({cat(image, slot_suffix(slot)), kReadonly, 1 + slot, {}});
    }
    return metadata;
}

const Geometry kGeometry{65536, 2, 4096};

// ---- the client's commands, logged ----

// A stretch of wire between the client and the server that passes every
// byte both ways and keeps each command the client sends (a download's
// data left out), for as long as it lives.
class CommandLog {
public:
    explicit CommandLog(uint16_t server_port)
        : server_port_(server_port), listener_(vt::listening(&port_))
    {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        wake_read_.reset(fds[0]);
        wake_write_.reset(fds[1]);
        thread_ = std::thread([this] { run(); });
    }
    CommandLog(const CommandLog &) = delete;
    CommandLog &operator=(const CommandLog &) = delete;
    ~CommandLog() { stop(); }

    std::string address() const { return cat("tcp:127.0.0.1:", std::to_string(port_)); }
    std::vector<std::string> commands()
    {
        stop();
        return commands_;
    }

private:
    void stop()
    {
        if (!thread_.joinable())
            return;
        char byte = 0;
        (void)!write(wake_write_.get(), &byte, 1);
        thread_.join();
    }

    // One connection after another, until stopped.
    void run()
    {
        for (;;) {
            pollfd waiting[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
            if (poll(waiting, 2, 60000) <= 0 || waiting[1].revents)
                return;
            UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in at = vt::loopback(server_port_);
            if (!client || connect(server.get(), reinterpret_cast<sockaddr *>(&at), sizeof(at)))
                return;
            if (!relay(client.get(), server.get()))
                return;
        }
    }

    // False once stopped.
    bool relay(int client, int server)
    {
        std::string from_client;
        // The handshake, then packets: each 8 bytes of length, then its
        // bytes; after download:SIZE, SIZE bytes of data in frames.
        bool shaken = false;
        uint64_t data_left = 0;
        std::vector<char> buffer(256 * KiB);
        for (;;) {
            pollfd fds[3] = {
                {client, POLLIN, 0}, {server, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
            if (poll(fds, 3, 60000) <= 0 || fds[2].revents)
                return false;
            if (fds[0].revents) {
                ssize_t n = read(client, buffer.data(), buffer.size());
                if (n <= 0 || write(server, buffer.data(), static_cast<size_t>(n)) != n)
                    return true;
                from_client.append(buffer.data(), static_cast<size_t>(n));
                if (!shaken && from_client.size() >= 4) {
                    from_client.erase(0, 4);
                    shaken = true;
                }
                while (shaken && from_client.size() >= 8) {
                    uint64_t length = 0;
                    for (int i = 0; i < 8; i++)
                        length = length << 8 | static_cast<unsigned char>(from_client[i]);
                    if (from_client.size() < 8 + length)
                        break;
                    const std::string packet = from_client.substr(8, length);
                    from_client.erase(0, 8 + length);
                    if (data_left > 0) {
                        data_left -= std::min(data_left, length);
                        continue;
                    }
                    if (packet.rfind("download:", 0) == 0)
                        data_left = std::stoull(packet.substr(9), nullptr, 16);
                    std::lock_guard lock(mutex_);
                    commands_.push_back(packet);
                }
            }
            if (fds[1].revents) {
                ssize_t n = read(server, buffer.data(), buffer.size());
                if (n <= 0 || write(client, buffer.data(), static_cast<size_t>(n)) != n)
                    return true;
            }
        }
    }

    uint16_t server_port_;
    uint16_t port_ = 0;
    UniqueFd listener_;
    UniqueFd wake_read_, wake_write_;
    std::mutex mutex_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

// The commands from the client's first question of a partition on, but
// the questions of slots and limits, which it asks before each partition;
// each run of download:SIZE and flash:NAME pairs as one flash:NAME, its
// pieces counted in `pieces`.
std::vector<std::string> flashing_steps(const std::vector<std::string> &commands,
                                        std::map<std::string, int> *pieces)
{
    std::vector<std::string> steps;
    bool begun = false;
    for (size_t i = 0; i < commands.size(); i++) {
        const std::string &command = commands[i];
        begun = begun || command.rfind("getvar:is-logical:", 0) == 0;
        if (!begun || command.rfind("getvar:has-slot:", 0) == 0 ||
            command == "getvar:current-slot" || command == "getvar:max-download-size")
            continue;
        const bool piece = command.rfind("download:", 0) == 0 && i + 1 < commands.size() &&
                           commands[i + 1].rfind("flash:", 0) == 0;
        if (!piece) {
            steps.push_back(command);
            continue;
        }
        const std::string &flash = commands[++i];
        if (steps.empty() || steps.back() != flash)
            steps.push_back(flash);
        (*pieces)[flash.substr(6)]++;
    }
    return steps;
}

// What Debian's fastboot (1:29.0.6) sends for flashall and for update, as
// the log shows it, from its first question of a partition on, for slot
// `slot` (the other `other`): each physical image's partition asked
// is-logical and flashed (getvar has-slot:BASE and current-slot before
// each give the suffix); then is-userspace (a no would send
// reboot-fastboot and wait for the device again), super-partition-name,
// super_empty.img downloaded raw and unpadded, update-super:super (with
// -w update-super:super:wipe), super-partition-name once more; then, of
// its own list of names (boot of the other slot; odm, product, system,
// system_ext and vendor of this one; system and vendor of the other),
// whether or not the build has an image for it, each asked is-logical (a
// FAIL taken as no; odm and system_ext without a suffix, as the device
// gives them no slots) and each logical one resized to 0; then for each
// logical image is-logical, resize-logical-partition to the image's exact
// size (a sparse image's expanded size), and download and flash, several
// pairs where a sparse image is cut into pieces; with -w, partition-type
// of userdata, cache and metadata (each that the device has is erased and
// formatted: this one has none); then reboot. No create-logical-partition,
// ever.
std::vector<std::string> flashall_steps(const std::string &slot, const std::string &other,
                                        bool wipe, uint64_t empty_size,
                                        const std::set<std::string> &logical,
                                        const std::map<std::string, uint64_t> &sizes)
{
    std::vector<std::string> steps;
    for (const Slice &image : kPhysicalImages) {
        steps.push_back(cat("getvar:is-logical:", image.name, "_", slot));
        steps.push_back(cat("flash:", image.name, "_", slot));
    }
    for (const char *step : {"getvar:is-userspace", "getvar:super-partition-name"})
        steps.push_back(step);
    steps.push_back(cat("download:", hex8(empty_size)));
    steps.push_back(wipe ? "update-super:super:wipe" : "update-super:super");
    steps.push_back("getvar:super-partition-name");
    for (const std::string &name :
         {cat("boot_", other), std::string("odm"), cat("product_", slot), cat("system_", slot),
          std::string("system_ext"), cat("system_", other), cat("vendor_", slot),
          cat("vendor_", other)}) {
        steps.push_back("getvar:is-logical:" + name);
        if (logical.count(name))
            steps.push_back(cat("resize-logical-partition:", name, ":0"));
    }
    for (const char *image : kLogicalImages) {
        const std::string name = cat(image, "_", slot);
        steps.push_back("getvar:is-logical:" + name);
        steps.push_back(
            cat("resize-logical-partition:", name, ":", std::to_string(sizes.at(name))));
        steps.push_back("flash:" + name);
    }
    if (wipe) {
        for (const char *wiped : {"userdata", "cache", "metadata"})
            steps.push_back(cat("getvar:partition-type:", wiped));
    }
    steps.push_back("reboot");
    return steps;
}

// ---- the tests ----

class FastbootdSuper : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        if (IsSkipped())
            return;
        VT_REQUIRE_LOOP_DEVICES();
        for (const char *program :
             {"/usr/bin/fastboot", "/usr/bin/timeout", "/usr/bin/img2simg", "/usr/sbin/sgdisk",
              "/usr/sbin/mke2fs", "/usr/bin/zip", kSevenZip}) {
            if (access(program, X_OK) != 0)
                GTEST_SKIP() << "needs " << program
                             << " (Debian: fastboot, coreutils, android-sdk-libsparse-utils, "
                                "gdisk, e2fsprogs, zip, 7zip)";
        }
        make_disk();
    }
    void TearDown() override
    {
        EXPECT_EQ(vt::loops_over(kDisk), std::vector<int>()) << "loop devices left over the disk";
    }

    // The disk, each physical partition of bytes of its own, misc with
    // fresh A/B slot metadata (slot a active), super of zeros as on a
    // fresh device.
    void make_disk()
    {
        std::vector<std::string> table;
        uint64_t at = MiB;
        for (size_t i = 0; i < std::size(kTable); i++) {
            const std::string n = std::to_string(i + 1);
            table.push_back(cat("-n", n, ":", std::to_string(at / kSector), ":+",
                                std::to_string(kTable[i].size / KiB), "K"));
            table.push_back(cat("-c", n, ":", kTable[i].name));
            offsets_[kTable[i].name] = at;
            at += kTable[i].size;
        }
        ASSERT_EQ(vt::make_gpt_disk(kDisk, kDiskSize, table), "");
        for (size_t i = 1; i + 1 < std::size(kTable); i++)
            vt::write_range(kDisk, offsets_[kTable[i].name],
                            vt::pattern(kTable[i].size, static_cast<unsigned>(10 + i)));
        ToolRun fresh = run_tool({"--disk", kDisk, "slots", "init"});
        ASSERT_EQ(fresh.status, 0) << describe(fresh);
    }

    std::string partition_now(const std::string &name)
    {
        for (const Slice &slice : kTable) {
            if (slice.name == name)
                return vt::read_range(kDisk, offsets_.at(name), slice.size);
        }
        ADD_FAILURE() << "no partition " << name;
        return "";
    }
    std::string super_now() { return partition_now("super"); }

    // The build's folder, for `layout`, and its zip.
    void make_build(const BuildLayout &layout)
    {
        ASSERT_EQ(mkdir(kProduct, 0755), 0) << std::strerror(errno);
        vt::write_file(cat(kProduct, "/android-info.txt"), cat("require board=", kBoard, "\n"));
        unsigned seed = 40;
        for (const Slice &image : kPhysicalImages) {
            images_[image.name] = vt::pattern(image.size, seed++);
            vt::write_file(cat(kProduct, "/", image.name, ".img"), images_[image.name]);
        }
        empty_ = encode_empty_image(kGeometry, empty_metadata(layout));
        vt::write_file(cat(kProduct, "/super_empty.img"), empty_);
        // system larger than a download: its sparse image goes in pieces.
        images_["system"] = make_ext4("system", 777, 2600 * KiB, seed++).raw;
        images_["vendor"] = make_ext4("vendor", 300, 600 * KiB, seed++).raw;
        images_["product"] = make_ext4("product", 200, 300 * KiB, seed++).raw;
        std::vector<std::string> zip = {"/usr/bin/zip", "-q", "-j", "/images/build.zip"};
        for (const char *file :
             {"android-info.txt", "super_empty.img", "boot.img", "dtbo.img", "vbmeta.img",
              "vendor_boot.img", "system.img", "vendor.img", "product.img"})
            zip.push_back(cat(kProduct, "/", file));
        std::string said;
        ASSERT_EQ(vt::run_program(zip, &said), 0) << said;
    }

    // The partition the metadata names for `name` of the client's.
    static std::string metadata_name(const BuildLayout &layout, const std::string &name)
    {
        return layout.slot_suffixed ? name.substr(0, name.size() - 2) : name;
    }

    // What 7zz extracts of super now: each partition's bytes by the
    // metadata's name.
    std::map<std::string, std::string> seven_zip_extracts()
    {
        const std::string image = "/images/super-now.img", out = "/images/extracted";
        vt::write_file(image, super_now());
        std::string said;
        EXPECT_EQ(vt::run_program({"/usr/bin/rm", "-rf", out}, &said), 0) << said;
        EXPECT_EQ(vt::run_program({kSevenZip, "x", "-y", "-o" + out, image}, &said), 0) << said;
        std::map<std::string, std::string> extracted;
        const Layout layout = layout_of(super_now());
        for (const Partition &partition : layout.slots.at(0).partitions) {
            // 7zz names an extract by what it holds: ".ext" for ext4, ".img"
            // for other bytes, no extension for none.
            for (const char *extension : {".ext", ".img", ""}) {
                const std::string file = cat(out, "/", partition.name, extension);
                if (access(file.c_str(), F_OK) == 0) {
                    extracted[partition.name] = vt::read_file(file);
                    break;
                }
            }
        }
        return extracted;
    }

    std::map<std::string, uint64_t> offsets_;
    std::map<std::string, std::string> images_;
    std::string empty_;
};

// A build flashed three times over the same device, as a user goes: flashall
// on a fresh super (no metadata: update-super writes the build's geometry
// too), update of its zip into slot b (the metadata kept, the partitions of
// the slot's and the other's the client names resized to 0 and then to
// their images), flashall -w back into slot a (the metadata exactly the
// build's). After each, every byte of the disk is what was sent where it
// was sent and what it was elsewhere, both slots' metadata alike and
// sound, and each logical partition is its image as varnel reads it and as
// 7zz extracts it.
TEST_F(FastbootdSuper, FlashallAndUpdateFlashABuildOntoThePhysicalAndLogicalPartitions)
{
    const struct Step {
        const char *what;
        std::vector<std::string> args;
        std::string slot, other;
        bool wipe;
    } steps[] = {
        {"flashall", {"flashall"}, "a", "b", false},
        {"update --slot b", {"--slot", "b", "update", "/images/build.zip"}, "b", "a", false},
        {"-w flashall --slot a", {"-w", "--slot", "a", "flashall"}, "a", "b", true},
    };
    for (const BuildLayout &layout : kLayouts) {
        SCOPED_TRACE(layout.what);
        if (layout.slot_suffixed) {
            // A device of its own for each build.
            ASSERT_EQ(vt::run_program({"/usr/bin/rm", "-rf", kProduct, "/images/build.zip"}), 0);
            make_disk();
        }
        make_build(layout);
        // The size of each partition of the metadata, as the client leaves
        // it: none in the build's image of the empty form.
        std::map<std::string, uint64_t> sizes;
        for (const Partition &partition : empty_metadata(layout).partitions)
            sizes[partition.name] = 0;
        for (const Step &step : steps) {
            SCOPED_TRACE(step.what);
            const std::string before = vt::read_file(kDisk);
            Server server({"--disk", kDisk}, kLimit, {"--product", kBoard});
            ASSERT_READY(server);
            CommandLog log(server.port());
            std::vector<std::string> argv = {
                "/usr/bin/env",      cat("ANDROID_PRODUCT_OUT=", kProduct),
                "/usr/bin/timeout",  "60",
                "/usr/bin/fastboot", "-s",
                log.address()};
            argv.insert(argv.end(), step.args.begin(), step.args.end());
            const vt::ProgramRun run = vt::run_process(argv);
            EXPECT_EQ(run.status, 0) << run.err;
            const ToolRun ended = server.wait();
            EXPECT_EQ(ended.status, 0) << describe(ended);

            // What the client's names are in the slot it flashed: both
            // slots' where the build names both, the slot's own where one
            // name is slot-suffixed.
            std::set<std::string> logical;
            std::map<std::string, uint64_t> client_sizes;
            if (step.wipe) {
                for (auto &[name, size] : sizes)
                    size = 0;
            }
            for (const Partition &partition : empty_metadata(layout).partitions) {
                if (layout.slot_suffixed)
                    logical.insert(cat(partition.name, "_", step.slot));
                else
                    logical.insert(partition.name);
            }
            for (const std::string &name :
                 {cat("product_", step.slot), cat("system_", step.slot), cat("system_", step.other),
                  cat("vendor_", step.slot), cat("vendor_", step.other)}) {
                if (logical.count(name))
                    sizes[metadata_name(layout, name)] = 0;
            }
            for (const char *image : kLogicalImages) {
                const std::string name = cat(image, "_", step.slot);
                sizes[metadata_name(layout, name)] = images_[image].size();
                client_sizes[name] = images_[image].size();
            }
            std::map<std::string, int> pieces;
            EXPECT_EQ(flashing_steps(log.commands(), &pieces),
                      flashall_steps(step.slot, step.other, step.wipe, empty_.size(), logical,
                                     client_sizes));
            EXPECT_GE(pieces[cat("boot_", step.slot)], 2);
            EXPECT_GE(pieces[cat("system_", step.slot)], 2);

            // The metadata: sound in every copy, the build's layout in
            // both slots alike, each partition the size the client left.
            ToolRun checked = run_tool({"--disk", kDisk, "super", "check"});
            EXPECT_EQ(checked.status, 0) << describe(checked);
            const Layout now = layout_of(super_now());
            ASSERT_EQ(now.slots.size(), 2u);
            EXPECT_EQ(now.geometry, kGeometry);
            EXPECT_EQ(now.slots[0], now.slots[1]);
            EXPECT_EQ(now.slots[0].groups, empty_metadata(layout).groups);
            std::map<std::string, uint64_t> held;
            for (const Partition &partition : now.slots[0].partitions)
                held[partition.name] = partition.size();
            EXPECT_EQ(held, sizes);

            // Every byte: the images where they went, the metadata at
            // super's start, every other byte as it was.
            std::string want = before;
            for (const Slice &image : kPhysicalImages)
                want.replace(offsets_[cat(image.name, "_", step.slot)], image.size,
                             images_[image.name]);
            const uint64_t misc = offsets_["misc"], super = offsets_["super"];
            // misc's boot message and slot metadata, which set_active wrote.
            want.replace(misc, 4 * KiB, vt::read_range(kDisk, misc, 4 * KiB));
            want.replace(super, kFirstLogicalSector * kSector,
                         super_now().substr(0, kFirstLogicalSector * kSector));
            for (const char *image : kLogicalImages) {
                const Partition *partition =
                    now.slots[0].find_partition(metadata_name(layout, cat(image, "_", step.slot)));
                ASSERT_NE(partition, nullptr) << image;
                uint64_t done = 0;
                for (const Extent &extent : partition->extents) {
                    const uint64_t length = extent.num_sectors * kSector;
                    want.replace(super + extent.physical_sector * kSector, length,
                                 images_[image].substr(done, length));
                    done += length;
                }
            }
            EXPECT_EQ(difference(vt::read_file(kDisk), want), "");
            ToolRun slots = run_tool({"--disk", kDisk, "slots", "--json"});
            EXPECT_EQ(nlohmann::json::parse(slots.out, nullptr, false)["active"], step.slot)
                << describe(slots);

            // Each logical partition as varnel reads it by the client's
            // name, and as 7zz extracts it through its extents.
            const std::map<std::string, std::string> extracted = seven_zip_extracts();
            for (const char *image : kLogicalImages) {
                const std::string name = cat(image, "_", step.slot);
                ToolRun read = run_tool({"--disk", kDisk, "read", name, "/images/read.img"});
                EXPECT_EQ(read.status, 0) << describe(read);
                EXPECT_EQ(difference(vt::read_file("/images/read.img"), images_[image]), "")
                    << name;
                auto found = extracted.find(metadata_name(layout, name));
                ASSERT_NE(found, extracted.end()) << name;
                EXPECT_EQ(difference(found->second, images_[image]), "") << name;
            }
        }
    }
}

// What fastboot wipe-super sends (a whole super the client makes of the
// image of the empty form, as a sparse flash:super whose data area is
// DONT_CARE) is a plain flash of super, after which the metadata is read
// again: the next question is answered from the layout it wrote, and no
// byte the image leaves open changes.
TEST_F(FastbootdSuper, WipeSuperIsAFlashOfSuperAfterWhichItsMetadataIsReadAgain)
{
    // On the disk: metadata of another layout, with a partition of bytes.
    ToolRun init = run_tool({"--disk", kDisk, "super", "init", "--metadata-size", "64K", "--slots",
                             "2", "--alignment", "1M", "--partition", "other_a:2M"});
    ASSERT_EQ(init.status, 0) << describe(init);
    const Metadata metadata = empty_metadata(kLayouts[0]);
    vt::write_file("/images/super_empty.img", encode_empty_image(kGeometry, metadata));
    const std::string before = vt::read_file(kDisk);
    Server server({"--disk", kDisk}, kLimit);
    ASSERT_READY(server);
    EXPECT_EQ(server.getvar("partition-size:other_a"), "0x200000");
    {
        CommandLog log(server.port());
        const vt::ProgramRun run =
            vt::run_process({"/usr/bin/timeout", "60", "/usr/bin/fastboot", "-s", log.address(),
                             "wipe-super", "/images/super_empty.img"});
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::string> commands = log.commands();
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(commands[commands.size() - 2].rfind("download:", 0), 0u);
        commands.erase(commands.end() - 2);
        // As seen: the suffix asked (super has none), super asked whether it
        // is logical, and flashed whole; no update-super.
        EXPECT_EQ(commands,
                  (std::vector<std::string>{"getvar:current-slot", "getvar:has-slot:super",
                                            "getvar:max-download-size", "getvar:is-logical:super",
                                            "flash:super"}));
    }
    EXPECT_EQ(server.getvar("is-logical:other_a"), "");
    EXPECT_EQ(server.getvar("is-logical:system_a"), "yes");
    EXPECT_EQ(server.getvar("partition-size:vendor_b"), "0x0");
    EXPECT_EQ(server.fastboot({"reboot"}).status, 0);
    EXPECT_EQ(server.wait().status, 0);

    ToolRun checked = run_tool({"--disk", kDisk, "super", "check"});
    EXPECT_EQ(checked.status, 0) << describe(checked);
    const Layout now = layout_of(super_now());
    EXPECT_EQ(now.geometry, kGeometry);
    ASSERT_EQ(now.slots.size(), 2u);
    EXPECT_EQ(now.slots[0].partitions, metadata.partitions);
    EXPECT_EQ(now.slots[1], now.slots[0]);
    // The metadata area aside, every byte as it was: other_a's too.
    std::string want = before;
    const uint64_t super = offsets_["super"];
    want.replace(super, kFirstLogicalSector * kSector,
                 super_now().substr(0, kFirstLogicalSector * kSector));
    EXPECT_EQ(difference(vt::read_file(kDisk), want), "");
}

// The public test image of the empty form driven through the real client
// onto a super of its size: what the client sent for it
// (wipe_super_from_fastboot.simg, a FILL of zeros, 8 blocks of data and 7
// left open), expanded where it holds data, and the bytes it leaves open
// as they were.
TEST_F(FastbootdSuper, WipeSuperOfThePublicEmptyImageWritesWhatItsSparseImageHolds)
{
    const std::string first = vt::pattern(65536, 70);
    vt::write_file("/images/super.img", first);
    vt::write_file("/images/super_empty.img", fixture("super_empty.img"));
    Server server({"--image", "super=/images/super.img"}, kLimit);
    ASSERT_READY(server);
    vt::ProgramRun run = server.fastboot({"wipe-super", "/images/super_empty.img"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(server.getvar("is-logical:system_a"), "yes");
    EXPECT_EQ(server.getvar("partition-size:system_a"), "0x0");
    EXPECT_EQ(server.fastboot({"reboot"}).status, 0);
    EXPECT_EQ(server.wait().status, 0);
    constexpr size_t kWritten = 9 * 4096;
    const std::string expanded = fixture("fastboot-wipe-super-expanded.img");
    EXPECT_EQ(difference(vt::read_file("/images/super.img"),
                         expanded.substr(0, kWritten) + first.substr(kWritten)),
              "");
    ToolRun checked = vt::super::run_super("/images/super.img", {"check"});
    EXPECT_EQ(checked.status, 0) << describe(checked);
}

// create-, resize- and delete-logical-partition as a user sends them by
// hand, and a flash of a logical partition (which the client resizes to
// the image first): each the change varnel super makes on the model, in
// both slots alike, its summary said as INFO, and no byte but the
// metadata's and the image's written; what cannot be done refused with
// its reason and the disk as it was, an image larger than its group's
// free space too; and metadata that cannot be read named as the reason a
// logical partition is not known, the physical ones answered as before.
TEST_F(FastbootdSuper, LogicalPartitionsAreChangedByHandAsVarnelSuperChangesThem)
{
    vt::write_file("/images/super_empty.img",
                   encode_empty_image(kGeometry, empty_metadata(kLayouts[0])));
    ToolRun updated = run_tool({"--disk", kDisk, "super", "update", "/images/super_empty.img"});
    ASSERT_EQ(updated.status, 0) << describe(updated);
    Layout model = layout_of(super_now());
    const PhysicalPartition physical{"super", kSuperSize};
    const std::vector<uint32_t> both = {0, 1};
    const std::string odd = vt::pattern(1000001, 71);
    vt::write_file("/images/odd.img", odd);
    ASSERT_EQ(mkdir(kProduct, 0755), 0);
    const std::string big = make_ext4("big", 5120, 64 * KiB, 72).sparse_path;
    const uint64_t super = offsets_["super"];

    Server server({"--disk", kDisk}, kLimit);
    ASSERT_READY(server);
    const std::pair<const char *, const char *> facts[] = {
        {"super-partition-name", "super"},  {"is-logical:system_a", "yes"},
        {"is-logical:vendor_b", "yes"},     {"is-logical:boot_a", "no"},
        {"is-logical:super", "no"},         {"is-logical:odm_a", ""},
        {"partition-size:system_a", "0x0"}, {"partition-type:system_a", "raw"},
        {"has-slot:system", "yes"},         {"has-slot:system_a", "no"},
        {"has-slot:boot", "yes"},           {"has-slot:super", "no"},
    };
    for (const auto &[name, value] : facts)
        EXPECT_EQ(server.getvar(name), value) << name;
    const vt::ProgramRun all = server.fastboot({"getvar", "all"});
    EXPECT_NE(all.err.find("(bootloader) is-logical:product_b:yes\n"), std::string::npos)
        << all.err;
    EXPECT_NE(all.err.find("(bootloader) is-logical:boot_a:no\n"), std::string::npos) << all.err;

    const struct Step {
        std::vector<std::string> args;
        std::function<void(Layout &)> change;
        std::string said;
        std::vector<std::pair<std::string, std::string>> then;
    } steps[] = {
        {{"create-logical-partition", "extra", "1000001"},
         [&](Layout &l) {
             create_partition(l, both, {"extra", 1000001, "default"}, physical);
         },
         "created \"extra\" in super: 980.0 KiB in group \"default\"",
         {{"is-logical:extra", "yes"}, {"partition-size:extra", "0xf5000"}}},
        {{"resize-logical-partition", "extra", "0x300000"},
         [&](Layout &l) { resize_partition(l, both, "extra", 3 * MiB, physical); },
         "resized \"extra\" in super from 980.0 KiB to 3.0 MiB",
         {{"partition-size:extra", "0x300000"}}},
        {{"resize-logical-partition", "system_a", "12345"},
         [&](Layout &l) { resize_partition(l, both, "system_a", 12345, physical); },
         "resized \"system_a\" in super from 0 B to 16.0 KiB",
         {{"partition-size:system_a", "0x4000"}}},
        {{"delete-logical-partition", "extra"},
         [&](Layout &l) { delete_partition(l, both, "extra", physical); },
         "deleted \"extra\" (3.0 MiB) from super",
         {{"is-logical:extra", ""}}},
        {{"flash", "vendor_a", "/images/odd.img"},
         [&](Layout &l) { resize_partition(l, both, "vendor_a", odd.size(), physical); },
         "wrote the download onto vendor_a",
         {{"partition-size:vendor_a", "0xf5000"}}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.args[0] + " " + step.args[1]);
        const std::string before = vt::read_file(kDisk);
        const vt::ProgramRun run = server.fastboot(step.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(info_text(run.err).find(step.said), std::string::npos) << run.err;
        step.change(model);
        EXPECT_EQ(layout_of(super_now()), model);
        for (const auto &[name, value] : step.then)
            EXPECT_EQ(server.getvar(name), value) << name;
        std::string want = before;
        want.replace(super, kFirstLogicalSector * kSector,
                     super_now().substr(0, kFirstLogicalSector * kSector));
        if (step.args[0] == "flash") {
            const Extent &extent = model.slots[0].find_partition("vendor_a")->extents.at(0);
            want.replace(super + extent.physical_sector * kSector, odd.size(), odd);
        }
        EXPECT_EQ(difference(vt::read_file(kDisk), want), "");
    }

    const struct Refusal {
        std::vector<std::string> args;
        std::string refusal;
    } refusals[] = {
        {{"create-logical-partition", "system_a", "4096"}, "holds one of that name already"},
        {{"resize-logical-partition", "nothing", "4096"}, "has no partition \"nothing\""},
        {{"delete-logical-partition", "nothing"}, "has no partition \"nothing\""},
        {{"create-logical-partition", "huge", "49999872"}, "more is needed"},
        {{"create-logical-partition", "boot_a", "4096"}, "a physical partition has that name"},
        {{"resize-logical-partition", "system_a", "16777217"},
         "group \"main_a\" in slot 0's metadata has room for"},
        {{"create-logical-partition", "extra", "1G"},
         "'1G' is no size: give bytes in decimal digits (or hexadecimal after 0x)"},
        {{"create-logical-partition", "extra", "18446744073709551616"},
         "'18446744073709551616' is no size"},
        // The client resizes the partition to the image's 20 MiB first:
        // more than main_a holds.
        {{"flash", "system_a", big},
         "cannot resize \"system_a\" to 20.0 MiB (20971520 bytes): group \"main_a\" in slot 0's "
         "metadata has room for"},
    };
    const std::string before = vt::read_file(kDisk);
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.args[0] + " " + refusal.args[1]);
        const vt::ProgramRun run = server.fastboot(refusal.args);
        EXPECT_EQ(run.status, 1) << run.err;
        const std::string whole =
            run.err.find("(bootloader) ") != std::string::npos ? info_text(run.err) : run.err;
        EXPECT_NE(whole.find(refusal.refusal), std::string::npos) << run.err;
        EXPECT_EQ(difference(vt::read_file(kDisk), before), "") << "the disk changed";
    }

    // Metadata that cannot be read keeps only the logical partitions out of
    // the answers, saying why.
    vt::write_range(kDisk, super + 4096, vt::pattern(8192, 73));
    const vt::ProgramRun asked = server.fastboot({"getvar", "is-logical:system_a"});
    EXPECT_NE(asked.err.find("FAILED (remote: "), std::string::npos) << asked.err;
    EXPECT_NE(info_text(asked.err).find("no partition named system_a among the physical "
                                        "partitions, and the logical partitions in super are not "
                                        "known: "),
              std::string::npos)
        << asked.err;
    EXPECT_EQ(server.getvar("is-logical:boot_a"), "no");
    EXPECT_EQ(server.getvar("super-partition-name"), "super");
    EXPECT_EQ(server.fastboot({"reboot"}).status, 0);
    EXPECT_EQ(server.wait().status, 0);
}

// A build whose image of the empty form the device cannot take stops
// flashall at update-super with the reason, super as it was: the physical
// partitions, which the client flashes first, hold their images.
TEST_F(FastbootdSuper, ABuildWhoseEmptyImageCannotBeTakenStopsAtUpdateSuper)
{
    make_build(kLayouts[0]);
    ToolRun updated =
        run_tool({"--disk", kDisk, "super", "update", cat(kProduct, "/super_empty.img")});
    ASSERT_EQ(updated.status, 0) << describe(updated);
    std::string damaged = empty_;
    damaged[damaged.size() - 100] ^= 1;
    Metadata larger = empty_metadata(kLayouts[0]);
    larger.block_devices[0].size = 2 * kSuperSize;
    const struct {
        const char *what;
        std::string image;
        std::string refusal;
    } cases[] = {
        {"tables whose checksum does not match", damaged,
         "the download: the metadata: the tables' checksum does not match; nothing written"},
        {"a block device larger than super", encode_empty_image(kGeometry, larger),
         "block device \"super\": its size of 100663296 bytes is larger than the partition's "
         "50331648; nothing written"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vt::write_file(cat(kProduct, "/super_empty.img"), c.image);
        const std::string before = super_now();
        Server server({"--disk", kDisk}, kLimit, {"--product", kBoard});
        ASSERT_READY(server);
        const vt::ProgramRun run = vt::run_process(
            {"/usr/bin/env", cat("ANDROID_PRODUCT_OUT=", kProduct), "/usr/bin/timeout", "60",
             "/usr/bin/fastboot", "-s", server.address(), "flashall"});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(info_text(run.err).find(c.refusal), std::string::npos) << run.err;
        EXPECT_TRUE(server.says(cat("varnel: update-super:super: FAIL ")));
        EXPECT_EQ(difference(super_now(), before), "");
        EXPECT_EQ(
            difference(partition_now("boot_a").substr(0, images_["boot"].size()), images_["boot"]),
            "");
        EXPECT_EQ(server.fastboot({"reboot"}).status, 0);
        EXPECT_EQ(server.wait().status, 0);
    }
}

}  // namespace
