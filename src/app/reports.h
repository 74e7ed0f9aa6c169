#pragma once
// The report modes of the command line: one diagnosis runs, its text is kept
// in the configuration folder and printed. The exit code is 0 whatever the
// diagnosis found: scripts read the verdict from the text, where a failure
// shows as its own line.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/startup.h"

namespace ze {

// The count after the first occurrence of the switch; fallback when it is
// missing or no unsigned 32-bit decimal.
std::uint32_t report_count(const Args& args, std::string_view sw, std::uint32_t fallback);

// Keeps the report as file_name in the configuration folder (replacing an
// older one) and prints it with a closing line feed. A report that cannot be
// kept is printed all the same, with a warning on standard error.
int emit_report(std::string_view file_name, const std::string& report);

// A report mode without a count.
JobFn report_job(std::string file_name, std::function<std::string()> make);
// A report mode whose count follows the job's switch.
JobFn counted_report_job(Job job, std::uint32_t fallback, std::string file_name,
                         std::function<std::string(std::uint32_t)> make);

}  // namespace ze
