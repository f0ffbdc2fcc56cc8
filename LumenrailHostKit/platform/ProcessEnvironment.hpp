#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lumenrail {

using Environment = std::map<std::string, std::string>;

// A copy of the process environment; entries without "=" are skipped.
Environment processEnvironment();

// The cores the calling thread may run on: its affinity mask, and no more
// than the CPU quota of its control group (a container's limit) grants.
// At least 1. Thread counts sized by the machine's cores oversubscribe a
// process held to fewer.
unsigned usableCores();
// The cores a control group's "cpu.max" grants ("200000 100000": 2), rounded
// up; none where it sets no quota ("max 100000") or cannot be read.
std::optional<unsigned> coresOfCpuMax(std::string_view text);

}  // namespace lumenrail
