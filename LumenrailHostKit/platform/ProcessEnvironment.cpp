/*
 * Builds a map of the process environment from environ, and counts the cores this process may
 * really use. usableCores starts from the hardware thread count, replaces it with the size of the
 * scheduler affinity mask, then caps it with the smallest cgroup v2 CPU quota that groupCores
 * finds from the process's own group up to the root. coresOfCpuMax parses one cpu.max line and is
 * applied at each level of that walk.
 */
#include "platform/ProcessEnvironment.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace lumenrail {

Environment processEnvironment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    const char* eq = std::strchr(text, '=');
    if (eq == nullptr) continue;
    // The first occurrence wins, as getenv() would see it.
    env.emplace(std::string(text, eq), std::string(eq + 1));
  }
  return env;
}

std::optional<unsigned> coresOfCpuMax(std::string_view text) {
  unsigned long long quota = 0, period = 0;
  const std::string line(text);
  // "max 100000" stops sscanf at the first field, so a group with no quota gives nothing; a zero
  // quota or period is rejected before it could be divided by.
  if (std::sscanf(line.c_str(), "%llu %llu", &quota, &period) != 2 || quota == 0 || period == 0) return std::nullopt;
  // Rounds up to whole cores: "150000 100000" gives (150000 + 99999) / 100000 = 2; the max keeps
  // the result at 1 or more.
  return static_cast<unsigned>(std::max<unsigned long long>(1, (quota + period - 1) / period));
}

namespace {

// The tightest quota on the way from this process's group up to the root
// (cgroup v2; nothing under v1 or where the files are hidden).
std::optional<unsigned> groupCores() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(groups, line)) {
    // Only the unified v2 line "0::<path>" counts; v1 lines have other prefixes, so a v1-only host
    // leaves path empty.
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty()) return std::nullopt;
  std::optional<unsigned> cores;
  for (;;) {
    std::ifstream max("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max");
    std::stringstream text;
    text << max.rdbuf();
    if (const auto granted = coresOfCpuMax(text.str())) cores = std::min(cores.value_or(*granted), *granted);
    if (path == "/" || path.empty()) break;
    const auto slash = path.rfind('/');
    // Walks one level up per pass: "/a/b" then "/a" then "/", and the root's cpu.max is read last
    // before the loop stops.
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return cores;
}

}  // namespace

unsigned usableCores() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask replaces the hardware count rather than capping it, since a process may be
  // pinned to fewer CPUs than the machine has.
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = std::max(1, CPU_COUNT(&set));
  if (const auto granted = groupCores()) cores = std::min(cores, *granted);
  return cores;
}

}  // namespace lumenrail
