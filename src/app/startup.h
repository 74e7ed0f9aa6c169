#pragma once
// The fixed start-up order of every process and the command-line dispatch.
// There is no argument parser: each switch is an exact, case-sensitive whole
// argument, looked for on its own, and the switch table's order decides
// which job runs when several are given.
//
// The jobs of higher subsystems are handed in through StartupHooks by the
// program's entry (main.cpp); a switch whose job is not part of this build
// says so in one line on standard error and ends with exit code 2.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/process.h"
#include "core/shared.h"

namespace ze {

// ---- the switch table -----------------------------------------------------

enum class Job : std::uint8_t {
  apply_update,
  install,
  uninstall,
  version,
  audiodev,
  audioloop,
  e2evektor,
  schirmshot,
  camtest,
  kameraliste,
  meetalles,
  meetsteuer,
  meetempfang,
  meetschirm,
  meetkamera,
  meetbild,
  meetmik,
  meetton,
  meettest,
  uitest,
  synctest,
  service,
  install_service,
  status,
  autostart,
  update,
  monitors,
  captest,
  gputest,
  h264test,
  videotest,
  p2ptest,
  deltatest,
};
inline constexpr std::size_t kJobCount = 33;

struct SwitchRow {
  Job job;
  std::array<std::string_view, 2> switches;  // second may be empty
  std::string_view what;                     // the job, for the "not built" line
};

// The rows in the order they are tested.
const std::array<SwitchRow, kJobCount>& switch_table();
// The first row whose switch is present, whatever the order of arguments.
std::optional<Job> matching_job(const Args& args);
const SwitchRow& switch_row(Job job);

// ---- start-up -------------------------------------------------------------

// A job's exit code: 0 for every normal end.
using JobFn = std::function<int(Startup&)>;

struct StartupHooks {
  // Jobs of the switch table that live in higher subsystems; an empty entry
  // is a job this build does not contain. The jobs this module owns
  // (installer, service and autostart answers, version) are filled in by
  // default_hooks().
  std::array<JobFn, kJobCount> jobs;
  void set(Job job, JobFn fn) { jobs[static_cast<std::size_t>(job)] = std::move(fn); }

  // Host decision: start the host task (detached, on the runtime).
  std::function<void(const Startup&, bool agent)> spawn_host_task;
  // Background modes: the state writer (with --agent) and the follower.
  std::function<void(const Startup&)> spawn_publish_state;
  std::function<void(SharedStateRef)> follow_published_state;
  // --headless: prints the host status for ever.
  JobFn headless;
  // Test viewers.
  JobFn connect_test;
  JobFn ask_test;
  JobFn input_test;
  // Automatic update thread.
  std::function<void(SharedStateRef)> start_auto_update;
  // --shot: its result is the result of main.
  std::function<Status(Startup&)> shot;
  // Program links: whether a link is valid.
  std::function<bool(std::string_view)> parse_link;
  std::function<std::optional<SetupLink>()> read_setup_payload;
  // The window with its fallbacks; success once the window was closed.
  std::function<Status(Startup&, bool start_hidden, std::optional<SetupLink>)> run_window;
  // Whether this build has windows: --help names the window's switches only then.
  bool window_build = false;
};

// Hooks with the jobs of this module filled in.
StartupHooks default_hooks();

// Runs the whole start-up order and returns the process's exit code.
int run_startup(int argc, char** argv, const StartupHooks& hooks);

// What --help and -h print: the switches a person uses and the settings
// that point the program at servers of one's own.
std::string usage_text(bool window_build);
// The first argument that looks like a switch (a "-" and then a letter or
// another "-") and is neither in the switch table nor read by a later step
// (host, test viewers, screenshot, window), skipping the values that follow
// the switches that take them. Such a start ends with exit code 2 instead of
// starting a host nobody asked for.
std::optional<std::string> unknown_switch(const Args& args);

// Pieces of start-up, for tests.
std::string built_in_relay_url();
std::string relay_url_from_env();
std::string download_folder_from_env();

}  // namespace ze
