#include "app/startup.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/config.h"
#include "core/process.h"
#include "core/runtime.h"
#include "core/texts.h"

#ifndef ZE_RELAY_HOST
#define ZE_RELAY_HOST "relay.z-elmora.invalid"
#endif

namespace ze {
namespace {

constexpr std::array<SwitchRow, kJobCount> kSwitchTable = {{
    {Job::apply_update, {"--apply-update", ""}, "Update einspielen"},
    {Job::install, {"--install", ""}, "Installation"},
    {Job::uninstall, {"--uninstall", ""}, "Deinstallation"},
    {Job::version, {"--version", "-V"}, "Version"},
    {Job::audiodev, {"--audiodev", ""}, "Audiogeraete und Tonformat"},
    {Job::audioloop, {"--audioloop", ""}, "lokale Tonschleife"},
    {Job::e2evektor, {"--e2evektor", ""}, "Testvektoren der Meeting-Verschluesselung"},
    {Job::schirmshot, {"--schirmshot", ""}, "Bildschirmbild als PNG"},
    {Job::camtest, {"--camtest", ""}, "Kameradiagnose"},
    {Job::kameraliste, {"--kameraliste", ""}, "Kameraliste"},
    {Job::meetalles, {"--meetalles", ""}, "Meeting-Test: alles"},
    {Job::meetsteuer, {"--meetsteuer", ""}, "Meeting-Test: Fernsteuerung anbieten"},
    {Job::meetempfang, {"--meetempfang", ""}, "Meeting-Test: Video empfangen"},
    {Job::meetschirm, {"--meetschirm", ""}, "Meeting-Test: Bildschirmvideo"},
    {Job::meetkamera, {"--meetkamera", ""}, "Meeting-Test: Kameravideo"},
    {Job::meetbild, {"--meetbild", ""}, "Meeting-Test: Testbild"},
    {Job::meetmik, {"--meetmik", ""}, "Meeting-Test: Mikrofon"},
    {Job::meetton, {"--meetton", ""}, "Meeting-Test: Ton"},
    {Job::meettest, {"--meettest", ""}, "Meeting-Test: Signalisierung"},
    {Job::uitest, {"--uitest", ""}, "UI-Selbsttest"},
    {Job::synctest, {"--synctest", ""}, "Test des Geraetelisten-Abgleichs"},
    {Job::service, {"--service", ""}, "Systemdienst"},
    {Job::install_service, {"--install-service", "--uninstall-service"}, "Dienst einrichten"},
    {Job::status, {"--status", ""}, "Statusbericht"},
    {Job::autostart, {"--autostart", ""}, "Autostart"},
    {Job::update, {"--update", ""}, "Update"},
    {Job::monitors, {"--monitors", ""}, "Bildschirmliste"},
    {Job::captest, {"--captest", ""}, "Aufnahmebericht"},
    {Job::gputest, {"--gputest", ""}, "GPU-Skalierer-Bericht"},
    {Job::h264test, {"--h264test", ""}, "H.264-Bericht"},
    {Job::videotest, {"--videotest", ""}, "Video-Pipeline-Bericht"},
    {Job::p2ptest, {"--p2ptest", ""}, "NAT-Bericht"},
    {Job::deltatest, {"--deltatest", ""}, "Bilddelta-Bericht"},
}};

// Switches the steps after the switch table read (host, test viewers,
// screenshot, window), with the number of values that follow each. A value
// may begin with "-" (a password, a file name), so values are never taken
// for switches. A switch a later step reads must be listed here, or
// start-up refuses it as unknown.
struct LaterSwitch {
  std::string_view name;
  std::size_t values;
};
constexpr LaterSwitch kLaterSwitches[] = {
    {"--help", 0}, {"-h", 0},         {"--headless", 0}, {"--agent", 0},      {"--background", 0},
    {"--tray", 0}, {"--connect", 2},  {"--ask", 1},      {"--inputtest", 2},  {"--probe", 1},
    {"--poll", 1}, {"--h264", 0},     {"--sendfile", 1}, {"--monitor", 1},    {"--game", 0},
    {"--shot", 1}, {"--shotwait", 1}, {"--demo", 0},     {"--knock", 0},      {"--view", 1},
    {"--tab", 1},  {"--meetdemo", 1}, {"--meetsize", 1}, {"--meetscreen", 1}, {"--meetshot", 2},
};

bool looks_like_switch(std::string_view arg) {
  return arg.size() >= 2 && arg[0] == '-' &&
         (arg[1] == '-' || std::isalpha(static_cast<unsigned char>(arg[1])));
}

std::optional<std::size_t> later_switch_values(std::string_view arg) {
  for (const auto& known : kLaterSwitches) {
    if (known.name == arg) return known.values;
  }
  return std::nullopt;
}

constexpr std::string_view kUsageStart =
    "Aufruf: {program} [SCHALTER]\n"
    "\n"
    "{plain_start}\n"
    "  --headless                  Host ohne Fenster: Passwort, dann ID und Status\n"
    "  --connect ID PASSWORT [N]   Viewer ohne Fenster: verbindet sich und zaehlt N Bilder (20)\n"
    "      --probe X,Y               Farbe, Zeit und Weg (direct/relay) jedes Bildes an X,Y\n"
    "      --poll MS                 wie oft der Viewer nach Bildern sieht (200)\n"
    "      --sendfile DATEI          schickt eine Datei an den Host statt Bilder zu zaehlen\n"
    "      --h264                    bittet den Host um H.264-Bilder\n"
    "  --ask ID [N]                wie --connect, fragt aber die Person am Host\n"
    "  --inputtest ID PASSWORT     prueft Maus, Tastatur und Zwischenablage des Hosts\n"
    "{window_switches}"
    "  --synctest [TOKEN]          gleicht das Adressbuch einmal mit dem Konto ab\n"
    "  --p2ptest, --captest, --h264test, --monitors, --status   Berichte\n"
    "  --version, -V               Version\n"
    "  --help, -h                  diese Hilfe\n"
    "\n"
    "Einstellungen (Umgebung), fuer eigene Server auf 127.0.0.1:\n"
    "  QX_RELAY=URL                der Relay, z. B. ws://127.0.0.1:8787/qx/ws\n"
    "                              (sonst {relay}); Konto, Geraeteliste\n"
    "                              und Online-Status liegen auf seinem Host unter /qx\n"
    "  QX_ALLOW_INSECURE_RELAY=1   erlaubt ws:// und http:// (ohne TLS)\n"
    "  QX_STUN1, QX_STUN2, QX_STUN3=HOST:PORT   die drei STUN-Server\n"
    "  QX_P2P_PROBE=IP:PORT        Ziel, dessen Route die eigene Adresse nennt (8.8.8.8:53)\n"
    "  QX_PROBE=IP:PORT,...        Erreichbarkeitstest, wenn der Relay nicht antwortet\n"
    "  QX_NOP2P=1                  Sitzungen nur ueber den Relay\n"
    "  QX_MEET=URL                 der Meeting-Server, z. B. http://127.0.0.1:PORT\n"
    "  QX_UPDATE=URL               das Update-Manifest\n"
    "  QX_CONFIG=ORDNER            Konfigurationsordner (~/.config/quorlantix)\n"
    "  QX_PASSWORD=TEXT            festes Zugangspasswort des Hosts\n";

constexpr std::string_view kWindowSwitches =
    "  --shot DATEI.jpg            zeichnet das Hauptfenster in eine JPEG-Datei\n"
    "  --meetdemo N                das Meeting-Fenster mit Beispieldaten (N = 0..11)\n";

bool row_present(const Args& args, const SwitchRow& row) {
  for (auto sw : row.switches) {
    if (!sw.empty() && has_arg(args, sw)) return true;
  }
  return false;
}

// One line naming what this build lacks; never a pretended success.
int not_built(std::string_view what) {
  std::fprintf(stderr, "z-elmora: %.*s ist in diesem Build noch nicht enthalten\n",
               static_cast<int>(what.size()), what.data());
  return 2;
}

// A thread that cannot be started (no resources left) ends the program.
template <class Start>
void start_detached_thread(Start start) {
  try {
    start();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Error: Faden nicht startbar: %s\n", e.what());
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

void print_line(std::FILE* to, const std::string& line) {
  std::fputs(line.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

int job_install(Startup&) {
  print_line(stderr, fmt::format("Installation fehlgeschlagen: {}", kWindowsOnly));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return 0;
}

int job_uninstall(Startup&) {
  print_line(stderr, fmt::format("Deinstallation fehlgeschlagen: {}", kWindowsOnly));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return 0;
}

int job_version(Startup&) {
  print_line(stdout, fmt::format("{} {}", kProgramName, kProgramVersion));
  return 0;
}

int job_service(Startup&) {
  return 0;
}

int job_install_service(Startup&) {
  print_line(stdout, "Administrator-Rechte anfordern...");
  print_line(stdout, fmt::format("FAIL: {}", kWindowsOnly));
  return 0;
}

int job_autostart(Startup& s) {
  auto value = arg_after(s.args, "--autostart");
  if (value && (*value == "on" || *value == "off"))
    print_line(stdout, "FAIL: Autostart gibt es nur unter Windows");
  // No autostart entry exists on this platform.
  print_line(stdout, "Autostart jetzt: None (zeigt hierher: false)");
  return 0;
}

// Writes a valid link argument into inbox.txt and waits a moment for a
// running window to take it (it polls the file every 0.9 s).
bool hand_link_to_running_window(const Args& args, const StartupHooks& hooks) {
  auto link = find_link_arg(args);
  if (!link || !hooks.parse_link || !hooks.parse_link(*link)) return false;
  if (auto handed = append_inbox_link(*link); !handed) {
    print_line(stderr, handed.error());
    return false;
  }
  const fs::path inbox = config_dir() / "inbox.txt";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ec;
    if (!fs::exists(inbox, ec) && !ec) {
      print_line(stdout, "Link an das laufende Fenster uebergeben");
      return true;
    }
  }
  return false;
}

}  // namespace

const std::array<SwitchRow, kJobCount>& switch_table() {
  return kSwitchTable;
}

const SwitchRow& switch_row(Job job) {
  return kSwitchTable[static_cast<std::size_t>(job)];
}

std::optional<Job> matching_job(const Args& args) {
  for (const auto& row : kSwitchTable) {
    if (row_present(args, row)) return row.job;
  }
  return std::nullopt;
}

StartupHooks default_hooks() {
  StartupHooks hooks;
  hooks.set(Job::install, job_install);
  hooks.set(Job::uninstall, job_uninstall);
  hooks.set(Job::version, job_version);
  hooks.set(Job::service, job_service);
  hooks.set(Job::install_service, job_install_service);
  hooks.set(Job::autostart, job_autostart);
  return hooks;
}

std::string usage_text(bool window_build) {
  const std::string_view plain_start =
      window_build ? "Ohne Schalter oeffnet sich das Fenster, und der Rechner ist als Host erreichbar."
                   : "Ohne Schalter laeuft der Host ohne Fenster (wie --headless).";
  return fmt::format(kUsageStart, fmt::arg("program", window_build ? "z-elmora" : "z-elmora-headless"),
                     fmt::arg("plain_start", plain_start),
                     fmt::arg("window_switches", window_build ? kWindowSwitches : std::string_view{}),
                     fmt::arg("relay", built_in_relay_url()));
}

std::optional<std::string> unknown_switch(const Args& args) {
  // The switch table's own switches lead to a job, which reads the rest.
  if (matching_job(args)) return std::nullopt;
  for (std::size_t i = 1; i < args.list.size(); ++i) {
    const std::string& arg = args.list[i];
    if (auto values = later_switch_values(arg)) {
      i += *values;
    } else if (looks_like_switch(arg)) {
      return arg;
    }
  }
  return std::nullopt;
}

std::string built_in_relay_url() {
  return std::string("wss://") + ZE_RELAY_HOST + "/qx/ws";
}

// A relay that no request reaches (the .invalid name never resolves).
constexpr std::string_view kDemoRelayUrl = "wss://demo.invalid/qx/ws";

std::string relay_url_from_env() {
  if (auto value = env_string("QX_RELAY")) return *value;
  return built_in_relay_url();
}

std::string download_folder_from_env() {
  for (const char* var : {"USERPROFILE", "HOME"}) {
    if (auto base = env_string(var)) return (fs::path(*base) / "Downloads" / "Z-Elmora").string();
  }
  return (config_dir() / "files").string();
}

int run_startup(int argc, char** argv, const StartupHooks& hooks) {
  // Before anything is set up: asking for help or mistyping a switch must
  // neither start a host nor touch the configuration folder.
  if (const Args args = make_args(argc, argv); !matching_job(args)) {
    if (has_arg(args, "--help") || has_arg(args, "-h")) {
      std::fputs(usage_text(hooks.window_build).c_str(), stdout);
      return 0;
    }
    if (auto unknown = unknown_switch(args)) {
      std::fprintf(stderr, "z-elmora: unbekannter Schalter %s (--help zeigt alle)\n", unknown->c_str());
      return 2;
    }
  }

  // 1. The TLS library's process-wide set-up; a second call changes nothing.
  OPENSSL_init_ssl(0, nullptr);

  // A screenshot demo runs on a folder of its own against a relay that
  // reaches nothing: it never registers, signs in or syncs.
  const Args early_args = make_args(argc, argv);
  const bool demo = has_arg(early_args, "--shot") && has_arg(early_args, "--demo");
  if (demo && !enter_demo_folder()) {
    std::fprintf(stderr, "Error: %s\n", "kein Ordner fuer die Vorfuehrung");
    return 1;
  }

  // 2. Relay URL.
  std::string relay_url = demo ? std::string(kDemoRelayUrl) : relay_url_from_env();

  // 3. The runtime (a process that already has one keeps it).
  if (auto built = runtime_ready() ? Status{} : build_runtime(); !built) {
    std::fprintf(stderr, "Error: %s\n", built.error().c_str());
    return 1;
  }

  // 4. Identity secret.
  Startup s;
  s.args = make_args(argc, argv);
  auto identity = load_identity();
  if (!identity) {
    std::fprintf(stderr, "Error: %s\n", identity.error().c_str());
    return 1;
  }
  // Stored nowhere: the device shows another ID at its next start; the
  // person at the terminal learns why.
  if (identity->not_stored) std::fprintf(stderr, "Warnung: %s\n", identity->not_stored->c_str());
  s.identity = std::move(identity->secret);

  // 5. Access password: QX_PASSWORD (also when empty), else password.txt,
  // else a fresh random one that is not saved.
  std::string password;
  if (auto env = env_string("QX_PASSWORD")) {
    password = *env;
  } else if (auto kept = load_password()) {
    password = *kept;
  } else if (auto rolled = random_password()) {
    password = std::move(*rolled);
  } else {
    std::fprintf(stderr, "Error: %s\n", rolled.error().c_str());
    return 1;
  }

  // 6.-10. Device name, download folder, markers, shared state (which
  // starts with the status texts "Starte..." and "Keine aktive Sitzung").
  SharedStateInit init;
  init.relay_url = std::move(relay_url);
  init.password = std::move(password);
  init.device_name = load_device_name();
  init.download_folder = download_folder_from_env();
  std::error_code ec;
  fs::create_directories(init.download_folder, ec);  // a failure is ignored; the text stays
  init.auto_update = !marker_present("noupdate");
  init.clipboard_sync = !marker_present("noclip");
  s.state = make_shared_state(std::move(init));

  // 11. Job switches and self tests: the first row present runs.
  if (auto job = matching_job(s.args)) {
    const JobFn& fn = hooks.jobs[static_cast<std::size_t>(*job)];
    if (!fn) {
      const auto& row = switch_row(*job);
      return not_built(fmt::format("{} ({})", row.switches[0], row.what));
    }
    return fn(s);
  }

  // A program link for a window that already runs goes to it, and this
  // process ends before it could register a second host under the same
  // identity. A link nobody takes stays for this process's own window.
  if (hand_link_to_running_window(s.args, hooks)) return 0;

  // 12. Host decision.
  const bool test_viewer = is_test_viewer_mode(s.args);
  const bool agent = has_arg(s.args, "--agent");
  if (!test_viewer && !demo) {
    if (hooks.spawn_host_task) {
      hooks.spawn_host_task(s, agent);
      set_host_status_text(*s.state, tr("host.mac_permissions"));
    }
    if (agent) {
      if (hooks.spawn_publish_state) hooks.spawn_publish_state(s);
    } else if (hooks.follow_published_state) {
      start_detached_thread([&] { std::thread(hooks.follow_published_state, s.state).detach(); });
    }
  } else if (agent && hooks.spawn_publish_state) {
    hooks.spawn_publish_state(s);
  }

  // 13. Headless host.
  if (has_arg(s.args, "--headless")) {
    if (!hooks.headless) return not_built("--headless (Host ohne Fenster)");
    return hooks.headless(s);
  }

  // 14. Test viewers, in this order.
  const std::pair<std::string_view, const JobFn*> viewers[] = {
      {"--connect", &hooks.connect_test}, {"--ask", &hooks.ask_test}, {"--inputtest", &hooks.input_test}};
  for (auto [sw, fn] : viewers) {
    if (!has_arg(s.args, sw)) continue;
    if (!*fn) return not_built(fmt::format("{} (Test-Viewer)", sw));
    return (*fn)(s);
  }

  // 15. The process-wide slot for the windows and the viewer session.
  set_shared_state_global(s.state);

  // 16. Automatic update thread; it reads auto_update itself.
  if (hooks.start_auto_update) hooks.start_auto_update(s.state);

  // 17. Screenshot mode.
  if (has_arg(s.args, "--shot")) {
    if (!hooks.shot) return not_built("--shot (Fensterbild)");
    if (auto shot = hooks.shot(s); !shot) {
      std::fprintf(stderr, "Error: %s\n", shot.error().c_str());
      return 1;
    }
    return 0;
  }

  // 18. Start hidden.
  const bool start_hidden = has_arg(s.args, "--background") || has_arg(s.args, "--tray");

  // 19. A link handed over above and not taken waits in inbox.txt, where
  // this process's own window reads it at its first frame.

  // 20. Setup link at the end of a downloaded, not yet installed copy.
  std::optional<SetupLink> setup;
  if (!is_installed_copy() && hooks.read_setup_payload) setup = hooks.read_setup_payload();

  // 21.-22. The window.
  if (!hooks.run_window) return not_built("das Fenster");
  if (auto ran = hooks.run_window(s, start_hidden, std::move(setup)); !ran) {
    std::fprintf(stderr, "Error: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace ze
