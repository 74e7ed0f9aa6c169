#include "services/update_check.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/config.h"
#include "core/texts.h"
#include "services/release.h"
#include "services/update.h"

#ifndef ZE_UPDATE_HOST
#define ZE_UPDATE_HOST "update.z-elmora.invalid"
#endif

namespace ze {

namespace {

using namespace std::chrono_literals;

void print_line(std::FILE* to, const std::string& line) {
  std::fputs(line.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

// Sleeps whole minutes; false when a stop was requested meanwhile.
bool sleep_minutes(int minutes, Clock& clock, const std::stop_token& stop) {
  for (int i = 0; i < minutes; ++i) {
    clock.sleep_for(60s);
    if (stop.stop_requested()) return false;
  }
  return true;
}

bool may_install(const SharedState& state) {
  return state.auto_update.load() && !update_blocked(state);
}

std::string install_text(const ReleaseInfo& release) {
  return fmt::format("Installiere Update {} ...", release.version);
}

}  // namespace

std::string built_in_manifest_url() {
  return fmt::format("https://{}{}", ZE_UPDATE_HOST, kManifestPath);
}

std::string update_manifest_url() {
  if (auto value = env_string("QX_UPDATE"); value && !value->empty()) return *value;
  return built_in_manifest_url();
}

Result<ReleaseInfo> fetch_release_info() {
  auto body = http_get_bytes(update_manifest_url(), manifest_limits());
  if (!body) return fail(body.error());
  return parse_release_info(*body);
}

bool update_blocked(const SharedState& state) {
  if (state.transfers.get()) return true;
  return state.connected.load() || state.session_active.load() || state.host_session.load();
}

UpdateHooks default_update_hooks() {
  UpdateHooks hooks;
  hooks.install = install_update;
  return hooks;
}

std::string install_once(SharedState& state, const ReleaseInfo& release, const UpdateHooks& hooks) {
  if (state.update_installing.exchange(true)) return "Es laeuft bereits eine Installation";
  std::string failure = hooks.install(release);
  state.update_installing.store(false);
  return failure;
}

void check_update_now(SharedState& state, const UpdateHooks& hooks) {
  auto got = hooks.fetch();
  if (!got) {
    set_update_status(state, fmt::format("{}: {}", tr("upd.failed"), got.error()));
  } else if (version_newer(got->version, kProgramVersion)) {
    set_update_status(state, fmt::format("{} {}", tr("upd.found"), got->version));
    state.release.set(*got);
  } else {
    set_update_status(state, fmt::format("{} (v{})", tr("upd.current"), kProgramVersion));
  }
}

void install_update_thread(ReleaseInfo release, SharedStateRef state, const UpdateHooks& hooks) {
  std::string failure = install_once(*state, release, hooks);
  set_update_status(*state, fmt::format("Update fehlgeschlagen: {}", failure));
}

void auto_update_loop(SharedStateRef state, const UpdateHooks& hooks, std::stop_token stop) {
  Clock& clock = *hooks.clock;
  auto install = [&](const ReleaseInfo& release) {
    set_update_status(*state, install_text(release));
    std::string failure = install_once(*state, release, hooks);
    set_update_status(*state, fmt::format("Update fehlgeschlagen: {}", failure));
  };
  while (!stop.stop_requested()) {
    auto got = hooks.fetch();
    if (!got) {
      set_update_status(*state, fmt::format("Update-Pruefung: {}", got.error()));
    } else if (version_newer(got->version, kProgramVersion)) {
      state->release.set(*got);
      set_update_status(
          *state, fmt::format("Update {} verfuegbar (dieser Stand: {})", got->version, kProgramVersion));
      if (may_install(*state)) {
        install(*got);
        if (!sleep_minutes(30, clock, stop)) return;
        continue;
      }
    } else {
      state->release.set(std::nullopt);
      set_update_status(*state, fmt::format("Aktuell (v{})", kProgramVersion));
    }
    // At most one installation per 30 minutes; a release found by any check
    // is installed at the first minute that allows it.
    for (int minute = 1; minute <= 30; ++minute) {
      if (!sleep_minutes(1, clock, stop)) return;
      auto found = state->release.get();
      if (found && may_install(*state)) {
        install(*found);
        if (!sleep_minutes(30 - minute, clock, stop)) return;
        break;
      }
    }
  }
}

void start_auto_update(SharedStateRef state) {
  cleanup_update_files();
  std::thread([state = std::move(state)] { auto_update_loop(state, default_update_hooks()); }).detach();
}

int update_job(Startup& s) {
  cleanup_update_files();
  print_line(stdout, fmt::format("lokal: {}", kProgramVersion));
  auto release = fetch_release_info();
  if (!release) {
    print_line(stdout, "FAIL: " + release.error());
    return 1;
  }
  print_line(stdout, fmt::format("relay: {} ({} Bytes, {}...)", release->version, release->mac_size,
                                 release->mac_sha256.substr(0, 12)));
  if (!version_newer(release->version, kProgramVersion)) {
    print_line(stdout, "schon aktuell");
    return 0;
  }
  print_line(stdout, "installiere...");
  auto file = download_update(*release);
  if (!file) {
    print_line(stdout, "FAIL: " + file.error());
    return 1;
  }
  print_line(stdout, fmt::format("geladen + Pruefsumme ok: {}", file->string()));
  if (has_arg(s.args, "--dry")) {
    discard_download(*file);
    print_line(stdout, "DRY: nicht ersetzt");
    return 0;
  }
  auto replaced = replace_current_executable(*file);
  discard_download(*file);
  if (!replaced) {
    print_line(stdout, "FAIL: " + replaced.error());
    return 1;
  }
  print_line(stdout, fmt::format("UPDATE OK -> {}", replaced->string()));
  return 0;
}

int apply_update_job(Startup& s) {
  const fs::path new_file = arg_at(s.args, "--apply-update", 1).value_or("");
  const fs::path target = arg_at(s.args, "--apply-update", 2).value_or("");
  Clock& clock = steady_clock();
  // The program that started this one may still be ending.
  clock.sleep_for(600ms);
  std::string last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto swapped = swap_executable(new_file, target);
    if (swapped) {
      print_line(stdout, fmt::format("Update eingespielt: {}", target.string()));
      return 0;
    }
    last = swapped.error();
    clock.sleep_for(400ms);
  }
  print_line(stderr, fmt::format("Update fehlgeschlagen: {}", last));
  clock.sleep_for(4s);
  return 1;
}

}  // namespace ze
