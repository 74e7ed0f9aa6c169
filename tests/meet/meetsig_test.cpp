// The signalling messages both ways: what the client writes, and how each
// server message changes the meeting state and which event it yields.

#include "meet/meetsig.h"

#include <gtest/gtest.h>

namespace ze {
namespace {

using json = nlohmann::json;

struct Reader {
  EventQueue events;
  SharedZustand state;

  // Applies one message given as JSON text; returns the end flag.
  bool feed(const std::string& text) {
    StrictJsonOptions options;
    options.allow_null = true;
    auto value = parse_strict_json(text, options);
    EXPECT_TRUE(value) << text;
    return parse_signaling_message(*value, events, state);
  }
  std::vector<MeetingEvent> drain() {
    std::vector<MeetingEvent> out;
    while (auto e = events.try_pop()) out.push_back(std::move(*e));
    return out;
  }
  std::string one_event(const std::string& text) {
    feed(text);
    auto got = drain();
    if (got.size() != 1) return "(" + std::to_string(got.size()) + " events)";
    return to_text(got[0]);
  }
  Zustand z() { return meeting_state_snapshot(state); }
};

TEST(SignalingWrite, MessagesCarryVersionOneAndSortedKeys) {
  struct Case {
    json value;
    std::string text;
  };
  const Case cases[] = {
      {join_message("r1", "Ann", "pw", "123", true),
       R"({"caps":{"codecs":[],"e2e":true,"simulcast":false},"name":"Ann","pass":"pw","qxid":"123","room":"r1","t":"join","v":1})"},
      {ping_message(), R"({"nonce":1,"t":"ping","v":1})"},
      {json{{"t", "x"}, {"v", 7}}, R"({"t":"x","v":1})"},
      {json::array({1, 2}), "[1,2]"},
      {command_message(cmd::Chat{"Grüße \"du\"\n"}),
       "{\"t\":\"chat\",\"text\":\"Grüße \\\"du\\\"\\n\",\"v\":1}"},
      {command_message(cmd::Lobby{"admit", std::nullopt}),
       R"({"action":"admit","peer":null,"t":"lobby","v":1})"},
      {command_message(cmd::HostAction{"kick", 5}), R"({"action":"kick","peer":5,"t":"host-action","v":1})"},
      {command_message(cmd::Mute{"audio", true}), R"({"kind":"audio","on":true,"t":"mute","v":1})"},
      {command_message(cmd::Remote{true, "123 456-789"}),
       R"({"on":true,"qxid":"123456789","t":"remote","v":1})"},
      {command_message(cmd::Remote{false, "123"}), R"({"on":false,"qxid":"","t":"remote","v":1})"},
      {command_message(cmd::Leave{}), R"({"t":"leave","v":1})"},
      {control_answer_message(4, false, "999"),
       R"({"grant":false,"peer":4,"qxid":"","t":"control-answer","v":1})"},
      {control_answer_message(4, true, "999"),
       R"({"grant":true,"peer":4,"qxid":"999","t":"control-answer","v":1})"},
      {control_revoke_message(std::nullopt), R"({"t":"control-revoke","v":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_signaling_message(c.value), c.text);
}

TEST(SignalingWrite, TextThatIsNotUtf8IsReplacedNotThrown) {
  std::string out = encode_signaling_message(command_message(cmd::Chat{std::string("a\xff") + "b"}));
  EXPECT_EQ(out,
            "{\"t\":\"chat\",\"text\":\"a\xEF\xBF\xBD"
            "b\",\"v\":1}");
}

TEST(SignalingRead, EventsOfSingleMessages) {
  struct Case {
    std::string message, event;
  };
  const Case cases[] = {
      {R"({"t":"chat","from":3,"text":"hi"})", R"(Chat { von: 3, text: "hi", privat: false })"},
      {R"({"t":"chat","from":"3","text":"hi","private":true})",
       R"(Chat { von: 0, text: "hi", privat: true })"},
      {R"({"t":"chat","from":3.0})", R"(Chat { von: 0, text: "", privat: false })"},
      {R"({"t":"speaker","peer":-1})", "Sprecher(None)"},
      {R"({"t":"speaker","peer":7})", "Sprecher(Some(7))"},
      {R"({"t":"cursor","peer":2,"x":1,"y":0})", "Zeiger { peer: 2, x: 1.0, y: 0.0 }"},
      {R"({"t":"region-on","peer":1,"x":0.5,"y":0,"w":0.5005,"h":1})",
       "Bereich { peer: 1, x: 0.5, y: 0.0, w: 0.5005, h: 1.0 }"},
      {R"({"t":"region-req","peer":1,"x":0,"y":0,"w":1,"h":1})",
       "Bereichswunsch { peer: 1, x: 0.0, y: 0.0, w: 1.0, h: 1.0 }"},
      {R"({"t":"control-answered","by":2,"grant":true,"qxid":"1"})",
       R"(SteuerungBeantwortet { von: 2, gewaehrt: true, qxid: "1" })"},
      {R"({"t":"track","mid":"0","peer":2,"kind":"video","screen":true})",
       R"(Spur { mid: "0", peer: 2, art: "video", bildschirm: true })"},
      {R"({"t":"answer","sdp":"v=0"})", R"(Sdp { art: "answer", sdp: "v=0" })"},
      {R"({"t":"force-mute","kind":"video"})", R"(ZwangStumm { art: "video" })"},
      {R"({"t":"waiting","titel":"T","msg":"warte"})", R"(Wartet { titel: "T", text: "warte" })"},
      // Ignored: no event at all.
      {R"({"t":"cursor","peer":2,"x":1})", "(0 events)"},
      {R"({"t":"cursor","peer":2,"x":1.5,"y":0})", "(0 events)"},
      {R"({"t":"region-on","peer":1,"x":0.5,"y":0,"w":0.6,"h":1})", "(0 events)"},
      {R"({"t":"region-on","peer":1,"x":0,"y":0,"w":0,"h":1})", "(0 events)"},
      {R"({"t":"hello","x":1})", "(0 events)"},
      {R"({"t":"pin"})", "(0 events)"},
      {R"({"t":"abcdefghijklmnopqr"})", "(0 events)"},
      {R"({"t":5})", "(0 events)"},
      {R"([1,2])", "(0 events)"},
      {R"({"t":"Chat","text":"x"})", "(0 events)"},
  };
  for (const auto& c : cases) {
    Reader r;
    EXPECT_EQ(r.one_event(c.message), c.event) << c.message;
  }
}

TEST(SignalingRead, ParticipantsFollowJoinLeaveHandMuteAndRemote) {
  Reader r;
  r.state.zustand.raum = "start";
  EXPECT_FALSE(r.feed(R"({"t":"welcome","you":2,"room":"R","titel":"T","host":1,"server_version":"9",
                          "peers":[{"id":1,"name":"Host","audio_muted":true,"qxid":"555"}, 7]})"));
  Zustand z = r.z();
  EXPECT_EQ(z.ich, 2u);
  EXPECT_EQ(z.raum, "R");
  EXPECT_EQ(z.gastgeber, 1u);
  ASSERT_EQ(z.leute.size(), 2u);
  EXPECT_EQ(z.leute[0], (Teilnehmer{1, "Host", true, false, false, "555"}));
  EXPECT_EQ(z.leute[1], Teilnehmer{});

  r.feed(R"({"t":"peer-join","peer":{"id":3,"name":"C"}})");
  r.feed(R"({"t":"peer-join","peer":{"id":1,"name":"Host2"}})");  // replaces, moves to the end
  r.feed(R"({"t":"peer-join","peer":{"name":"anon"}})");          // id 0 replaces the other id 0
  r.feed(R"({"t":"hand","peer":3,"on":true})");
  r.feed(R"({"t":"hand","peer":99,"on":true})");
  r.feed(R"({"t":"mute","peer":3,"kind":"Audio","on":true})");
  r.feed(R"({"t":"remote","peer":3,"qxid":"123"})");
  z = r.z();
  ASSERT_EQ(z.leute.size(), 3u);
  EXPECT_EQ(z.leute[0], (Teilnehmer{3, "C", false, true, true, "123"}));
  EXPECT_EQ(z.leute[1].name, "Host2");
  EXPECT_EQ(z.leute[2].name, "anon");
  auto events = r.drain();
  EXPECT_EQ(events.size(), 8u);  // welcome, 3 joins, 2 hands (one for an unknown peer), mute, remote
  EXPECT_EQ(to_text(events[4]), "Hand { peer: 3, an: true }");

  r.feed(R"({"t":"peer-leave","id":3})");
  r.feed(R"({"t":"welcome","you":2,"peers":{}})");
  EXPECT_TRUE(r.z().leute.empty());
}

TEST(SignalingRead, WaitingRoomHostAndErrors) {
  Reader r;
  r.feed(R"({"t":"waiting","titel":"T"})");
  EXPECT_TRUE(r.z().im_warteraum);
  r.feed(R"({"t":"welcome","you":1})");
  EXPECT_FALSE(r.z().im_warteraum);
  r.feed(R"({"t":"lobby-add","peer":5,"name":"a"})");
  r.feed(R"({"t":"lobby-add","peer":6,"name":"b"})");
  r.feed(R"({"t":"lobby-add","peer":5,"name":"a2"})");
  r.feed(R"({"t":"lobby-del","peer":6})");
  r.feed(R"({"t":"lobby-state","on":true})");
  r.feed(R"({"t":"host","peer":5})");
  r.feed(R"({"t":"error","code":"E1","msg":"kaputt"})");
  Zustand z = r.z();
  EXPECT_EQ(z.wartende, (std::vector<Wartender>{{5, "a2"}}));
  EXPECT_TRUE(z.warteraum_an);
  EXPECT_EQ(z.gastgeber, 5u);
  EXPECT_EQ(z.letzter_fehler, "E1: kaputt");
  EXPECT_EQ(to_text(z),
            R"(Zustand { ich: 1, raum: "", titel: "", gastgeber: 5, leute: [], wartende: [(5, "a2")], )"
            R"(warteraum_an: true, im_warteraum: false, verbunden: false, letzter_fehler: "E1: kaputt" })");
}

TEST(SignalingRead, EndingMessagesReturnTrue) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"t":"denied","msg":"nein"})", R"(Abgewiesen("nein"))"},
      {R"({"t":"kicked","msg":"raus"})", R"(Rausgeworfen("raus"))"},
      {R"({"t":"ended"})", R"(Beendet(""))"},
  };
  for (const auto& [message, event] : cases) {
    Reader r;
    EXPECT_TRUE(r.feed(message));
    auto events = r.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(to_text(events[0]), event);
  }
  Reader r;
  EXPECT_FALSE(r.feed(R"({"t":"error","code":"x"})"));
}

