// The meeting self tests as the program runs them, several at once in one
// meeting of the stand-in meeting server on loopback: what one sends the
// others receive and measure (the tone's pitch, the test picture's and the
// screen's brightness), control offers are seen by the others, and a server
// that goes away half-way, or was never there, ends every run with its
// FEHLER line and exit code 1.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "media/meetvideo.h"
#include "support/support.h"

namespace ze {
namespace test {
bool fill_root(const std::string& display, int x, int y, int w, int h, std::uint32_t rgb);
}
namespace {

using namespace std::chrono_literals;

struct MeetServer {
  test::Child child{{test::server_path("meet").string(), "--listen", "127.0.0.1:0"}};
  std::string base;
  MeetServer() {
    auto url = test::wait_for_listening_url(child, 30s);
    EXPECT_TRUE(url) << child.output();
    if (url) base = *url;
  }
};

// One run of the program in a meeting, with its own configuration folder.
class Participant {
 public:
  Participant(const std::string& server, std::vector<std::string> args,
              std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), (test::build_dir() / "z-elmora-headless").string());
    env.emplace("QX_CONFIG", cfg_.str());
    env.emplace("HOME", cfg_.str());
    env.emplace("QX_MEET", server);
    env.emplace("QX_MEET_PROBE", "127.0.0.1:9");
    child_ = std::make_unique<test::Child>(args, env);
  }
  test::Child& child() { return *child_; }
  // Waits for the end; the exit code and everything printed.
  std::pair<int, std::string> finish() {
    auto code = child_->wait_exit(180s);
    EXPECT_TRUE(code) << "still running:\n" << child_->output();
    return {code.value_or(-1), child_->output()};
  }

 private:
  test::TempConfig cfg_;
  std::unique_ptr<test::Child> child_;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The number after "key=" in the output's line that starts with prefix.
std::optional<double> figure(const std::string& out, const std::string& prefix, const std::string& key) {
  std::regex line("(^|\n)" + prefix + "[^\n]*");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return std::nullopt;
  const std::string l = m.str();
  std::smatch v;
  if (!std::regex_search(l, v, std::regex(" " + key + "=([0-9.]+)"))) return std::nullopt;
  return std::stod(v[1]);
}

void expect_lines(const std::string& out, const std::vector<std::string>& parts, const std::string& who) {
  for (const auto& p : parts) EXPECT_TRUE(has(out, p)) << who << " lacks \"" << p << "\":\n" << out;
}

// Mean brightness of the test picture over its first frames, as a receiver
// measures it (mean of R, G and B, 0..1).
double test_picture_brightness() {
  TestPattern pattern{640, 360, 0};
  double sum = 0;
  for (int i = 0; i < 30; ++i) {
    auto rgb = test_pattern_frame(pattern);
    std::uint64_t s = 0;
    for (auto b : rgb) s += b;
    sum += double(s) / double(rgb.size()) / 255.0;
  }
  return sum / 30;
}

TEST(MeetModes, ToneAndTestPictureReachTheOthers) {
  MeetServer server;
  ASSERT_FALSE(server.base.empty());
  const std::vector<std::string> room = {"raum1", "geheim"};
  auto args = [&](const char* sw, const char* name) {
    return std::vector<std::string>{sw, room[0], room[1], name, "15"};
  };
  Participant ton1(server.base, args("--meetton", "Ton1"));
  ASSERT_TRUE(ton1.child().wait_for_output("EREIGNIS Ton verbunden", 60s)) << ton1.child().output();
  Participant ton2(server.base, args("--meetton", "Ton2"), {{"QX_MEET_BURST", "+5"}});
  Participant bild(server.base, args("--meetbild", "Bild"));
  Participant auge(server.base, args("--meetempfang", "Auge"));

  auto [c1, o1] = ton1.finish();
  auto [c2, o2] = ton2.finish();
  auto [cb, ob] = bild.finish();
  auto [ca, oa] = auge.finish();
  for (auto& [code, out, who] :
       {std::tuple{c1, o1, "ton1"}, {c2, o2, "ton2"}, {cb, ob, "bild"}, {ca, oa, "auge"}})
    EXPECT_EQ(code, 0) << who << ":\n" << out;

  expect_lines(
      o2,
      {"ANGEBOT ", "EREIGNIS Angebot verschickt\n", "EREIGNIS Antwort eingespielt (",
       "EREIGNIS Ton verbunden\n", "EREIGNIS Spur ", "EREIGNIS Server-Angebot bekommen\n",
       "EREIGNIS eigene Antwort verschickt\n", "SCHWALL 5 Rahmen auf einmal eingespeist (100 ms Ton)\n",
       "ZAHLEN verbunden=true ", "STAU hoechstens ", "TONTEST FERTIG\n"},
      "ton2");
  // Each tone test hears the other's tone and the test picture's units.
  for (const auto* out : {&o1, &o2}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*out, m, std::regex("TONHOEHE ([0-9.]+) Hz"))) << *out;
    EXPECT_NEAR(std::stod(m[1]), 440.0, 5.0) << *out;
    EXPECT_GT(figure(*out, "ZAHLEN", "empfangen").value_or(0), 100) << *out;
    EXPECT_GT(figure(*out, "ZAHLEN", "pegel_max").value_or(0), 0.1) << *out;
    EXPECT_TRUE(std::regex_search(
        *out, std::regex("EREIGNIS Bild von [0-9]+ \\([0-9]+ Bytes, [^,)]+, Schluesselbild\\)")))
        << *out;
  }
  expect_lines(ob,
               {"EREIGNIS Ton verbunden\n", "EREIGNIS Antwort eingespielt\n", "ZAHLEN verbunden=true ",
                "BILDTEST FERTIG\n"},
               "bild");
  EXPECT_GT(figure(ob, "ZAHLEN", "bilder_kodiert").value_or(0), 60) << ob;
  EXPECT_GT(figure(ob, "ZAHLEN", "bild_gesendet").value_or(0), 60) << ob;

  expect_lines(oa,
               {"SPUR mid=", " art=video bildschirm=false\n", "EREIGNIS Antwort eingespielt\n",
                "EMPFANGSTEST FERTIG\n"},
               "auge");
  std::smatch pic;
  ASSERT_TRUE(std::regex_search(oa, pic,
                                std::regex("kamera_bilder=([0-9]+) \\[peer[0-9]+=640x360 hell=([0-9.]+)\\]")))
      << oa;
  EXPECT_GT(std::stoi(pic[1]), 10) << oa;
  EXPECT_NEAR(std::stod(pic[2]), test_picture_brightness(), 0.05) << oa;
  EXPECT_TRUE(has(oa, "fehler=\n")) << oa;
}

