#include "app/reports.h"

#include <cstdio>

#include "core/config.h"

namespace ze {

std::uint32_t report_count(const Args& args, std::string_view sw, std::uint32_t fallback) {
  auto text = arg_after(args, sw);
  if (!text) return fallback;
  return parse_arg_u32(*text).value_or(fallback);
}

int emit_report(std::string_view file_name, const std::string& report) {
  auto kept = write_file_whole(config_dir() / file_name, report, false);
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (!kept) std::fprintf(stderr, "Warnung: %s\n", kept.error().c_str());
  return 0;
}

JobFn report_job(std::string file_name, std::function<std::string()> make) {
  return [file_name = std::move(file_name), make = std::move(make)](Startup&) {
    return emit_report(file_name, make());
  };
}

JobFn counted_report_job(Job job, std::uint32_t fallback, std::string file_name,
                         std::function<std::string(std::uint32_t)> make) {
  return [job, fallback, file_name = std::move(file_name), make = std::move(make)](Startup& s) {
    return emit_report(file_name, make(report_count(s.args, switch_row(job).switches[0], fallback)));
  };
}

}  // namespace ze
