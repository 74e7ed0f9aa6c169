#include "viewer/start.h"

#include <utility>

#include "core/runtime.h"
#include "viewer/viewer.h"

namespace ze {

SessionHandle start_viewer_session(SharedStateRef state, std::string target_id,
                                   std::optional<std::string> password) {
  return spawn_viewer_session(runtime().get_executor(), std::move(state), std::move(target_id),
                              std::move(password));
}

}  // namespace ze
