// Hardware detection over fixture trees, the GPU tools' output, the role verdicts, the port holder,
// the check report's JSON and setup's look at keys folders as the service user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/error.hpp"
#include "base/process.hpp"
#include "fixture_tree.hpp"
#include "keys/folder.hpp"
#include "provision/check_report.hpp"
#include "provision/hardware.hpp"
#include "provision/ports.hpp"
#include "provision/requirements.hpp"
#include "provision/role_setup.hpp"
#include "provision/setup_keys.hpp"
#include "provision/uninstall.hpp"
#include "provision/wizard.hpp"
#include "scratch_dir.hpp"

namespace karvo::provision {
namespace {

namespace stdfs = std::filesystem;
using config::NodeRole;

// Sizes in the requirement messages are printed as "GB" but counted in these units of 2^30 bytes.
constexpr std::uint64_t GiB = 1ULL << 30;
constexpr std::uint64_t MiB = 1ULL << 20;

// The first line is split into name, memory in MiB and driver version, each trimmed: " +16384 " is
// 16384 MiB. Three fields are needed and further ones are ignored. A memory figure too large for
// 64 bits gives UINT64_MAX, neither a wrapped number nor a missing GPU.
TEST(ProvisionGpu, QueryLine) {
    struct Case {
        const char* output;
        bool present;
        const char* name;
        std::uint64_t vram;
        const char* driver;
    };
    const Case cases[] = {
        {"NVIDIA A100-SXM4-40GB, 15360, 535.104.05\n", true, "NVIDIA A100-SXM4-40GB", 15360 * MiB,
         "535.104.05"},
        {"  Tesla T4 , +16384 , 470.1 , extra, parts\r\nsecond GPU, 1, 2\n", true, "Tesla T4", 16384 * MiB,
         "470.1"},
        {"GeForce, [N/A], 550.1\n", true, "GeForce", 0, "550.1"},  // memory not a number: 0, still a GPU
        {"GeForce, 99999999999999999999, 550.1", true, "GeForce", UINT64_MAX, "550.1"},
        {"GeForce,15360,550.1\n", false, "", 0, ""},  // split at ", " only
        {"GeForce, 15360\n", false, "", 0, ""},
        {"", false, "", 0, ""},
        {"\nGeForce, 1, 2\n", false, "", 0, ""},  // only the first line counts
    };
    for (const Case& c : cases) {
        auto gpu = parse_gpu_query(c.output);
        ASSERT_EQ(gpu.has_value(), c.present) << c.output;
        // After the ASSERT, an empty result means that the row expected none, so its other columns
        // are fillers and are not compared.
        if (!gpu) continue;
        EXPECT_EQ(gpu->name, c.name);
        EXPECT_EQ(gpu->vram_bytes, c.vram) << c.output;
        EXPECT_EQ(gpu->driver_version, c.driver);
        // The query line has no field for the CUDA version, so it stays unset here;
        // parse_cuda_release takes it from another tool's output.
        EXPECT_EQ(gpu->cuda_version, std::nullopt);
        EXPECT_TRUE(gpu->available);
    }
}

// The version runs from after "release " to the next comma or, without one, to the end of the
// line: "release 12.4, V12.4.131" gives "12.4" and "release 11.8" gives "11.8".
TEST(ProvisionGpu, CudaRelease) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"nvcc: NVIDIA (R) Cuda compiler driver\nCuda compilation tools, release 12.4, V12.4.131\n", "12.4"},
        {"Cuda compilation tools, release 11.8\n", "11.8"},
        // The first line naming a release decides, even without "release " in it.
        {"Cuda pre-release\nCuda compilation tools, release 12.4, V12\n", std::nullopt},
        {"no version here\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, version] : cases) EXPECT_EQ(parse_cuda_release(output), version) << output;
}

// Fills in only what the role check compares and leaves the rest at its defaults. Logical cores
// are set to twice the physical ones so that counting the wrong kind would show: host(6, ...) has
// 12 logical cores and must still fail a need for 8.
HardwareInfo host(std::uint32_t cores, std::uint64_t ram, std::uint64_t storage_available,
                  std::optional<std::uint64_t> vram = std::nullopt) {
    HardwareInfo hw;
    hw.cpu.physical_cores = cores;
    hw.cpu.logical_cores = cores * 2;
    hw.memory.total_bytes = ram;
    hw.storage.available_bytes = storage_available;
    // Without `vram` the machine has no GPU at all, which a prover's check words differently from
    // a GPU with too little memory.
    if (vram) hw.gpu = HardwareGpu{"RTX 4090", *vram, "550.1", std::nullopt, true};
    return hw;
}

TEST(ProvisionRequirements, VerdictsAndTheirLines) {
    struct Case {
        const char* name;
        HardwareInfo hw;
        NodeRole role;
        std::vector<std::string> items;  // cpu, memory, storage, gpu messages
        // The failed areas only, in the order of `items` but in a wording of their own.
        std::vector<std::string> failures;
    };
    // Sizes are shown in whole units with the rest dropped: 32'000'000'000 bytes is 29.8 units and
    // reads as 29 GB, 3'900'000'000'000 bytes is 3632.2 and reads as 3632 GB. A figure is thus not
    // rounded up to one that would seem to meet the need.
    const Case cases[] = {
        {"exactly the minimum passes; logical cores do not count",
         host(8, 32 * GiB, 500 * GiB),
         NodeRole::Validator,
         {"CPU cores sufficient", "Memory sufficient", "Storage sufficient", "GPU not required"},
         {}},
        {"one byte short of 32 GB counts as 31",
         host(6, 32 * GiB - 1, 500 * GiB),
         NodeRole::Validator,
         {"Need 8 cores, have 6", "Need 32 GB RAM, have 31 GB", "Storage sufficient", "GPU not required"},
         {"CPU: 8 cores required, 6 available", "Memory: 32 GB required, 31 GB available"}},
        {"decimal gigabytes",
         host(8, 32'000'000'000, 3'900'000'000'000),
         NodeRole::Archive,
         {"CPU cores sufficient", "Need 32 GB RAM, have 29 GB", "Need 4000 GB storage, have 3632 GB",
          "GPU not required"},
         {"Memory: 32 GB required, 29 GB available", "Storage: 4000 GB required, 3632 GB available"}},
        {"prover without a GPU fails every area in order",
         host(4, 8 * GiB, 10 * GiB),
         NodeRole::Prover,
         {"Need 16 cores, have 4", "Need 64 GB RAM, have 8 GB", "Need 256 GB storage, have 10 GB",
          "GPU required but not detected"},
         {"CPU: 16 cores required, 4 available", "Memory: 64 GB required, 8 GB available",
          "Storage: 256 GB required, 10 GB available", "GPU: Required but not detected"}},
        {"prover with 10240 MiB",
         host(16, 64 * GiB, 256 * GiB, 10240 * MiB),
         NodeRole::Prover,
         {"CPU cores sufficient", "Memory sufficient", "Storage sufficient", "RTX 4090 with 10 GB VRAM"},
         {}},
        {"prover with 8192 MiB",
         host(16, 64 * GiB, 256 * GiB, 8192 * MiB),
         NodeRole::Prover,
         {"CPU cores sufficient", "Memory sufficient", "Storage sufficient", "Need 10 GB VRAM, have 8 GB"},
         {"GPU VRAM: 10 GB required, 8 GB available"}},
        {"a client does not look at the GPU",
         host(4, 16 * GiB, 256 * GiB, 1 * MiB),
         NodeRole::Client,
         {"CPU cores sufficient", "Memory sufficient", "Storage sufficient", "GPU not required"},
         {}},
        {"rpc",
         host(8, 64 * GiB, 999 * GiB),
         NodeRole::Rpc,
         {"Need 16 cores, have 8", "Memory sufficient", "Need 1000 GB storage, have 999 GB",
          "GPU not required"},
         {"CPU: 16 cores required, 8 available", "Storage: 1000 GB required, 999 GB available"}},
    };
    for (const Case& c : cases) {
        const RequirementsResult r = check_role_requirements(c.hw, c.role);
        EXPECT_EQ(
            (std::vector<std::string>{r.cpu.message, r.memory.message, r.storage.message, r.gpu.message}),
            c.items)
            << c.name;
        EXPECT_EQ(r.failures, c.failures) << c.name;
        // The verdict holds exactly when no area failed, so it is worked out from the expected
        // failures instead of standing in a column that could contradict them.
        EXPECT_EQ(r.meets_requirements, c.failures.empty()) << c.name;
        EXPECT_EQ(r.role, c.role);
    }
}

// The host reader over a fixture tree, with statvfs answering from a table.
class ProvisionHost : public testing::FixtureTree {
protected:
    using MountList = std::vector<std::tuple<const char*, const char*, const char*>>;  // point, type, device
    // Writes a mount table in the kernel's mountinfo layout: id, parent, device number, root,
    // mount point and options, then after the "-" the type, the source and the file system's own
    // options. The device number is the same in each entry, so it cannot tell the mounts apart;
    // point, type and source have to. Tests call this again to put a new table in place of the
    // last one.
    void mounts(const MountList& list) {
        std::string text;
        int id = 20;
        for (auto [point, type, device] : list)
            text += std::to_string(id++) + " 1 0:99 / " + point + " rw - " + type + " " + device + " rw\n";
        put("/proc/self/mountinfo", text);
    }
    // Files are read below root_, but statvfs asks the kernel and cannot be answered by files in a
    // tree, so the reader takes a function for it.
    host::Reader reader() const {
        return host::Reader(root_, [](const std::string& path) -> std::optional<host::VfsStats> {
            // Stands for a mount that is in the table but whose sizes cannot be had.
            if (path == "/broken") return std::nullopt;
            // A size that tells the mounts apart: one block per byte of the path.
            return host::VfsStats{path.size() * 1000, 0, path.size() * 100, 4096};
        });
    }
};

TEST_F(ProvisionHost, StorageOfTheFolderGiven) {
    struct Case {
        MountList mounts;
        const char* path;
        const char* mount_point;
        bool ssd;
    };
    // A mount holds a folder only by whole path parts: "/home" holds "/home/alice", "/home2" does
    // not. Where two hold it, the inner one is taken. The nfs4 and proc mounts are passed over, so
    // "/" answers for the folders beneath them. With no sysfs in this tree, the solid-state flag
    // rests on the source's name alone, such as "nvme0n1p2" or "ssd-x".
    const Case cases[] = {
        {{{"/", "ext4", "/dev/sda1"}, {"/home", "xfs", "/dev/nvme0n1p2"}}, "/home/alice", "/home", true},
        {{{"/", "ext4", "/dev/sda1"}, {"/home2", "xfs", "/dev/nvme0n1p2"}}, "/home/alice", "/", false},
        {{{"/", "ext4", "/dev/sda1"}, {"/home", "nfs4", "server:/home"}}, "/home/alice", "/", false},
        {{{"/", "ext4", "/dev/disk/by-id/ssd-x"}, {"/proc", "proc", "proc"}}, "/proc/x", "/", true},
        {{{"/", "overlay", "overlay"}}, "/root", "/", false},
        {{{"/", "ext4", "/dev/sda1"}}, "relative/home", "/", false},  // no match: the root file system
        // The node data's folder, whether or not it exists yet, and not the home's.
        {{{"/", "ext4", "/dev/sda1"}, {"/var", "xfs", "/dev/nvme0n1p3"}, {"/home", "ext4", "/dev/sdb1"}},
         "/var/lib/karvo", "/var", true},
        // A tmpfs holds what is put there; one elsewhere is no other folder's.
        {{{"/", "ext4", "/dev/sda1"}, {"/dev/shm", "tmpfs", "shm"}, {"/opt/big", "tmpfs", "big"}}, "/opt/big",
         "/opt/big", false},
        {{{"/", "ext4", "/dev/sda1"}, {"/dev/shm", "tmpfs", "shm"}, {"/opt/big", "tmpfs", "big"}}, "/var/lib/karvo",
         "/", false},
    };
    for (const Case& c : cases) {
        mounts(c.mounts);
        const HardwareStorage s = detect_storage(reader(), c.path);
        EXPECT_EQ(s.mount_point, c.mount_point) << c.path;
        EXPECT_EQ(s.is_ssd, c.ssd) << c.path << " " << c.mount_point;
        // The fake statvfs gives 1000 blocks in all and 100 available for each byte of the path it
        // is asked about, so the sizes show that it was asked about the mount point: "/home" gives
        // 5 * 1000 * 4096 = 20480000 bytes, where "/home/alice" would have given 45056000.
        const std::uint64_t len = std::string_view(c.mount_point).size();
        EXPECT_EQ(s.total_bytes, len * 1000 * 4096);
        EXPECT_EQ(s.available_bytes, len * 100 * 4096);
    }
}

TEST_F(ProvisionHost, StorageIsWhereTheDataFolderLeads) {
    // The .keep files serve only to make their folders exist.
    put("/opt/big/.keep", "");
    // A relative target counts from the folder the link lies in: two steps up from /var/lib is the
    // fixture's root, so this leads to /opt/big.
    link("/var/lib/relative", "../../opt/big");
    link("/opt/link", "big");
    // storage_path works on the real file system and knows nothing of the fixture's root, so an
    // absolute target has to carry it; a bare "/opt/link" would lead out of the tree. This link
    // leads to another link, which makes two hops to /opt/big.
    link("/var/lib/chained", (root_ / "opt/link").string());
    link("/var/lib/dangling", "../../opt/gone");
    put("/srv/mounted/.keep", "");  // as a bind mount's own path is: a folder of its own
    // The scratch folder may itself lie behind a link. The answers have such links resolved, so
    // they are compared with the canonical root, while the calls below are given the root as it
    // stands.
    const std::string real = stdfs::canonical(root_).string();
    const std::pair<const char*, const char*> cases[] = {
        {"/var/lib/relative", "/opt/big"},
        {"/var/lib/chained", "/opt/big"},
        {"/var/lib/relative/karvo/keys", "/opt/big/karvo/keys"},  // the missing rest below the link
        {"/var/lib/karvo", "/var/lib/karvo"},                     // not there yet: its folder's place
        {"/var/lib/dangling", "/var/lib/dangling"},               // leads nowhere: judged where it is
        {"/srv/mounted", "/srv/mounted"},
    };
    for (const auto& [path, leads] : cases) EXPECT_EQ(storage_path(root_.string() + path), real + leads) << path;
    // Nothing of it to resolve: as given.
    EXPECT_EQ(storage_path("no/such/folder"), "no/such/folder");
}

TEST_F(ProvisionHost, StoragePlaceholderAndFailedStatvfs) {
    // The one mount listed is of a kind that is passed over, so nothing is left to hold the
    // folder. detect_storage then answers with a placeholder at "/", of unknown type and size 0,
    // and does not throw.
    mounts({{"/proc", "proc", "proc"}});
    HardwareStorage s = detect_storage(reader(), "/home/alice");
    EXPECT_EQ(s.mount_point, "/");
    EXPECT_EQ(s.fs_type, "unknown");
    EXPECT_EQ(s.total_bytes, 0u);
    EXPECT_FALSE(s.is_ssd);

    mounts({{"/", "ext4", "/dev/vda"}, {"/broken", "ext4", "/dev/vdb"}});
    // A failed statvfs costs only the sizes: the mount is still the one found, with its type, and
    // the answer does not fall back to "/".
    s = detect_storage(reader(), "/broken/home");
    EXPECT_EQ(s.mount_point, "/broken");
    EXPECT_EQ(s.fs_type, "ext4");
    EXPECT_EQ(s.total_bytes, 0u);
}

TEST_F(ProvisionHost, SolidStateFromTheNameOrTheKernel) {
    // sysfs as the kernel lays it out: a partition's folder lies in its disk's, and has no queue.
    put("/sys/devices/ata/sda/queue/rotational", "0\n");
    put("/sys/devices/ata/sda/sda2/partition", "2\n");
    put("/sys/devices/ata/sdb/queue/rotational", "1\n");
    // A partition whose disk has no queue folder either, so looking in the disk's folder finds no
    // flag.
    put("/sys/devices/ata/sdc/sdc1/partition", "1\n");
    put("/sys/devices/pci0/nvme0n1/queue/rotational", "1\n");
    // The entries of /sys/class/block are links, as in the real sysfs. Once sda2's link is
    // resolved, its parent folder is the disk sda, where the flag lies; beside the link itself
    // there would be no queue to find.
    link("/sys/class/block/sda", "../../devices/ata/sda");
    link("/sys/class/block/sda2", "../../devices/ata/sda/sda2");
    link("/sys/class/block/sdb", "../../devices/ata/sdb");
    link("/sys/class/block/sdc1", "../../devices/ata/sdc/sdc1");
    link("/sys/class/block/nvme0n1", "../../devices/pci0/nvme0n1");
    const std::pair<const char*, bool> cases[] = {
        {"/dev/sda", true},        // the kernel says non-rotational
        {"/dev/sda2", true},       // a partition takes its disk's flag
        {"/dev/nvme0n1", true},    // the name says so, whatever the flag
        {"/dev/sdb", false},       // rotational
        {"/dev/sdc1", false},      // no flag file: the name alone, which says nothing
        {"/dev/vda", false},       // not in sysfs at all
        {"/dev/disk/by-id/ssd-x", true},  // no flag file: the name alone
    };
    for (const auto& [device, ssd] : cases) {
        // The device to judge reaches detect_storage only as the source of a mount, so each one in
        // turn is made the root's.
        mounts({{"/", "ext4", device}});
        EXPECT_EQ(detect_storage(reader(), "/root").is_ssd, ssd) << device;
    }
    // The same disk, rotational now.
    put("/sys/devices/ata/sda/queue/rotational", "1\n");
    mounts({{"/", "ext4", "/dev/sda2"}});
    // Only the disk's flag has changed since sda2 was judged solid-state above, so this shows that
    // the flag decided there and not the name.
    EXPECT_FALSE(detect_storage(reader(), "/root").is_ssd);
}

TEST_F(ProvisionHost, CpuMemoryAndNetwork) {
    // With nothing in the tree to read, detection gives fallback values instead of failing. The
    // architecture does not come from the tree: it is that of the build, known even here.
    HardwareCpu cpu = detect_cpu(reader());
    EXPECT_EQ(cpu.name, "Unknown CPU");
    EXPECT_EQ(cpu.logical_cores, 0u);
    EXPECT_EQ(cpu.frequency_mhz, std::nullopt);
    EXPECT_EQ(cpu.arch, build_arch());

    // Two "processor" entries make two logical cores. The frequency is cut to whole MHz and not
    // rounded, 2999.998 to 2999, and the second entry's lack of a frequency does not matter.
    put("/proc/cpuinfo",
        "processor\t: 0\nmodel name\t: Test CPU\ncpu MHz\t\t: 2999.998\n\n"
        "processor\t: 1\nmodel name\t: Test CPU\n");
    cpu = detect_cpu(reader());
    EXPECT_EQ(cpu.name, "Test CPU");
    EXPECT_EQ(cpu.logical_cores, 2u);
    EXPECT_EQ(cpu.physical_cores, 2u);  // no core ids anywhere: the logical count
    EXPECT_EQ(cpu.frequency_mhz, 2999u);

    EXPECT_EQ(detect_memory(reader()).total_bytes, 0u);
    put("/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 400 kB\nSwapTotal: 100 kB\nSwapFree: 40 kB\n");
    const HardwareMemory m = detect_memory(reader());
    // Used memory is the total less what is available, 1000 - 400 = 600 kB, and used swap the
    // total less what is free, 100 - 40 = 60 kB, with a kB of 1024 bytes.
    EXPECT_EQ(m.used_bytes, 600u * 1024);
    EXPECT_EQ(m.swap_used_bytes, 60u * 1024);

    // Loopback and container bridges do not count as the machine's network. "lo2" is left out too,
    // so a name need not be exactly "lo" for that. With these alone the answer is "none" and not
    // available.
    for (const char* name : {"lo", "docker0", "lo2"})
        put(std::string("/sys/class/net/") + name + "/ifindex", "1\n");
    HardwareNetwork n = detect_network(reader());
    EXPECT_EQ(n.interface, "none");
    EXPECT_FALSE(n.available);
    EXPECT_TRUE(n.interfaces.empty());
    put("/sys/class/net/eth0/ifindex", "2\n");
    // Only the received count is written; the missing sent count does not keep eth0 out of the
    // list.
    put("/sys/class/net/eth0/statistics/rx_bytes", "123\n");
    n = detect_network(reader());
    EXPECT_EQ(n.interface, "eth0");
    EXPECT_TRUE(n.available);
    ASSERT_EQ(n.interfaces.size(), 1u);
    EXPECT_EQ(n.interfaces[0].rx_bytes, 123u);
}

TEST(ProvisionPorts, HolderFromSsOutput) {
    // The first "pid=" followed by a number and then "," or ")" gives the holder. An empty or
    // non-numeric pid does not end the search: in the three-line case the entries of "x" and "y"
    // are passed over and "z" gives 9. A plus sign before the number is taken.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"State Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
         "LISTEN 0 511 0.0.0.0:3030 0.0.0.0:* users:((\"node\",pid=1234,fd=20))\n",
         1234},
        {"LISTEN 0 5 *:5000 *:* users:((\"x\",pid=+77))\n", 77},
        {"LISTEN users:((\"x\",pid=,fd=3))\nLISTEN users:((\"y\",pid=abc,fd=3))\nLISTEN "
         "users:((\"z\",pid=9,fd=1))\n",
         9},
        {"LISTEN pid=55\n", std::nullopt},  // neither "," nor ")" ends it
        {"LISTEN 0 128 0.0.0.0:4130 0.0.0.0:*\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, pid] : cases) EXPECT_EQ(parse_ss_pid(output), pid) << output;
    EXPECT_EQ(port_description(4132), "Prover Service");
    EXPECT_EQ(port_description(8080), std::nullopt);
    // No ports asked about gives an empty report, not a default set of ports.
    EXPECT_TRUE(check_ports({}).empty());
}

// Uses a real socket, as can_listen is asked about this machine's own ports. The port number is
// left at 0 in the address, so the kernel picks a free one and the test cannot clash with a
// service running here; getsockname reads the choice back.
TEST(ProvisionPorts, ALoopbackListenerMakesThePortBusy) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::uint16_t port = ntohs(addr.sin_port);
    EXPECT_FALSE(can_listen(port));
    ::close(fd);
    // The same port once the socket is closed, which shows that the listener was what made it
    // busy.
    EXPECT_TRUE(can_listen(port));
}

TEST(ProvisionCheck, RoleSelection) {
    using Roles = std::vector<NodeRole>;
    // No list at all stands for these three roles, while an empty list, further down, selects
    // none; the two must be kept apart.
    EXPECT_EQ(select_check_roles(std::nullopt),
              (Roles{NodeRole::Validator, NodeRole::Prover, NodeRole::Client}));
    // Case is ignored, and the order and repeats of the list are kept: "validator" given twice is
    // selected twice.
    EXPECT_EQ(
        select_check_roles(std::vector<std::string>{"Prover", "RPC", "dev", "validator", "validator"}),
        (Roles{NodeRole::Prover, NodeRole::Rpc, NodeRole::Dev, NodeRole::Validator, NodeRole::Validator}));
    EXPECT_EQ(select_check_roles(std::vector<std::string>{}), Roles{});
    // The whole name must match: "developer" is refused although it begins with "dev", and the
    // blank after "validator" is not trimmed.
    for (const char* bad : {"developer", "", "validator "}) {
        try {
            // "archive" is a good name, so this also shows that one bad name refuses the whole
            // list.
            select_check_roles(std::vector<std::string>{"archive", bad});
            ADD_FAILURE() << bad;
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.message(), "Unknown role '" + std::string(bad) +
                                       "' (expected one of: validator, prover, client, dev, archive, rpc)");
        }
    }
}

