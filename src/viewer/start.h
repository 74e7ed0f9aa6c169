#pragma once
// Starting a viewer session on the process-wide runtime, for code that
// keeps clear of the network library: the window.

#include <optional>
#include <string>

#include "core/shared.h"
#include "viewer/control.h"

namespace ze {

// A session with the default options on the runtime's executor; see
// spawn_viewer_session.
SessionHandle start_viewer_session(SharedStateRef state, std::string target_id,
                                   std::optional<std::string> password);

}  // namespace ze
