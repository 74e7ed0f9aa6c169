// Feedback: the body as it is laid out, the endpoint, and the sender against
// the stand-in relay as a real process, which keeps what it received.
#include "services/feedback.h"

#include <gtest/gtest.h>

#include <regex>

#include "services/account.h"
#include "support/env_guard.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

TEST(Feedback, EscapesQuotesBackslashesAndControlCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\tb\nc", "a\\tb\\nc"},
      {"a\r\nb", "a\\nb"},
      {"a\fb\x01"
       "c",
       "a b c"},
      {"Grüße ✓", "Grüße ✓"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

TEST(Feedback, TheBodyCutsByCharactersBeforeTrimming) {
  std::string umlauts;
  for (int i = 0; i < 4000; ++i) umlauts += "ä";
  const struct {
    std::string text;
    std::string sent;
  } cases[] = {
      {std::string(5000, 'x'), std::string(4000, 'x')},
      // Ten blanks count toward the 4000, so only 3990 letters stay.
      {std::string(10, ' ') + umlauts, umlauts.substr(0, 3990 * 2)},
      {"  Absturz beim Start \n", "Absturz beim Start"},
  };
  for (const auto& c : cases) {
    const std::string body = feedback_body({.bug = true, .text = c.text, .contact = ""}, "", "Büro");
    EXPECT_EQ(body, R"({"kind":"fehler","text":")" + c.sent +
                        R"(","contact":"","version":"0.29.4","id":"","device":"Büro","os":"andere"})");
  }
  const std::string idea =
      feedback_body({.bug = false, .text = "t", .contact = std::string(300, 'c')}, "123456789", "PC \"A\"");
  EXPECT_EQ(idea, R"({"kind":"idee","text":"t","contact":")" + std::string(200, 'c') +
                      R"(","version":"0.29.4","id":"123456789","device":"PC \"A\"","os":"andere"})");
}

TEST(Feedback, TheEndpointIsAtTheRootOfTheRelaysHost) {
  test::EnvGuard env{{"QX_FEEDBACK_URL"}};
  ::unsetenv("QX_FEEDBACK_URL");
  EXPECT_EQ(feedback_url("wss://relay.example.invalid:8443/qx/ws"),
            "https://relay.example.invalid:8443/qx-feedback");
  EXPECT_EQ(feedback_url("ws://127.0.0.1:8787/qx/ws"), "http://127.0.0.1:8787/qx-feedback");
  EXPECT_EQ(feedback_url("ws://127.0.0.1:8787"), "http://127.0.0.1:8787/qx-feedback");
  ::setenv("QX_FEEDBACK_URL", "http://127.0.0.1:9/eigen", 1);
  EXPECT_EQ(feedback_url("wss://relay.example.invalid/qx/ws"), "http://127.0.0.1:9/eigen");
}

struct FeedbackStandIn : ::testing::Test {
  test::TempDir store;
  std::unique_ptr<test::Child> relay;
  std::string base;  // http://127.0.0.1:PORT

  void SetUp() override {
    relay = std::make_unique<test::Child>(std::vector<std::string>{
        test::server_path("relay").string(), "--listen", "127.0.0.1:0", "--ids",
        (store.path() / "ids.txt").string(), "--accounts", store.str(), "--test-hooks"});
    auto line = relay->wait_for_line(
        [](const std::string& l) { return l.find("listening on") != std::string::npos; }, 10s);
    ASSERT_TRUE(line) << relay->output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*line, m, std::regex("127\\.0\\.0\\.1:[0-9]+")));
    base = "http://" + m.str();
  }
  void fault(const std::string& mode) {
    auto r = post_json(base + "/qx/test/fault", mode);
    ASSERT_TRUE(r && r->status == 200) << mode;
  }
  std::pair<FeedbackState, std::string> send(const std::string& body,
                                             const HttpLimits& limits = feedback_limits()) {
    send_feedback_thread(base + "/qx-feedback", body, limits);
    return {feedback_status().state.load(), feedback_status().text.get()};
  }
};

TEST_F(FeedbackStandIn, TheMessageArrivesByteForByte) {
  const std::string body = feedback_body(
      {.bug = true, .text = "Bild friert ein\n\"immer\" \\ nach 5 min", .contact = "a@b.example"},
      "123456789", "Büro-PC");
  EXPECT_EQ(send(body), std::pair(FeedbackState::Sent, std::string("Danke - ist angekommen.")));
  EXPECT_EQ(test::read_file(store.path() / "feedback-1.json"), body);
}

TEST_F(FeedbackStandIn, EachFailureEndsInTheFailedStateWithItsText) {
  const HttpLimits quick{.connect = 1000ms, .total = 1500ms, .max_body = 1024, .follow_redirects = false};
  const struct {
    std::string fault;
    std::string text;
  } cases[] = {
      {"reply 204", "Server sagt 204"},
      {"500", "Nicht erreichbar: http status: 500"},
      {"redirect", "Server sagt 302"},
  };
  for (const auto& c : cases) {
    fault(c.fault);
    EXPECT_EQ(send("{}", quick), std::pair(FeedbackState::Failed, c.text)) << c.fault;
  }
  fault("stall");
  auto [state, text] = send("{}", quick);
  EXPECT_EQ(state, FeedbackState::Failed);
  EXPECT_TRUE(text.starts_with("Nicht erreichbar: ")) << text;
  EXPECT_FALSE(std::filesystem::exists(store.path() / "feedback-1.json"));
}

}  // namespace
}  // namespace ze
