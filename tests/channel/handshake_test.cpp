// Both sides of the handshake driven frame by frame, without a network.

#include "channel/handshake.h"

#include <gtest/gtest.h>

#include "channel/codec.h"

namespace ze {
namespace {

Bytes of(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

struct Pair {
  ViewerHandshake viewer;
  HelloAnswered host;
  Bytes answer;  // frame 3 or 6 from the viewer
};

// Runs hello, hello answer and the viewer's answer.
Pair run_to_answer(std::optional<std::string> password, std::string name = "Laptop") {
  auto v = new_viewer_handshake(std::move(password), std::move(name));
  EXPECT_TRUE(v);
  Pair p{*v, {}, {}};
  Bytes hello = viewer_hello(p.viewer);
  EXPECT_EQ(hello.size(), 33u);
  auto reply = host_answer_hello(hello);
  EXPECT_TRUE(reply);
  EXPECT_EQ(reply->frame.size(), 49u);
  p.host = reply->state;
  auto step = viewer_on_frame(p.viewer, reply->frame);
  EXPECT_TRUE(step);
  EXPECT_EQ(step->kind, ViewerStep::send);
  p.answer = step->frame;
  return p;
}

TEST(Handshake, ProofOpensASealedChannelBothWays) {
  auto p = run_to_answer("geheim12");
  ASSERT_EQ(p.answer.size(), 33u);
  ASSERT_EQ(p.answer[0], frame::proof);
  auto key = host_check_proof(p.host, p.answer, proof_candidates("falsch", {"auch falsch", "geheim12"}));
  ASSERT_TRUE(key);

  auto step = viewer_on_frame(p.viewer, Bytes{frame::accept});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->kind, ViewerStep::connected);
  RecordCipher host_cipher(*key, Role::Host);
  EXPECT_EQ(confirmation_code(*key), p.viewer.code);

  Bytes record;
  {
    std::lock_guard lock(host_cipher.mutex);
    record = *seal_record(host_cipher, encode_session_message(msg::Ping{42}));
  }
  step = viewer_on_frame(p.viewer, record);
  ASSERT_TRUE(step && step->opened);
  auto m = decode_session_message(step->plaintext);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<msg::Ping>(*m).value, 42u);

  Bytes back;
  {
    std::lock_guard lock(p.viewer.cipher->mutex);
    back = *seal_record(*p.viewer.cipher, of("hallo"));
  }
  std::lock_guard lock(host_cipher.mutex);
  EXPECT_EQ(open_record(host_cipher, back), of("hallo"));
}

TEST(Handshake, ProofRefusals) {
  auto p = run_to_answer("geheim12");
  // Wrong password, and the right proof inside a frame one byte too long.
  EXPECT_FALSE(host_check_proof(p.host, p.answer, proof_candidates("anders", {})));
  Bytes longer = p.answer;
  longer.push_back(0);
  EXPECT_FALSE(host_check_proof(p.host, longer, proof_candidates("geheim12", {})));
  EXPECT_TRUE(host_check_proof(p.host, p.answer, proof_candidates("geheim12", {})));

  // The viewer reads a refuse frame by its mode.
  auto step = viewer_on_frame(p.viewer, Bytes{frame::refuse, 9});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), "Passwort falsch");
  auto q = run_to_answer(std::nullopt);
  step = viewer_on_frame(q.viewer, Bytes{frame::refuse});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), "Anfrage abgelehnt oder nicht beantwortet");
}

TEST(Handshake, EmptyPasswordNeverProves) {
  // Anyone can compute the proof of an empty password.
  auto p = run_to_answer(std::string());
  EXPECT_FALSE(host_check_proof(p.host, p.answer, proof_candidates("", {""})));
  EXPECT_TRUE(proof_candidates("", {"", ""}).empty());
}