TEST(MeetModes, CameraScreenAndMicrophoneReachTheOthers) {
  MeetServer server;
  ASSERT_FALSE(server.base.empty());
  test::Xvfb screen("800x600x24");
  ASSERT_TRUE(test::fill_root(screen.display(), 0, 0, 800, 600, 0xFFFFFF));  // a white screen
  auto args = [&](const char* sw, const char* name, const char* extra) {
    return std::vector<std::string>{sw, "raum2", "", name, "15", extra};
  };
  Participant auge(server.base, args("--meetempfang", "Auge", ""));
  ASSERT_TRUE(auge.child().wait_for_output("EREIGNIS Antwort eingespielt", 60s)) << auge.child().output();
  Participant kamera(server.base, args("--meetkamera", "Kamera", "Testbild"), {{"QX_TESTKAMERA", "1"}});
  Participant schirm(server.base, args("--meetschirm", "Schirm", "0"), {{"DISPLAY", screen.display()}});
  Participant mik(server.base, args("--meetmik", "Mik", ""), {{"QX_AUDIO_TONE", "1"}});

  auto [ck, ok] = kamera.finish();
  auto [cs, os] = schirm.finish();
  auto [cm, om] = mik.finish();
  auto [ca, oa] = auge.finish();
  for (auto& [code, out, who] :
       {std::tuple{ck, ok, "kamera"}, {cs, os, "schirm"}, {cm, om, "mik"}, {ca, oa, "auge"}})
    EXPECT_EQ(code, 0) << who << ":\n" << out;

  expect_lines(
      ok,
      {"KAMERA 0 name=Testbild\n", "KAMERA OFFEN name=Testbild 640x360\n", "EREIGNIS Ton verbunden\n",
       "EREIGNIS Antwort eingespielt\n", "ZAHLEN kamera=Testbild ", " fehler=\n", "KAMERATEST FERTIG\n"},
      "kamera");
  EXPECT_GT(figure(ok, "ZAHLEN", "verwendet").value_or(0), 60) << ok;
  EXPECT_GT(figure(ok, "ZAHLEN", "bewegung").value_or(0), 0.5) << ok << "the pattern moves";

  expect_lines(os,
               {"SCHIRM 0 name=", " 800x600 primaer=true\n", "SCHIRM OFFEN ", "EREIGNIS RTC verbunden\n",
                "EREIGNIS Antwort eingespielt, Bildschirm angemeldet\n",
                "ZAHLEN schirm=", " groesse=800x600 ", "SCHIRMTEST FERTIG\n"},
               "schirm");
  EXPECT_NEAR(figure(os, "ZAHLEN", "helligkeit").value_or(0), 235, 3) << os << "white is luma 235";
  EXPECT_GT(figure(os, "ZAHLEN", "schirm_gesendet").value_or(0), 10) << os;

  expect_lines(om,
               {"MIKROFONE [\"Testton 440 Hz\"]\n", "LAUTSPRECHER [\"Tonmesser\"]\n",
                "EINGANG Testton 440 Hz / AUSGANG Tonmesser\n", "EREIGNIS Ton verbunden\n",
                "ZAHLEN verbunden=true ", "MIKROTEST FERTIG\n"},
               "mik");
  EXPECT_GT(figure(om, "ZAHLEN", "mikro_rahmen").value_or(0), 300) << om;
  EXPECT_NEAR(figure(om, "ZAHLEN", "mikro_pegel").value_or(0), 12000.0 / 32768, 0.05) << om;

  // The receiver decodes the camera's test picture and the white screen.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      oa, m, std::regex("kamera_bilder=[1-9][0-9]* \\[peer[0-9]+=640x360 hell=([0-9.]+)\\]")))
      << oa;
  EXPECT_NEAR(std::stod(m[1]), test_picture_brightness(), 0.06) << oa;
  ASSERT_TRUE(std::regex_search(
      oa, m, std::regex("schirm_bilder=[1-9][0-9]* \\[peer[0-9]+=800x600 hell=([0-9.]+)\\]")))
      << oa;
  EXPECT_GT(std::stod(m[1]), 0.95) << oa;
}

