#include "viewer/commands.h"

#include <gtest/gtest.h>

#include <variant>

namespace ze {
namespace {

TEST(SessionCommands, SessionCommandsReachOnlyARunningSession) {
  auto state = make_shared_state({});
  // No session yet: dropped without a trace.
  send_session_command(*state, msg::Ping{});

  auto queue = std::make_shared<SessionCommandQueue>();
  state->session_commands.set(queue);
  send_session_command(*state, msg::SetMode{});
  send_session_command(*state, msg::KeyframeRequest{});
  EXPECT_EQ(queue->size(), 2u);
  auto first = queue->try_pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<msg::SetMode>(*first));

  // The session is ending: its queue is closed but still installed.
  queue->close();
  send_session_command(*state, msg::Ping{});
  EXPECT_EQ(queue->size(), 1u);

  // The session removed its sender.
  state->session_commands.take();
  send_session_command(*state, msg::Ping{});
  EXPECT_EQ(queue->size(), 1u);
}

}  // namespace
}  // namespace ze
