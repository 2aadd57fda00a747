// The CPUs a process may use: the CPU quota of its cgroups, read from
// fixture files in the places /proc/self/cgroup and /proc/self/mountinfo
// name, and its affinity mask.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <kelimage/KelWorkers.h>
#include "TestSupport.h"
#include "WorkerPool.h"

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// A file under the fixture's mount points: "v2/a/b/cpu.max" and the like.
struct FixtureFile {
    // Relative to the case's temporary folder, with the mount folder as its first part; folders
    // deeper than that are made by MakeParents just before the file is written.
    const char* path;
    // Written as it stands, so a case decides for itself whether the text ends in a newline, is
    // empty or holds no figures.
    const char* text;
};

// One row of the table: the two proc files, the quota files they lead to and the CPU count
// expected from them. The strings are literals, so the pointers stay good for the whole run.
struct QuotaCase {
    const char* what;
    const char* cgroup;     // /proc/self/cgroup
    const char* mountinfo;  // with @ for the fixture's folder
    // May be empty: the mount folder then exists but holds no quota file.
    std::vector<FixtureFile> files;
    // Quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, 50000 / 100000 gives 1.
    // Where several quotas apply the smallest counts, so 4, 2 and 8 CPUs on the way up give 2.
    // Text that can't be read as a quota also expects 0.
    int cpus;  // 0: no quota
};

// A cgroup v2 mount at @/v2 and the cpu controller of cgroup v1 at @/cpu
// (mounted with cpuacct, as systemd mounts it).
const char* const kBoth =
    "25 30 0:22 / /proc rw,nosuid - proc proc rw\n"
    "36 27 0:32 / @/v2 rw,nosuid,nodev shared:9 - cgroup2 cgroup2 rw,nsdelegate\n"
    "37 27 0:33 / @/cpu rw,relatime shared:10 - cgroup cgroup rw,cpu,cpuacct\n"
    "38 27 0:34 / @/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
// With this alone no cpu controller of v1 is mounted, and with kV1 alone no cgroup2, so a case can
// show that a quota file without a matching mount is not used.
const char* const kV2 = "36 27 0:32 / @/v2 rw,nosuid,nodev - cgroup2 cgroup2 rw\n";
const char* const kV1 = "37 27 0:33 / @/cpu rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";