TEST(MeetModes, SignallingTestAndControlOffer) {
  MeetServer server;
  ASSERT_FALSE(server.base.empty());
  // The signalling test outlasts the control test, whose offer, withdrawal
  // and leave it has to see, by far.
  Participant test_run(server.base, {"--meettest", "raum3", "pw", "Prüfer", "30"});
  ASSERT_TRUE(test_run.child().wait_for_output("EREIGNIS Willkommen", 60s)) << test_run.child().output();
  Participant steuer(server.base, {"--meetsteuer", "raum3", "pw", "Steuer", "10"});

  auto [ct, ot] = test_run.finish();
  auto [cs, os] = steuer.finish();
  EXPECT_EQ(ct, 0) << ot;
  EXPECT_EQ(cs, 0) << os;
  expect_lines(os,
               {"STEUERTEST FREIGEGEBEN 497628420\n", "STEUERTEST ZURUECKGENOMMEN\n",
                "STEUERTEST ZUSTAND ich=2 leute=1 angebote=0\n", "STEUERTEST FERTIG\n"},
               "steuer");
  expect_lines(ot,
               {"EREIGNIS Willkommen { ich: ", "EREIGNIS Dazu(Teilnehmer { id: ", "name: \"Steuer\"",
                "EREIGNIS Fernsteuerung { peer: ", "qxid: \"497628420\" }", "qxid: \"\" }", "EREIGNIS Weg(",
                "ZUSTAND Zustand { ich: 1, ", "verbunden: true", "MEETTEST FERTIG\n"},
               "meettest");
}

TEST(MeetModes, ServerGoneOrNeverThereFails) {
  // Nobody listens on this port.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::free_tcp_port());
  Participant lonely(nowhere, {"--meettest", "r", "p", "Allein", "3"});
  auto [cl, ol] = lonely.finish();
  EXPECT_EQ(cl, 1) << ol;
  EXPECT_TRUE(has(ol, "MEETTEST FEHLER Signalisierung: Verbindung weg: ")) << ol;
  EXPECT_FALSE(has(ol, "FERTIG")) << ol;

  auto server = std::make_unique<MeetServer>();
  ASSERT_FALSE(server->base.empty());
  Participant ton(server->base, {"--meetton", "raum4", "", "Ton", "30"});
  Participant steuer(server->base, {"--meetsteuer", "raum4", "", "Steuer", "30"});
  ASSERT_TRUE(ton.child().wait_for_output("EREIGNIS Ton verbunden", 60s)) << ton.child().output();
  ASSERT_TRUE(steuer.child().wait_for_output("STEUERTEST FREIGEGEBEN", 60s)) << steuer.child().output();
  server->child.signal(SIGKILL);
  auto [ct, ot] = ton.finish();
  auto [cs, os] = steuer.finish();
  EXPECT_EQ(ct, 1) << ot;
  EXPECT_EQ(cs, 1) << os;
  EXPECT_TRUE(has(ot, "EREIGNIS Getrennt(")) << ot;
  EXPECT_TRUE(has(ot, "ZAHLEN verbunden=")) << ot;
  EXPECT_TRUE(has(ot, "TONTEST FEHLER Signalisierung: Verbindung ")) << ot;
  EXPECT_TRUE(has(os, "STEUERTEST ZUSTAND ")) << os;
  EXPECT_TRUE(has(os, "STEUERTEST FEHLER Signalisierung: Verbindung ")) << os;
}

