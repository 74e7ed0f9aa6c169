// The program's entry: hands the start-up order the jobs and tasks of every
// subsystem in this build. Each subsystem that brings a job adds one line.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "app/reports.h"
#include "app/service.h"
#include "app/startup.h"
#include "audio/audioloop.h"
#include "channel/p2p.h"
#include "core/config.h"
#include "host/capture.h"
#include "host/hostside.h"
#include "host/input.h"
#include "host/video.h"
#include "platform/camera.h"
#include "selftest/inputtest.h"
#include "selftest/mediatests.h"
#include "selftest/meetalles.h"
#include "selftest/meetmodes.h"
#include "selftest/meetvektor.h"
#include "selftest/selftest.h"
#include "selftest/testsources.h"
#include "services/account.h"
#include "services/link.h"
#include "services/update_check.h"
#ifndef ZE_NO_WINDOW
#include "meetui/meetdemo.h"
#include "meetui/meethost.h"
#include "ui/winstart.h"
#include "uitest/uitest.h"
#endif
#include "viewer/headless.h"
#include "viewer/xfer.h"

namespace {

void print_out(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The arguments after the first occurrence of a switch.
std::vector<std::string> args_after(const ze::Args& args, std::string_view sw) {
  auto at = ze::arg_position(args, sw);
  if (!at) return {};
  return {args.list.begin() + std::ptrdiff_t(*at + 1), args.list.end()};
}

// The host side of file transfer is the same code as the viewer's, numbered
// apart. QX_TEST_SENDFILE names a file the host sends at the start of every
// session: the way tests drive the host-to-viewer direction.
ze::HostTransferOps host_transfer_ops() {
  ze::HostTransferOps ops;
  ops.create = [](ze::SharedStateRef shared, ze::HostTransferOps::Send send) {
    auto transfers =
        ze::new_transfers(std::move(shared), std::move(send), {.first_id = ze::kHostFirstTransferId});
    if (const char* path = std::getenv("QX_TEST_SENDFILE"); path && *path) ze::send_file(*transfers, path);
    return transfers;
  };
  ops.receive = ze::receive_transfer_message;
  ops.finish = [](ze::Transfers& transfers) {
    ze::finish_transfers(transfers);
    // The chunks of the session's files are freed by now: their pages go
    // back to the system instead of staying with the process.
    malloc_trim(0);
  };
  ops.drop = ze::drop_transfers;
  return ops;
}

// Every host session's input thread (with the file transfer) and video thread.
ze::HostSessionHooks host_session_threads() {
  return {.start_input_thread =
              [ops = host_transfer_ops()](const ze::SessionThreadArgs& args) {
                return ze::start_session_input_thread(args, ops);
              },
          .start_video_thread = ze::start_session_video_thread};
}

}  // namespace

int main(int argc, char** argv) {
  // A fixed threshold for blocks of their own pages: with the allocator's
  // sliding one the first freed picture raised it and a host kept about
  // 16 MB more after every session. Pictures (8 MB at 1920x1080) stay below
  // it and come from the heaps: fresh pages for every picture (a 1 MB
  // threshold) cost a JPEG picture ten times its latency in page faults.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // A fixed threshold also leaves the heaps' trim point at its small
  // default: every freed message of a file transfer (64 KiB chunks, sealed
  // and framed) gave the heap's top back to the system and the next one
  // faulted it in again, which halved the transfer rate. Heaps keep up to
  // this much free at their top; a session's end still trims them.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  ze::StartupHooks hooks = ze::default_hooks();
  hooks.set(ze::Job::monitors, [](ze::Startup&) {
    ze::print_monitors();
    return 0;
  });
  hooks.set(ze::Job::audiodev, [](ze::Startup&) {
    std::fputs(ze::audio_device_report().c_str(), stdout);
    return 0;
  });
  hooks.set(ze::Job::audioloop, [](ze::Startup& s) {
    auto text = ze::arg_after(s.args, "--audioloop");
    const std::uint64_t seconds = text ? ze::parse_arg_number(*text).value_or(5) : 5;
    std::printf("%s\n", ze::audio_loopback_test(seconds).c_str());
    return 0;
  });
  hooks.set(ze::Job::e2evektor, [](ze::Startup&) {
    std::fputs(ze::e2e_vector_report().c_str(), stdout);
    return 0;
  });
  hooks.set(ze::Job::schirmshot,
            [](ze::Startup& s) { return ze::schirmshot_job(args_after(s.args, "--schirmshot"), print_out); });
  hooks.set(ze::Job::camtest, [](ze::Startup& s) {
    ze::use_test_sources_from_env();
    return ze::camtest_job(ze::camtest_options(args_after(s.args, "--camtest")), *ze::camera_layer(),
                           print_out);
  });
  hooks.set(ze::Job::kameraliste, [](ze::Startup&) {
    ze::use_test_sources_from_env();
    return ze::kameraliste_job(*ze::camera_layer(), print_out);
  });
  const std::pair<ze::Job, std::pair<std::string_view, ze::MeetTest>> meet_jobs[] = {
      {ze::Job::meetsteuer, {"--meetsteuer", ze::MeetTest::steuer}},
      {ze::Job::meetempfang, {"--meetempfang", ze::MeetTest::empfang}},
      {ze::Job::meetschirm, {"--meetschirm", ze::MeetTest::schirm}},
      {ze::Job::meetkamera, {"--meetkamera", ze::MeetTest::kamera}},
      {ze::Job::meetbild, {"--meetbild", ze::MeetTest::bild}},
      {ze::Job::meetmik, {"--meetmik", ze::MeetTest::mik}},
      {ze::Job::meetton, {"--meetton", ze::MeetTest::ton}},
      {ze::Job::meettest, {"--meettest", ze::MeetTest::test}},
  };
  for (const auto& [job, mode] : meet_jobs) {
    hooks.set(job, [sw = mode.first, test = mode.second](ze::Startup& s) {
      ze::use_test_sources_from_env();
      return ze::run_meet_test(test, ze::meet_test_args(test, args_after(s.args, sw)), print_out);
    });
  }
  hooks.set(ze::Job::meetalles, [](ze::Startup& s) {
    ze::use_test_sources_from_env();
    const auto args = ze::meet_test_args(ze::MeetTest::alles, args_after(s.args, "--meetalles"));
    return ze::run_meetalles(args, print_out);
  });
  hooks.set(ze::Job::captest, ze::report_job("captest.txt", ze::capture_backend_report));
  hooks.set(ze::Job::gputest, ze::counted_report_job(ze::Job::gputest, 60, "gputest.txt",
                                                     [](uint32_t n) { return ze::gpu_scaler_self_test(n); }));
  hooks.set(ze::Job::h264test,
            ze::counted_report_job(ze::Job::h264test, 60, "h264test.txt", ze::h264_self_test));
  hooks.set(ze::Job::videotest,
            ze::counted_report_job(ze::Job::videotest, 120, "videotest.txt",
                                   [](uint32_t n) { return ze::video_pipeline_self_test(n); }));
  hooks.set(ze::Job::p2ptest, ze::report_job("p2ptest.txt", [] { return ze::run_nat_test(); }));
  hooks.set(ze::Job::deltatest, ze::counted_report_job(ze::Job::deltatest, 30, "deltatest.txt",
                                                       [](uint32_t n) { return ze::delta_self_test(n); }));
  hooks.set(ze::Job::synctest, [](ze::Startup& s) {
    ze::run_sync_test(ze::arg_after(s.args, "--synctest"), s.state->relay_url, [](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    });
    return 0;
  });
  hooks.set(ze::Job::status, ze::status_job);
  hooks.set(ze::Job::update, ze::update_job);
  hooks.set(ze::Job::apply_update, ze::apply_update_job);
  hooks.start_auto_update = ze::start_auto_update;
  // The follower thread and the host task's check before each registration
  // share one memory of what the follower replaced.
  auto follower = std::make_shared<ze::PublishFollower>();
  hooks.spawn_host_task = [follower](const ze::Startup& s, bool agent) {
    ze::HostLoopOptions options;
    options.session_threads = host_session_threads();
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
  hooks.read_setup_payload = [] { return ze::read_setup_payload(); };
#ifndef ZE_NO_WINDOW
  hooks.window_build = true;
  ze::install_meeting_hooks();
  hooks.set(ze::Job::uitest, [](ze::Startup& s) { return ze::run_uitest(s.state); });
  // --meetdemo N: the meeting window's demo layouts instead of the main window.
  hooks.shot = [](ze::Startup& s) -> ze::Status {
    ze::use_test_sources_from_env();
    if (!ze::has_arg(s.args, "--meetdemo")) return ze::run_shot(s);
    std::fflush(nullptr);
    std::_Exit(ze::run_meeting_demo(s.args.list));
  };
  hooks.run_window = [](ze::Startup& s, bool hidden, std::optional<ze::SetupLink> setup) -> ze::Status {
    // The meeting window's camera and sound are the generated ones when a
    // test asks for them.
    ze::use_test_sources_from_env();
    if (!ze::has_arg(s.args, "--meetdemo")) return ze::start_window(s, hidden, std::move(setup));
    std::fflush(nullptr);
    std::_Exit(ze::run_meeting_demo(s.args.list));
  };
#else
  // Without windows the program stays what it is without a display: a host
  // that prints its status.
  hooks.run_window = [](ze::Startup& s, bool, std::optional<ze::SetupLink>) -> ze::Status {
    ze::headless_job(s);
    return {};
  };
#endif

  int code = ze::run_startup(argc, argv, hooks);
  // The process ends here without running the static destructors: the host
  // loop still runs on the runtime, and the threads that live as long as the
  // process (published-state follower or publisher, update check, window
  // watchdog) are never told to end, so destroying what they use under them
  // would not be safe. A session's threads are joined by their session.
  std::fflush(nullptr);
  std::_Exit(code);
}