// Every object's keys in byte order, recursively.
void expect_sorted(const SortedJson& j, const std::string& where) {
    if (j.is_object()) {
        std::string last;
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            // The first key has nothing before it to compare with. A flag marks it, since an empty
            // `last` could also be a real key.
            if (!first) {
                EXPECT_LT(last, it.key()) << where;
            }
            last = it.key();
            first = false;
            // `where` grows into a path such as ".system.cpu", so that a failure says which object
            // is out of order.
            expect_sorted(it.value(), where + "." + it.key());
        }
    } else if (j.is_array()) {
        for (const auto& v : j) expect_sorted(v, where + "[]");
    }
}

TEST(ProvisionCheck, JsonDocument) {
    CheckReport report;
    report.hardware = host(16, 64 * GiB, 500 * GiB);
    report.hardware.cpu.name = "CPU";
    report.hardware.cpu.arch = "x86_64";
    report.hardware.network.interfaces = {{"eth0", 1, 2}};
    // The machine's 16 cores, 64 GB and 500 GB meet a prover's 16, 64 and 256, so the missing GPU
    // is the single issue to expect below.
    report.roles = {check_role_requirements(report.hardware, NodeRole::Prover)};
    // One free port, and one of unknown purpose held by process 42. Between them each optional
    // field is unset once, to show that it is written as null and not left out.
    report.ports = std::vector<PortAvailability>{{3030, "LUNOR REST API", true, std::nullopt},
                                                 {8080, std::nullopt, false, 42}};

    const SortedJson doc = check_report_json(report);
    expect_sorted(doc, "");
    // Comparing the dumped text pins the order of the keys and the form of the values too, which a
    // comparison of values alone would let pass.
    EXPECT_EQ(doc["ports"][1].dump(),
              R"({"available":false,"description":null,"port":8080,"used_by_pid":42})");
    EXPECT_EQ(doc["ports"][0]["used_by_pid"], nullptr);
    EXPECT_EQ(doc["role_checks"][0]["role"], "prover");
    EXPECT_EQ(doc["role_checks"][0]["issues"].dump(), R"(["GPU: Required but not detected"])");
    EXPECT_EQ(doc["role_checks"][0]["gpu"].dump(),
              R"({"message":"GPU required but not detected","passed":false})");
    EXPECT_EQ(doc["system"]["gpu"], nullptr);
    EXPECT_EQ(doc["system"]["cpu"]["frequency_mhz"], nullptr);
    // 64 * 2^30 written out: a byte count must appear as a whole number, with no exponent or
    // fraction.
    EXPECT_EQ(doc["system"]["memory"]["total_bytes"].dump(), "68719476736");
    EXPECT_EQ(doc["system"]["network"]["interfaces"].dump(),
              R"([{"name":"eth0","rx_bytes":1,"tx_bytes":2}])");

    // Ports are optional in the report, so unset ones become null; the roles are a plain list, so
    // none of them becomes [].
    report.ports.reset();
    report.roles.clear();
    // 40960 MiB is 42949672960 bytes, more than 32 bits can hold, so a narrower type on the way
    // would show in the text.
    report.hardware.gpu = HardwareGpu{"A100", 40960 * MiB, "535", std::nullopt, true};
    const SortedJson bare = check_report_json(report);
    EXPECT_EQ(bare["ports"], nullptr);
    EXPECT_EQ(bare["role_checks"].dump(), "[]");
    EXPECT_EQ(
        bare["system"]["gpu"].dump(),
        R"({"available":true,"cuda_version":null,"driver_version":"535","name":"A100","vram_bytes":42949672960})");
}

