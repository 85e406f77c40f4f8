// Build constants, set by the build configuration (CMake cache variables
// BRINMOOR_BUILD_VERSION, BRINMOOR_BUILD_TIME, BRINMOOR_BUILD_MODE).
#pragma once

#include <string_view>

namespace brinmoor::config {
extern const std::string_view BuildVersion;
extern const std::string_view BuildTime;
extern const std::string_view BuildMode;  // only "release" has an effect
}  // namespace brinmoor::config
