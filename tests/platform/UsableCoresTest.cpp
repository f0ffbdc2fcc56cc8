// Thread counts follow the cores this process may run on, not the machine's.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <thread>

#include "platform/ProcessEnvironment.hpp"

namespace lumenrail {
namespace {

TEST(UsableCores, FollowTheAffinityAndTheGroupsQuota) {
  std::optional<unsigned> pinned;  // none where the pin is refused
  std::thread([&] {                // a thread of its own: the pin goes with it
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = usableCores();
  }).join();
  if (pinned) {
    EXPECT_EQ(*pinned, 1u);
  } else {
    std::printf("the pinned case skipped: sched_setaffinity refused\n");
  }
  EXPECT_EQ(coresOfCpuMax("150000 100000\n"), 2u) << "a part of a core rounds up";
  EXPECT_EQ(coresOfCpuMax("50000 100000"), 1u);
  for (const char* none : {"max 100000\n", "", "0 100000"}) EXPECT_EQ(coresOfCpuMax(none), std::nullopt) << none;
}

}  // namespace
}  // namespace lumenrail