TEST(ProvisionWizard, AnswersAsTheWizardTakesThem) {
    // An answer must be a number that fits 16 bits: 65535 is the last one taken, and 70000 is
    // refused instead of wrapping round to 4464. A plus sign and 0 are accepted, a leading blank
    // is not.
    const std::pair<const char*, std::optional<std::uint16_t>> ports[] = {
        {"+8080", 8080},       {"0", 0},
        {"65535", 65535},      {"70000", std::nullopt},
        {"abc", std::nullopt}, {"-1", std::nullopt},
        {"", std::nullopt},    {" 80", std::nullopt},
    };
    for (const auto& [text, port] : ports) EXPECT_EQ(parse_port_answer(text), port) << text;

    // The default is a word for the role, a dash and the network. The word is not always the name
    // the role is selected by: "developer" and "rpc-server" stand for dev and rpc.
    EXPECT_EQ(default_node_id(NodeRole::Validator, config::Network::Mainnet), "validator-mainnet");
    EXPECT_EQ(default_node_id(NodeRole::Dev, config::Network::Dev), "developer-dev");
    EXPECT_EQ(default_node_id(NodeRole::Rpc, config::Network::Canary), "rpc-server-canary");
    // Goes through each pair of role and network, so a role or network added later whose default
    // the wizard would itself refuse fails here.
    for (auto role : config::ALL_NODE_ROLES)
        for (auto network : config::ALL_NETWORKS)
            EXPECT_NO_THROW(check_node_id_answer(default_node_id(role, network)));

    // The two literals with Unicode spaces are split before the "b" because a hex escape takes in
    // as many hex digits as follow, and "b" is one. Those spaces are given as UTF-8 bytes and
    // count as spaces just as a blank or a tab does.
    const std::pair<const char*, const char*> refused[] = {
        {"", "Configuration error: Node ID cannot be empty"},
        {"node ", "Configuration error: Node ID cannot contain spaces"},
        {"a\tb", "Configuration error: Node ID cannot contain spaces"},
        {"a\xC2\xA0"
         "b",
         "Configuration error: Node ID cannot contain spaces"},  // no-break space
        {"a\xE3\x80\x80"
         "b",
         "Configuration error: Node ID cannot contain spaces"},  // ideographic space
        {"config", "Configuration error: Node ID 'config' is reserved (config, backup, ha, lunor, varek, keys, key-backups, backups, logs)"},
        {"key-backups",
         "Configuration error: Node ID 'key-backups' is reserved (config, backup, ha, lunor, varek, keys, key-backups, backups, logs)"},
        {"logs", "Configuration error: Node ID 'logs' is reserved (config, backup, ha, lunor, varek, keys, key-backups, "
                 "backups, logs)"},
        {"main.bak",
         "Configuration error: Node ID 'main.bak' makes a file name logrotate skips (*.bak): the node's log would "
         "never be rotated"},
        {"back up", "Configuration error: Node ID cannot contain spaces"},  // the wizard's own checks first
    };
    for (const auto& [id, message] : refused) {
        try {
            check_node_id_answer(id);
            ADD_FAILURE() << id;
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
    // After the two checks, the shared rule.
    EXPECT_THROW(check_node_id_answer("../etc"), KarvoError);
    EXPECT_THROW(check_node_id_answer("*"), KarvoError);
    // Reserved names match as a whole and by case, so names that merely resemble "config",
    // "backup" and "ha" pass.
    for (const char* id : {"Config", "backup1", "ha1"}) EXPECT_NO_THROW(check_node_id_answer(id)) << id;
}

TEST(ProvisionUninstall, TheNodesLogAndItsRotationsOnly) {
    // A node's log is its id and ".log", then optionally a dot and a number, and after the number
    // optionally ".gz". "v10.log" begins with "v1" but belongs to another node, so matching by
    // prefix would take that node's log for this one's; "v1.log.gz" lacks the number.
    const std::pair<const char*, bool> names[] = {
        {"v1.log", true},     {"v1.log.1", true},     {"v1.log.2.gz", true}, {"v1.log.14.gz", true},
        {"v10.log", false},   {"v1.log.gz", false},   {"v1.log.", false},    {"v1.log.1.gz.gz", false},
        {"v1.log.x", false},  {"v1.logs", false},     {"v1.log.1.bz2", false}, {"xv1.log", false},
        {"v1.log.-1", false}, {"v1.log.1.gz~", false}, {"v1", false},
    };
    for (const auto& [name, ours] : names) EXPECT_EQ(is_node_log_name(name, "v1"), ours) << name;
}

TEST(ProvisionRoleSetup, StartScriptQuotesThePathForBash) {
    EXPECT_EQ(bash_single_quote("plain"), "'plain'");
    // Bash expands nothing between single quotes, so $(x) and the backquotes stay text. A single
    // quote cannot be escaped there, so the quoting is closed, an escaped quote is added, and it
    // is opened again: it's becomes 'it'\''s'.
    EXPECT_EQ(bash_single_quote("it's $(x) `y` \"z\""), "'it'\\''s $(x) `y` \"z\"'");
    EXPECT_EQ(tindle_start_script("/srv/ws/karvo-tindle"),
              "#!/bin/bash\n# Start Tindle IDE\ncd '/srv/ws/karvo-tindle'\nnpm run dev\n");
}

TEST(ProvisionRoleSetup, RepositoryBaseOverride) {
    ::unsetenv("KARVO_REPOSITORY_BASE_URL");
    EXPECT_EQ(repository_base_url(), "https://source.ossinet.network/ossinet");
    ::setenv("KARVO_REPOSITORY_BASE_URL", "file:///srv/mirror", 1);
    EXPECT_EQ(repository_base_url(), "file:///srv/mirror");
    // An empty value is an error here and does not mean the built-in address. The other one has
    // the form of a command-line option, which a program given it as an argument could take for
    // one instead of an address.
    for (const char* bad : {"", "--upload-pack=touch /tmp/x"}) {
        ::setenv("KARVO_REPOSITORY_BASE_URL", bad, 1);
        EXPECT_THROW(repository_base_url(), KarvoError) << bad;
    }
    ::unsetenv("KARVO_REPOSITORY_BASE_URL");
}

class ProvisionSetupKeys : public test_support::ScratchFolderTest {};

// The helper's walk, run here as this user (and, as root, as nobody too): it ends where
// keys::identify_folder's walk of the same folder ends, whatever stands on the way.
TEST_F(ProvisionSetupKeys, TheHelpersWalkEndsWhereTheFoldersOwnWalkEnds) {
    using Kind = ServiceUserLook::Kind;
    stdfs::create_directories(dir_ / "keys");
    // In a shell, `cd -` goes to the previous folder, so a walk that handed this name to cd as it
    // stands would end somewhere else.
    stdfs::create_directories(dir_ / "-" / "keys");
    std::ofstream(dir_ / "keys" / "validator.key") << "k";
    std::ofstream(dir_ / "keys" / "address") << "a";
    std::ofstream(dir_ / "file") << "f";
    stdfs::create_directory_symlink(dir_ / "keys", dir_ / "link");
    const struct {
        const char* row;
        stdfs::path folder;
        Kind kind;
    } rows[] = {
        {"a folder there", dir_ / "keys", Kind::Opened},
        {"by this user's link", dir_ / "link", Kind::Opened},
        {"parts not made yet", dir_ / "missing" / "n1" / "keys", Kind::Missing},
        {"beneath the link, not made yet", dir_ / "link" / "n2", Kind::Missing},
        {"a file on the way", dir_ / "file" / "keys", Kind::Closed},
        {"a part named as cd's last folder", dir_ / "-" / "keys", Kind::Opened},
    };
    std::vector<stdfs::path> folders;
    for (const auto& row : rows) folders.push_back(row.folder);
    // The runner is the caller's, so here the helper's command runs as the current user. All
    // folders go in with one call, and the answers come back one for each, in the order asked.
    const auto looks = look_as_service_user([](const Command& cmd) { return run(cmd); }, folders);
    // The loop below uses one index for both lists, so a difference in length has to stop the test
    // here.
    ASSERT_EQ(looks.size(), std::size(rows));
    for (std::size_t i = 0; i < looks.size(); ++i) {
        ASSERT_TRUE(looks[i]) << rows[i].row;
        EXPECT_EQ(looks[i]->identity, keys::identify_folder(rows[i].folder)) << rows[i].row;
        // Closed covers a file standing where a folder should be, as well as a folder that may not
        // be entered; Missing is kept for parts that are not there yet.
        EXPECT_EQ(looks[i]->kind, rows[i].kind) << rows[i].row;
    }
    // The names come back sorted: "validator.key" was made first but is listed last.
    EXPECT_EQ(looks[0]->names, (std::vector<std::string>{"address", "validator.key"}));

    // A folder the user may not enter ends its walk there, as an open of it by descriptor would.
    if (::geteuid() == 0) {
        // Others get the right to pass through the scratch folder, though not to list it. Without
        // that, the other user's walk could end at dir_ and never reach "closed".
        stdfs::permissions(dir_, stdfs::perms::owner_all | stdfs::perms::group_exec | stdfs::perms::others_exec);
        stdfs::create_directories(dir_ / "closed" / "keys");
        // Leaves rights to the owner alone, here root, so user 65534 can neither enter nor list
        // it.
        stdfs::permissions(dir_ / "closed", stdfs::perms::owner_all);
        const auto as_nobody = [](const Command& cmd) {
            Command wrapped = cmd;
            // Puts the change of user in front of the helper's command, on a copy because the
            // command comes in as const. Clearing the groups matters as well: otherwise the helper
            // would keep the rights of root's supplementary groups.
            wrapped.argv.insert(wrapped.argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
            return run(wrapped);
        };
        const auto closed = look_as_service_user(as_nobody, {dir_ / "closed" / "keys", dir_ / "closed"});
        for (const auto& look : closed) ASSERT_TRUE(look);
        // Taken as root, which may enter the folder, so it gives the device and inode where the
        // other user's walk has to stop.
        const keys::FolderIdentity folder = keys::identify_folder(dir_ / "closed");
        // The walk for closed/keys ends at "closed", the last folder it could identify, and "keys"
        // is the part left over.
        EXPECT_EQ(closed[0]->identity, (keys::FolderIdentity{folder.device, folder.inode, "keys"}));
        EXPECT_EQ(closed[1]->identity, folder);
        EXPECT_EQ(closed[0]->kind, Kind::Closed);
        EXPECT_EQ(closed[1]->kind, Kind::Closed);
        // The folder itself can be identified without being entered, so its identity has nothing
        // left over, but there is no list of names to give.
        EXPECT_TRUE(closed[1]->names.empty());
    }

    // A helper that cannot be run, fails, or says less than was asked answers nothing.
    const auto said = [](int status, std::string out) {
        // Captures by value, since the returned function is called after `status` and `out` of
        // this call are gone.
        return [=](const Command&) {
            Output o;
            o.status = ExitStatus::exited(status);
            o.out = out;
            return o;
        };
    };
    // In turn: the command cannot be started, it fails although its output is complete, it answers
    // for one folder of two, and its first line has no number where one is due.
    const RunAsServiceUser broken[] = {
        [](const Command&) -> Output { throw IoError::custom("cannot run sudo: No such file or directory"); },
        said(1, "1 2 0 opened\n1 2 0 opened\n"),
        said(0, "1 2 0 opened\n"),
        said(0, "x 2 0 opened\n9 9 7 missing\n"),
    };
    for (const RunAsServiceUser& runner : broken) {
        // A partial answer is dropped as a whole: in the third case the line for the first folder
        // is well formed, and that folder still gets no answer. The first case also shows that the
        // runner's IoError does not come out of look_as_service_user.
        for (const auto& look : look_as_service_user(runner, {dir_ / "keys", dir_ / "link"})) EXPECT_FALSE(look);
    }
}

}  // namespace
}  // namespace karvo::provision
