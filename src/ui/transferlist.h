#pragma once
// The transfer list at the bottom of the main window: one line per file of
// the current or last session, both directions, with its progress or
// outcome, under a heading that creates the download folder and clears the
// ended rows. The frame copies the rows once; nothing is drawn under their
// lock.

#include <string>
#include <vector>

#include "common/result.h"
#include "core/shared.h"

namespace ze {

struct MainApp;

// What one row shows, left to right.
struct TransferRowLook {
  std::string arrow;  // "->" outgoing, "<-" incoming
  enum class Kind { failed, done, progress } kind = Kind::progress;
  std::string text;       // the status, "fertig", or the percentage
  float fraction = 0;     // the bar's fill, 0..1
  std::string megabytes;  // "{done}/{total} MB" with one decimal
};
TransferRowLook transfer_row_look(const TransferRow& row);

// The panel's height for this many rows: the heading and up to 96 points
// of rows, which scroll beyond that.
float transfer_list_height(std::size_t rows);

// Draws the list into the current panel and carries out "Liste leeren".
void transfer_list_window(MainApp& app, const std::vector<TransferRow>& rows);

// Creates the download folder with its parents; a failure is not reported.
void ensure_download_dir(SharedState& shared);
// Creates the download folder and shows it with the desktop's opener
// (xdg-open, or the program named by QX_OPENER).
Status open_download_dir(SharedState& shared);

// The paths the file dialog printed, one a line, in order.
std::vector<std::string> picked_paths(const std::string& output);

// Asks the user for files to send with the desktop's file dialog (zenity,
// or the program named by QX_FILE_DIALOG), run as an argument vector.
// Empty when the dialog was cancelled; the text of a dialog that could not
// be started goes to `error`.
std::vector<std::string> pick_files_to_send(std::string& error);

struct PickedFiles {
  std::vector<std::string> paths;
  std::string error;
};

}  // namespace ze
