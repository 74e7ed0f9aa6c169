// The program's entry: hands the start-up order the jobs and tasks of every
// subsystem in this build. Each subsystem that brings a job adds one line.

#include <cstdio>
#include <cstdlib>

#include "app/service.h"
#include "app/startup.h"
#include "channel/p2p.h"
#include "core/config.h"
#include "host/capture.h"
#include "host/hostside.h"
#include "host/input.h"
#include "host/video.h"
#include "selftest/inputtest.h"
#include "services/link.h"
#ifndef ZE_NO_WINDOW
#include "ui/winstart.h"
#endif
#include "viewer/headless.h"

int main(int argc, char** argv) {
  ze::StartupHooks hooks = ze::default_hooks();
  hooks.set(ze::Job::monitors, [](ze::Startup&) {
    ze::print_monitors();
    return 0;
  });
  hooks.set(ze::Job::p2ptest, [](ze::Startup&) {
    std::string report = ze::run_nat_test();
    auto kept = ze::write_file_whole(ze::config_dir() / "p2ptest.txt", report, false);
    std::printf("%s\n", report.c_str());
    std::fflush(stdout);
    // The report stands on the terminal either way; the exit code stays 0
    // as for every report mode.
    if (!kept) std::fprintf(stderr, "Warnung: %s\n", kept.error().c_str());
    return 0;
  });
  hooks.set(ze::Job::status, ze::status_job);
  ze::HostSessionHooks session_threads;
  session_threads.start_input_thread = ze::start_session_input_thread;
  session_threads.start_video_thread = ze::start_session_video_thread;
  ze::set_host_session_hooks(std::move(session_threads));
  // The follower thread and the host task's check before each registration
  // share one memory of what the follower replaced.
  auto follower = std::make_shared<ze::PublishFollower>();
  hooks.spawn_host_task = [follower](const ze::Startup& s, bool agent) {
    ze::HostLoopOptions options;
    options.agent_publishing = [follower, shared = s.state] {
      return ze::follow_published_pass(*follower, *shared, ze::unix_now());
    };
    ze::host_session_task(s.identity, s.state, agent, std::move(options));
  };
  hooks.spawn_publish_state = [](const ze::Startup& s) { ze::spawn_publish_state(s.state); };
  hooks.follow_published_state = [follower](ze::SharedStateRef shared) {
    ze::follow_published_state(follower, std::move(shared));
  };
  hooks.headless = ze::headless_job;
  hooks.connect_test = ze::connect_test_job;
  hooks.ask_test = ze::ask_test_job;
  hooks.input_test = ze::input_test_job;
  hooks.parse_link = [](std::string_view text) { return ze::parse_link(text).has_value(); };
#ifndef ZE_NO_WINDOW
  hooks.shot = ze::run_shot;
  hooks.run_window = ze::start_window;
#else
  // Without windows the program stays what it is without a display: a host
  // that prints its status.
  hooks.run_window = [](ze::Startup& s, bool, std::optional<ze::SetupLink>) -> ze::Status {
    ze::headless_job(s);
    return {};
  };
#endif

  int code = ze::run_startup(argc, argv, hooks);
  // Returning ends the process at once, with every detached task and thread.
  std::fflush(nullptr);
  std::_Exit(code);
}