// --meetalles: the meeting session itself, with the generated camera,
// microphone and loudspeaker, two participants of ours on a white screen.
std::map<std::string, std::string> alles_env(const test::Xvfb& screen) {
  return {{"QX_TESTKAMERA", "1"}, {"QX_AUDIO_TONE", "1"}, {"DISPLAY", screen.display()}};
}

TEST(MeetAlles, TwoParticipantsExchangeEverythingAndHandOverControl) {
  MeetServer server;
  ASSERT_FALSE(server.base.empty());
  test::Xvfb screen("800x600x24");
  ASSERT_TRUE(test::fill_root(screen.display(), 0, 0, 800, 600, 0xFFFFFF));
  // The host stays longer: the guest's summary counts the host as there.
  Participant host(server.base, {"--meetalles", "raum5", "pw", "Anna", "26"}, alles_env(screen));
  ASSERT_TRUE(host.child().wait_for_output("ALLES START", 60s)) << host.child().output();
  Participant guest(server.base, {"--meetalles", "raum5", "pw", "Bert", "22", "123456789"},
                    alles_env(screen));
  auto [cg, og] = guest.finish();
  auto [ch, oh] = host.finish();
  EXPECT_EQ(ch, 0) << oh;
  EXPECT_EQ(cg, 0) << og;
  for (const auto* out : {&oh, &og}) {
    expect_lines(
        *out,
        {"ALLES E2E false\n", "ALLES START Mikrofon: Testton 440 Hz / Lautsprecher: Tonmesser\n",
         "ALLES KAMERA true (", "ALLES SCHIRM true (", "ALLES STEUERUNG true\n",
         "ALLES ERGEBNIS leute=", "ALLES ZUSTAND kamera=true schirm=true steuerung=true ", "ALLES FERTIG\n"},
        *out == oh ? "host" : "guest");
    EXPECT_GT(figure(*out, "ALLES ERGEBNIS", "ton_empfangen").value_or(0), 100) << *out;
    EXPECT_GT(figure(*out, "ALLES ERGEBNIS", "kamera_gesendet").value_or(0), 20) << *out;
    EXPECT_GT(figure(*out, "ALLES ERGEBNIS", "schirm_gesendet").value_or(0), 20) << *out;
    // The other's tone at its pitch, its test picture and its white screen.
    EXPECT_NEAR(figure(*out, "ALLES TON", "hoehe").value_or(0), 440.0, 5.0) << *out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*out, m,
                                  std::regex("ALLES BILDER kamera=\\[peer[0-9]+=640x360 hell=([0-9.]+)\\] "
                                             "schirm=\\[peer[0-9]+=800x600 hell=([0-9.]+)\\]\n")))
        << *out;
    EXPECT_NEAR(std::stod(m[1]), test_picture_brightness(), 0.06) << *out;
    EXPECT_GT(std::stod(m[2]), 0.95) << *out;
  }
  EXPECT_TRUE(has(og, "ALLES ERGEBNIS leute=1 ")) << og;
  EXPECT_TRUE(has(oh, "ALLES ERGEBNIS leute=0 ")) << oh << "the guest has left";
  // The guest asks the host, the host allows it, the guest gets its number.
  expect_lines(
      og, {"ALLES STEUERUNG ANGEFRAGT bei Anna\n", "ALLES STEUERUNG ERHALTEN von Anna nummer=497628420\n"},
      "guest");
  expect_lines(oh, {"ALLES STEUERUNG ERLAUBT Bert\n"}, "host");
  EXPECT_FALSE(has(oh, "ALLES STEUERUNG ANGEFRAGT")) << oh;
}

TEST(MeetAlles, AServerGoneHalfWayEndsBothRunsWithTheirTexts) {
  auto server = std::make_unique<MeetServer>();
  ASSERT_FALSE(server->base.empty());
  test::Xvfb screen("640x480x24");
  Participant a(server->base, {"--meetalles", "raum6", "", "Anna", "20"}, alles_env(screen));
  Participant b(server->base, {"--meetalles", "raum6", "", "Bert", "20"}, alles_env(screen));
  ASSERT_TRUE(a.child().wait_for_output("ALLES KAMERA", 60s)) << a.child().output();
  ASSERT_TRUE(b.child().wait_for_output("ALLES KAMERA", 60s)) << b.child().output();
  server->child.signal(SIGKILL);
  for (auto* p : {&a, &b}) {
    auto [code, out] = p->finish();
    EXPECT_EQ(code, 1) << out;
    expect_lines(
        out,
        {"ALLES ERGEBNIS ", "ALLES ZUSTAND ", " meldung=Verbindung ", "ALLES FEHLER Verbindung: Verbindung "},
        "after the server went");
    EXPECT_FALSE(has(out, "ALLES FERTIG")) << out;
  }
}

}  // namespace
}  // namespace ze
