#pragma once
// The release manifest as the update server publishes it, and the version
// comparison that decides whether a release is newer than this build.
// Pure functions: nothing here touches the network or the disk.

#include <string>
#include <string_view>

#include "common/result.h"
#include "core/shared.h"

namespace ze {

inline constexpr std::string_view kManifestPath = "/qx/dist/version-ombri.json";
inline constexpr std::string_view kIncompleteRelease = "unvollstaendige Release-Info";

// Reads a manifest body. A manifest without a package URL offers nothing
// newer: its version reads as this build's. A package URL needs a version
// and a 64-character hash (lower-cased here); the version must also be
// usable as part of a file name.
Result<ReleaseInfo> parse_release_info(std::string_view body);

// True when the candidate is newer: both texts are cut into runs of ASCII
// digits ("1.2-rc3" is 1, 2, 3; runs beyond 64 bits are dropped) and
// compared position by position, a missing position counting as 0.
bool version_newer(std::string_view candidate, std::string_view current);

// A version text may name a file: 1 to 64 of A-Z a-z 0-9 . _ + -, not
// starting with a dot. Anything else (separators, "..") is refused.
Status check_version_name(std::string_view version);

}  // namespace ze
