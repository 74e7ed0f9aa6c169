#include "core/shared.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace ze {
namespace {

TEST(SharedState, FreshRecordHoldsTheStartValues) {
  auto state = make_shared_state({.relay_url = "wss://relay.test/qx/ws",
                                  .password = "abcd2345",
                                  .device_name = "Werkbank",
                                  .download_folder = "/tmp/dl",
                                  .auto_update = false,
                                  .clipboard_sync = true});
  EXPECT_EQ(state->relay_url, "wss://relay.test/qx/ws");
  EXPECT_EQ(state->password.get(), "abcd2345");
  EXPECT_EQ(state->device_name.get(), "Werkbank");
  EXPECT_EQ(state->download_folder.get(), "/tmp/dl");
  EXPECT_EQ(state->host_status.get(), "Starte...");
  EXPECT_EQ(state->session_text.get(), "Keine aktive Sitzung");
  EXPECT_EQ(state->remote_size.get(), (Resolution{1920, 1080}));
  EXPECT_EQ(state->remote_cursor.get(), RemoteCursor{});
  EXPECT_FALSE(state->auto_update.load());
  EXPECT_TRUE(state->clipboard_sync.load());
  EXPECT_TRUE(state->device_id.get().empty());
  EXPECT_FALSE(state->pending_request.get().has_value());
  EXPECT_FALSE(state->latest_frame.get().has_value());
  EXPECT_EQ(state->session_commands.get(), nullptr);
  EXPECT_EQ(state->relay_state.load(), 0);
  ASSERT_NE(state->audio, nullptr);
  EXPECT_FALSE(state->audio->mic_on.load());
  EXPECT_FALSE(state->audio->sound_on.load());
  EXPECT_EQ(state->audio->packets_sent.load(), 0u);
}

TEST(SharedState, SettersReplaceTheirOwnCell) {
  auto state = make_shared_state({});
  std::string owned = "Verbunden";
  set_host_status(*state, owned);
  set_host_status_text(*state, std::string_view("Relay: verbunden").substr(0, 5));
  set_viewer_status(*state, "Verbinde mit 123 ...");
  set_viewer_status_text(*state, "Sitzung beendet");
  set_update_status(*state, "schon aktuell");
  EXPECT_EQ(state->host_status.get(), "Relay");
  EXPECT_EQ(state->viewer_status.get(), "Sitzung beendet");
  EXPECT_EQ(state->update_status.get(), "schon aktuell");
  EXPECT_EQ(state->session_text.get(), "Keine aktive Sitzung");
}

TEST(SharedState, ConcurrentWritersNeverMixTexts) {
  auto state = make_shared_state({});
  const std::string a(4096, 'a');
  const std::string b(8192, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto s = state->host_status.get();
      if (s != a && s != b && s != "Starte...") ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        if (w == 0)
          set_host_status(*state, a);
        else
          set_host_status_text(*state, b);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  auto last = state->host_status.get();
  EXPECT_TRUE(last == a || last == b);
}

TEST(SharedState, GlobalSlotIsFilledOnce) {
  EXPECT_EQ(shared_state_global(), nullptr);
  SharedStateInit init;
  init.relay_url = "first";
  auto first = make_shared_state(init);
  init.relay_url = "second";
  auto second = make_shared_state(init);
  set_shared_state_global(first);
  set_shared_state_global(second);
  ASSERT_NE(shared_state_global(), nullptr);
  EXPECT_EQ(shared_state_global()->relay_url, "first");
  // The slot holds its own reference.
  std::weak_ptr<SharedState> weak = first;
  first.reset();
  EXPECT_FALSE(weak.expired());
}

TEST(ConnectionRequest, AnAnswerMeetsOnlyTheRequestItWasGivenFor) {
  auto state = make_shared_state({});
  const std::uint64_t first = post_connection_request(*state, "Laptop A", "1234", SteadyTime{});
  ASSERT_TRUE(state->pending_request.get().has_value());
  EXPECT_EQ(state->pending_request.get()->serial, first);
  // A second viewer asks before the click on the first dialog lands.
  const std::uint64_t second = post_connection_request(*state, "Laptop B", "9876", SteadyTime{});
  EXPECT_NE(first, second);
  EXPECT_FALSE(answer_connection_request(*state, first, 1));
  EXPECT_EQ(state->request_answer.load(), 0);
  EXPECT_TRUE(answer_connection_request(*state, second, 2));
  EXPECT_EQ(state->request_answer.load(), 2);
  // A new request starts without an answer; a cleared one takes none.
  const std::uint64_t third = post_connection_request(*state, "Laptop C", "0001", SteadyTime{});
  EXPECT_EQ(state->request_answer.load(), 0);
  clear_connection_request(*state);
  EXPECT_FALSE(answer_connection_request(*state, third, 1));
  EXPECT_EQ(state->request_answer.load(), 0);
  EXPECT_FALSE(state->pending_request.get().has_value());
}

TEST(ConnectionRequest, WaitLimitComesFromTheSetting) {
  const struct {
    const char* value;
    long seconds;
  } cases[] = {{nullptr, 60}, {"5", 5}, {"+7", 7}, {"0", 60}, {"abc", 60}, {"-3", 60}, {"", 60}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("QX_ANFRAGE_SEK", c.value, 1);
    } else {
      unsetenv("QX_ANFRAGE_SEK");
    }
    EXPECT_EQ(request_wait_limit().count(), c.seconds) << (c.value ? c.value : "unset");
  }
  unsetenv("QX_ANFRAGE_SEK");
}

}  // namespace
}  // namespace ze
