#include "lib/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>

namespace {

TEST(CPUs, QuotaOverPeriodRoundedUp) {
    struct {
        const char* cpuMax;
        std::optional<unsigned> want;
    } cases[] = {
        {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u}, {"150000 100000", 2u},
        {"50000 100000\n", 1u},         {"1000 100000\n", 1u},   {"800000 100000\n", 8u},
        {"", std::nullopt},             {"100000\n", std::nullopt}, {"100000 0\n", std::nullopt},
        {"-1 100000\n", std::nullopt},  {"1x 100000\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::cpusAllowedByQuota(c.cpuMax), c.want) << c.cpuMax;
}

class CgroupTree : public ::testing::Test {
protected:
    std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "cgroup-tree";
    void SetUp() override {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "system.slice/app.service");
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    void quota(const std::filesystem::path& level, const char* cpuMax) {
        std::ofstream(root / level / "cpu.max") << cpuMax;
    }
};

TEST_F(CgroupTree, TheTightestLevelOnTheWayUpCounts) {
    quota("system.slice/app.service", "max 100000\n");
    quota("system.slice", "300000 100000\n");
    EXPECT_EQ(lib::cgroupCPULimit(root, "0::/system.slice/app.service\n"), 3u);
    quota("system.slice/app.service", "100000 100000\n");
    EXPECT_EQ(lib::cgroupCPULimit(root, "0::/system.slice/app.service\n"), 1u);
}

TEST_F(CgroupTree, NoLimitWhereNoLevelSetsOneOrThePathIsUnknown) {
    quota("system.slice/app.service", "max 100000\n");
    EXPECT_EQ(lib::cgroupCPULimit(root, "0::/system.slice/app.service\n"), std::nullopt);
    quota("system.slice", "200000 100000\n");
    // A v1-only process has no unified line to follow.
    EXPECT_EQ(lib::cgroupCPULimit(root, "4:cpu,cpuacct:/system.slice\n"), std::nullopt);
    // The unified line is found among v1 lines.
    EXPECT_EQ(lib::cgroupCPULimit(root, "4:cpu:/x\n0::/system.slice/app.service\n"), 2u);
}

TEST(CPUs, UsableFollowsTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    unsigned pinned = lib::usableCPUs();
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(pinned, 1u);
    EXPECT_LE(lib::usableCPUs(), static_cast<unsigned>(CPU_COUNT(&saved)));
    EXPECT_GE(lib::usableCPUs(), 1u);
}

}  // namespace
