// The cores a thread count is sized by: what this process may run on, not
// what the machine has.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "platform/ProcessEnvironment.hpp"

namespace lumenrail {
namespace {

TEST(UsableCores, FollowTheAffinityAndTheGroupsQuota) {
  unsigned pinned = 0;
  bool couldPin = false;
  std::thread([&] {  // a thread of its own: the pin goes with it
    cpu_set_t one;
    CPU_ZERO(&one);
    if (sched_getaffinity(0, sizeof one, &one) != 0) return;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &one)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    couldPin = sched_setaffinity(0, sizeof one, &one) == 0;
    pinned = usableCores();
  }).join();
  if (couldPin) {
    EXPECT_EQ(pinned, 1u) << "a thread held to one core";
  } else {
    std::printf("skipped the pinned case: sched_setaffinity refused\n");
  }
  EXPECT_GE(usableCores(), 1u);

  EXPECT_EQ(coresOfCpuMax("200000 100000\n"), 2u);
  EXPECT_EQ(coresOfCpuMax("150000 100000"), 2u) << "a part of a core rounds up";
  EXPECT_EQ(coresOfCpuMax("50000 100000"), 1u);
  EXPECT_EQ(coresOfCpuMax("max 100000\n"), std::nullopt);
  EXPECT_EQ(coresOfCpuMax(""), std::nullopt);
  EXPECT_EQ(coresOfCpuMax("0 100000"), std::nullopt);
}

}  // namespace
}  // namespace lumenrail