TEST(Handshake, OnlyElevenCandidatePlacesCount) {
  std::vector<std::string> stored;
  for (int i = 1; i <= 11; ++i) stored.push_back("gespeichert" + std::to_string(i));
  auto c = proof_candidates("zugang", stored);
  ASSERT_EQ(c.size(), 11u);
  EXPECT_EQ(c.front(), "zugang");
  EXPECT_EQ(c.back(), "gespeichert10");
  // Empty entries use up their place: the access password being empty does
  // not let an eleventh stored one in.
  c = proof_candidates("", stored);
  EXPECT_EQ(c.size(), 10u);
  EXPECT_EQ(c.back(), "gespeichert10");

  auto p = run_to_answer("gespeichert11");
  EXPECT_FALSE(host_check_proof(p.host, p.answer, proof_candidates("zugang", stored)));
  auto q = run_to_answer("gespeichert10");
  EXPECT_TRUE(host_check_proof(q.host, q.answer, proof_candidates("zugang", stored)));
}

TEST(Handshake, RequestGivesTheSameCodeOnBothSides) {
  auto p = run_to_answer(std::nullopt, "  Anna's Laptop  ");
  ASSERT_EQ(p.answer[0], frame::request);
  auto req = host_take_request(p.host, p.answer);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->name, "Anna's Laptop");
  EXPECT_EQ(req->code.size(), 4u);
  EXPECT_EQ(req->code, p.viewer.code);
  auto step = viewer_on_frame(p.viewer, Bytes{frame::accept});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->kind, ViewerStep::connected);

  // The viewer keeps the agreed key for the direct path until the session
  // ends, then wipes it together with its own secret.
  ASSERT_TRUE(p.viewer.session_key);
  EXPECT_EQ(*p.viewer.session_key, req->session_key);
  p.viewer.wipe();
  EXPECT_FALSE(p.viewer.session_key);
  EXPECT_EQ(p.viewer.own.secret, Key32{});
}

TEST(Handshake, HelloLengths) {
  EXPECT_EQ(host_answer_hello(Bytes(32, 1)).error(), "hello zu kurz");
  Bytes longer(40, 7);
  longer[0] = frame::hello;
  auto reply = host_answer_hello(longer);
  ASSERT_TRUE(reply);
  Key32 expected;
  expected.fill(7);
  EXPECT_EQ(reply->state.viewer_public, expected);
}

TEST(Handshake, ViewerOrderFaults) {
  auto v = new_viewer_handshake("pw", "x");
  ASSERT_TRUE(v);
  // Accept before any key frame.
  auto step = viewer_on_frame(*v, Bytes{frame::accept});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), "Handshake nicht abgeschlossen");
  // A short key frame.
  step = viewer_on_frame(*v, Bytes(48, frame::hello_answer));
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), "ungueltige Antwort vom Host");

  // A second key frame after the viewer answered ends the session instead
  // of silently switching keys.
  auto p = run_to_answer("pw");
  auto again = host_answer_hello(viewer_hello(p.viewer));
  ASSERT_TRUE(again);
  step = viewer_on_frame(p.viewer, again->frame);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), "unerwartete zweite Antwort vom Host");

  // Ignored: empty frames, unknown first bytes, records without a cipher.
  auto w = new_viewer_handshake(std::nullopt, "x");
  for (const Bytes& f : {Bytes{}, Bytes{0x07, 1}, Bytes{0x01}, Bytes(40, frame::record)}) {
    auto s = viewer_on_frame(*w, f);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind, ViewerStep::ignore);
  }
}

TEST(Handshake, ViewerNameCleaning) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "Unbekanntes Geraet"},
      {"\x01\x02 \t\x1f  ", "Unbekanntes Geraet"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {"Bü\xc2\x85ro\x7f", "Büro"},
      {"ab\xff", "ab\xef\xbf\xbd"},
      {"  Mitte  ", "Mitte"},
      // 47 letters, then a space that is cut away by trimming after the cut.
      {std::string(47, 'b') + " xyz", std::string(47, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_viewer_name(of(c.in)), c.out) << c.in;
}

}  // namespace
}  // namespace ze