// Built on the first call and kept until the program ends, so the reference and the rows in it
// stay valid for the caller's loop.
const std::vector<QuotaCase>& Cases() {
    static const std::vector<QuotaCase> cases = {
        {"v2 without a quota", "0::/a/b\n", kV2, {{"v2/a/b/cpu.max", "max 100000\n"}}, 0},
        {"v2 of one and a half CPUs", "0::/a/b\n", kV2, {{"v2/a/b/cpu.max", "150000 100000\n"}}, 2},
        {"v2 of half a CPU", "0::/a/b\n", kV2, {{"v2/a/b/cpu.max", "50000 100000\n"}}, 1},
        {"v2 of two CPUs", "0::/a/b\n", kV2, {{"v2/a/b/cpu.max", "200000 100000\n"}}, 2},
        {"v2 of a whole number of periods", "0::/a\n", kV2, {{"v2/a/cpu.max", "300000 100000"}}, 3},
        {"v2: the quota of a cgroup above",
         "0::/a/b\n",
         kV2,
         {{"v2/a/b/cpu.max", "max 100000\n"}, {"v2/a/cpu.max", "250000 100000\n"}},
         3},
        {"v2: the smallest on the way up",
         "0::/a/b\n",
         kV2,
         {{"v2/a/b/cpu.max", "400000 100000\n"}, {"v2/a/cpu.max", "200000 100000\n"}, {"v2/cpu.max", "800000 100000\n"}},
         2},
        {"v2 without the file", "0::/a/b\n", kV2, {}, 0},
        {"v2 garbage", "0::/a/b\n", kV2, {{"v2/a/b/cpu.max", "two CPUs\n"}}, 0},
        {"v2 with one figure", "0::/a/b\n", kV2, {{"v2/a/b/cpu.max", "200000\n"}}, 0},
        {"v2 with a negative quota", "0::/a/b\n", kV2, {{"v2/a/b/cpu.max", "-1 100000\n"}}, 0},
        {"v2 with a period of 0", "0::/a/b\n", kV2, {{"v2/a/b/cpu.max", "200000 0\n"}}, 0},
        {"v2 with a quota of 0", "0::/a/b\n", kV2, {{"v2/a/b/cpu.max", "0 100000\n"}}, 0},
        {"v2 with figures too large", "0::/a/b\n", kV2, {{"v2/a/b/cpu.max", "99999999999999999999999 1\n"}}, 0},
        {"v2 empty", "0::/a/b\n", kV2, {{"v2/a/b/cpu.max", ""}}, 0},
        {"v2 in a cgroup namespace (its root is the process's cgroup)",
         "0::/\n",
         kV2,
         {{"v2/cpu.max", "100000 100000\n"}},
         1},
        {"v2 of a cgroup outside the namespace", "0::/../other\n", kV2, {{"v2/cpu.max", "200000 100000\n"}}, 2},
        {"v2 mounted at a path with a space",
         "0::/a\n",
         "36 27 0:32 / @/v2\\040mount rw - cgroup2 cgroup2 rw\n",
         {{"v2 mount/a/cpu.max", "200000 100000\n"}},
         2},
        {"v2 with no cgroup2 mount", "0::/a/b\n", kV1, {{"v2/a/b/cpu.max", "100000 100000\n"}}, 0},
        {"v1 without a quota",
         "2:cpu,cpuacct:/a\n",
         kV1,
         {{"cpu/a/cpu.cfs_quota_us", "-1\n"}, {"cpu/a/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1 of two and a half CPUs",
         "2:cpu,cpuacct:/a\n",
         kV1,
         {{"cpu/a/cpu.cfs_quota_us", "250000\n"}, {"cpu/a/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1 without the period",
         "2:cpu,cpuacct:/a\n",
         kV1,
         {{"cpu/a/cpu.cfs_quota_us", "250000\n"}},
         0},
        {"v1 garbage",
         "2:cpu,cpuacct:/a\n",
         kV1,
         {{"cpu/a/cpu.cfs_quota_us", "lots\n"}, {"cpu/a/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1 of a container, mounted at its own cgroup",
         "2:cpu,cpuacct:/docker/abc\n",
         "37 27 0:33 /docker/abc @/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
         {{"cpu/cpu.cfs_quota_us", "400000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
         4},
        {"v1 of a controller other than cpu",
         "3:cpuset:/a\n",
         "38 27 0:34 / @/cpuset rw - cgroup cgroup rw,cpuset\n",
         {{"cpuset/a/cpu.cfs_quota_us", "100000\n"}, {"cpuset/a/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1 and v2 both: the smaller",
         "3:cpuset:/\n2:cpu,cpuacct:/a\n0::/a\n",
         kBoth,
         {{"cpu/a/cpu.cfs_quota_us", "300000\n"},
          {"cpu/a/cpu.cfs_period_us", "100000\n"},
          {"v2/a/cpu.max", "200000 100000\n"}},
         2},
        {"v1 quota with v2 mounted beside it (systemd's hybrid)",
         "3:cpuset:/\n2:cpu,cpuacct:/a\n0::/a\n",
         kBoth,
         {{"cpu/a/cpu.cfs_quota_us", "300000\n"}, {"cpu/a/cpu.cfs_period_us", "100000\n"}},
         3},
        {"a cgroup file of garbage", "nothing here\n::\n0:\n", kBoth, {{"v2/cpu.max", "100000 100000\n"}}, 0},
        {"a mountinfo of garbage", "0::/a\n", "- - -\n1 2 3\n\n", {{"v2/a/cpu.max", "100000 100000\n"}}, 0},
    };
    return cases;
}

// Puts the folder in place of each @ and copies the rest, escapes such as \040 included. The
// folder goes in unescaped, so its path must hold no space: mountinfo separates its fields by
// spaces.
std::string WithFolder(const std::string& text, const std::string& folder) {
    std::string out;
    for (const char c : text) {
        if (c == '@') {
            out += folder;
        } else {
            out += c;
        }
    }
    return out;
}

// Makes each folder above the file but not the last part of the path: /t/v2/a/cpu.max gives /t,
// /t/v2 and /t/v2/a. The search starts at 1 to step over the leading slash. The result of mkdir is
// ignored, since folders that exist already make it fail harmlessly.
void MakeParents(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0755);
}

TEST(CgroupCpuLimit, EachQuotaFileGivesItsCpus) {
    for (const QuotaCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so that no quota file of an earlier row can be found by a
        // later one.
        const TempDir dir;
        WriteFile(dir / "cgroup", std::string(c.cgroup));
        WriteFile(dir / "mountinfo", WithFolder(c.mountinfo, dir.path()));
        // Made for every case, whether or not it has files there. The last name has a real space,
        // which the mountinfo text of its case writes as \040.
        for (const char* mount : {"v2", "cpu", "cpuset", "v2 mount"}) ::mkdir((dir / mount).c_str(), 0755);
        for (const FixtureFile& file : c.files) {
            MakeParents(dir / file.path);
            WriteFile(dir / file.path, std::string(file.text));
        }
        EXPECT_EQ(kelimage_internal::CgroupCpuLimit((dir / "cgroup").c_str(), (dir / "mountinfo").c_str()), c.cpus);
    }
}

// The mount and a quota of one CPU are in place throughout, so each 0 comes from the one proc file
// that is missing.
TEST(CgroupCpuLimit, MissingFilesSetNoLimit) {
    const TempDir dir;
    WriteFile(dir / "mountinfo", WithFolder(kV2, dir.path()));
    ::mkdir((dir / "v2").c_str(), 0755);
    WriteFile(dir / "v2/cpu.max", std::string("100000 100000\n"));
    EXPECT_EQ(kelimage_internal::CgroupCpuLimit((dir / "none").c_str(), (dir / "mountinfo").c_str()), 0);
    WriteFile(dir / "cgroup", std::string("0::/\n"));
    EXPECT_EQ(kelimage_internal::CgroupCpuLimit((dir / "cgroup").c_str(), (dir / "none").c_str()), 0);
    // The control: with both files present the same fixture does give its one CPU.
    EXPECT_EQ(kelimage_internal::CgroupCpuLimit((dir / "cgroup").c_str(), (dir / "mountinfo").c_str()), 1);
}

// KelAvailableCpus follows the calling thread's affinity mask (and the
// quota this machine's cgroup sets, where it sets a smaller one).
TEST(AvailableCpus, AreTheCpusOfTheAffinityMask) {
    // The mask at the start, kept to choose CPUs from and to put back at the end.
    cpu_set_t own;
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    std::vector<int> mine;
    // CPU numbers may have gaps, so the allowed ones are listed: with 2, 3 and 7 allowed, mine[2]
    // is CPU 7.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &own)) mine.push_back(cpu);
    }
    const int quota = kelimage_internal::CgroupCpuLimit("/proc/self/cgroup", "/proc/self/mountinfo");
    // The smaller of the mask's count and the quota, where 0 means no quota. A quota of 2 turns
    // masks of 1, 2 and 3 CPUs into 1, 2 and 2.
    const auto expected = [&](int cpus) { return quota > 0 && quota < cpus ? quota : cpus; };
    EXPECT_EQ(KelAvailableCpus(), expected(static_cast<int>(mine.size())));
    // Starts at 1 because the kernel refuses an empty mask, and stops at the CPUs the thread
    // already had.
    for (size_t count = 1; count <= std::min<size_t>(3, mine.size()); ++count) {
        cpu_set_t some;
        // CPU_SET only adds bits, so the uninitialised set must be cleared first.
        CPU_ZERO(&some);
        for (size_t i = 0; i < count; ++i) CPU_SET(mine[i], &some);
        ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
        // The mask has changed since the last call, so a count remembered from then would fail
        // here unless the quota hides the difference.
        EXPECT_EQ(KelAvailableCpus(), expected(static_cast<int>(count))) << count << " CPUs";
    }
    // Tests that run later in this process, and threads they start, would otherwise inherit the
    // narrowed mask.
    ASSERT_EQ(::sched_setaffinity(0, sizeof own, &own), 0);
}

}  // namespace
