#include "ui/transferlist.h"

#include <fmt/format.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>

#include "core/config.h"
#include "core/texts.h"
#include "ui/mainapp.h"
#include "ui/widgets.h"
#include "viewer/xfer.h"

namespace ze {
namespace {

constexpr Colour kFailed = rgb(0xe67878);
constexpr Colour kDone = rgb(0x78dd78);
constexpr float kRowsHeight = 96;
constexpr float kRowHeight = 22;
constexpr float kHeadingHeight = 30;
constexpr float kBarWidth = 160;
constexpr const char* kDialogTitle = "Datei(en) an die Gegenstelle senden";

ImVec4 v4(Colour c) {
  return ImGui::ColorConvertU32ToFloat4(im(c));
}

bool transfer_list_header(SharedState& shared) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(std::string(tr("xfer.files")).c_str());
  ImGui::SameLine();
  if (ImGui::SmallButton(std::string(tr("xfer.open_folder")).c_str())) (void)open_download_dir(shared);
  ImGui::SameLine();
  return ImGui::SmallButton(std::string(tr("xfer.clear")).c_str());
}

void transfer_row_view(const TransferRow& row) {
  const TransferRowLook look = transfer_row_look(row);
  ImGui::TextUnformatted(look.arrow.c_str());
  ImGui::SameLine();
  ImGui::TextUnformatted(row.name.c_str());
  ImGui::SameLine();
  switch (look.kind) {
    case TransferRowLook::Kind::failed:
      ImGui::TextColored(v4(kFailed), "%s", look.text.c_str());
      break;
    case TransferRowLook::Kind::done:
      ImGui::TextColored(v4(kDone), "%s", look.text.c_str());
      break;
    case TransferRowLook::Kind::progress:
      ImGui::ProgressBar(look.fraction, ImVec2(kBarWidth, 0), look.text.c_str());
      ImGui::SameLine();
      ImGui::TextUnformatted(look.megabytes.c_str());
      break;
  }
}

}  // namespace

TransferRowLook transfer_row_look(const TransferRow& row) {
  TransferRowLook look;
  look.arrow = row.incoming ? "<-" : "->";
  if (!row.status.empty()) {
    look.kind = TransferRowLook::Kind::failed;
    look.text = row.status;
    return look;
  }
  if (row.finished) {
    look.kind = TransferRowLook::Kind::done;
    look.text = tr("xfer.done");
    return look;
  }
  const double p =
      row.total == 0 ? 0.0 : std::min(1.0, static_cast<double>(row.done) / static_cast<double>(row.total));
  look.fraction = static_cast<float>(p);
  look.text = fmt::format("{}%", static_cast<int>(p * 100));
  look.megabytes = fmt::format("{:.1f}/{:.1f} MB", static_cast<double>(row.done) / 1048576.0,
                               static_cast<double>(row.total) / 1048576.0);
  return look;
}

float transfer_list_height(std::size_t rows) {
  return kHeadingHeight + std::min(kRowsHeight, kRowHeight * static_cast<float>(rows)) + 12;
}

void transfer_list_window(MainApp& app, const std::vector<TransferRow>& rows) {
  const bool clear = transfer_list_header(*app.shared);
  ImGui::BeginChild("##transferrows", ImVec2(0, std::min(kRowsHeight, kRowHeight * rows.size())), false);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    transfer_row_view(rows[i]);
    ImGui::PopID();
  }
  ImGui::EndChild();
  if (clear) clear_ended_transfer_rows(*app.shared);
}

void ensure_download_dir(SharedState& shared) {
  std::error_code ec;
  std::filesystem::create_directories(shared.download_folder.get(), ec);  // a failure is not reported
}

Status open_download_dir(SharedState& shared) {
  ensure_download_dir(shared);
  const char* opener = std::getenv("QX_OPENER");
  const std::string program = opener && *opener ? opener : "xdg-open";
  if (!launch_program({program, shared.download_folder.get()}))
    return fail(fmt::format("Ordner kann nicht geoeffnet werden ({} fehlt)", program));
  return {};
}

std::vector<std::string> picked_paths(const std::string& output) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (end > start) paths.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

std::vector<std::string> pick_files_to_send(std::string& error) {
  const char* dialog = std::getenv("QX_FILE_DIALOG");
  const std::string program = dialog && *dialog ? dialog : "zenity";
  auto run = run_program(
      {program, "--file-selection", "--multiple", "--separator=\n", std::string("--title=") + kDialogTitle},
      1 << 20);
  if (!run) {
    error = fmt::format("Dateiauswahl nicht verfuegbar ({} fehlt)", program);
    return {};
  }
  if (run->exit_code != 0) return {};  // cancelled
  return picked_paths(run->output);
}

}  // namespace ze