TEST(SignalingRead, ServerCannotGrowListsPastTheirBounds) {
  Reader r;
  for (std::uint64_t i = 1; i <= kMaxLeute + 5; ++i)
    r.feed(R"({"t":"peer-join","peer":{"id":)" + std::to_string(i) + "}}");
  for (std::uint64_t i = 1; i <= kMaxWartende + 5; ++i)
    r.feed(R"({"t":"lobby-add","peer":)" + std::to_string(i) + "}");
  Zustand z = r.z();
  EXPECT_EQ(z.leute.size(), kMaxLeute);
  EXPECT_EQ(z.wartende.size(), kMaxWartende);
  EXPECT_EQ(r.drain().size(), kMaxLeute + kMaxWartende);
  // A known peer still replaces itself in a full list.
  r.feed(R"({"t":"peer-join","peer":{"id":1,"name":"again"}})");
  EXPECT_EQ(r.z().leute.back().name, "again");

  json peers = json::array();
  for (std::size_t i = 0; i < kMaxLeute + 10; ++i) peers.push_back({{"id", i}});
  r.feed(json{{"t", "welcome"}, {"peers", peers}}.dump());
  EXPECT_EQ(r.z().leute.size(), kMaxLeute);
}

}  // namespace
}  // namespace ze

namespace ze {
namespace {

TEST(SignalingText, FloatsAndTextsPrintOnOneReadableLine) {
  const std::pair<float, const char*> floats[] = {{0.5f, "0.5"},
                                                  {1.0f, "1.0"},
                                                  {0.0f, "0.0"},
                                                  {-2.0f, "-2.0"},
                                                  {0.1f, "0.1"},
                                                  {1e-5f, "1e-5"},
                                                  {0.0001f, "0.0001"},
                                                  {1e16f, "1e16"},
                                                  {1.5e16f, "1.5e16"},
                                                  {123456.7f, "123456.7"},
                                                  {1e15f, "1000000000000000.0"},
                                                  {0.00012345f, "0.00012345"},
                                                  {-3.25e-7f, "-3.25e-7"}};
  for (const auto& [f, text] : floats) EXPECT_EQ(float_text(f), text) << text;

  struct Case {
    MeetingEvent event;
    const char* text;
  } cases[] = {
      {ev::Zeiger{4, 0.5f, 1.0f}, "Zeiger { peer: 4, x: 0.5, y: 1.0 }"},
      {ev::Zeiger{4, 0.00001f, 0.0f}, "Zeiger { peer: 4, x: 1e-5, y: 0.0 }"},
      {ev::Sprecher{std::nullopt}, "Sprecher(None)"},
      {ev::Sprecher{9}, "Sprecher(Some(9))"},
      {ev::Chat{2, "a\"b\\c\td\re\nf", false}, R"(Chat { von: 2, text: "a\"b\\c\td\re\nf", privat: false })"},
      {ev::Getrennt{std::string("x\0y\x1b\x7f", 5) + "\xc2\x85z"}, R"(Getrennt("x\0y\u{1b}\u{7f}\u{85}z"))"},
      {ev::Chat{2, "Grüße", true}, R"(Chat { von: 2, text: "Grüße", privat: true })"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.event), c.text);
}

}  // namespace
}  // namespace ze
