#pragma once
// Plain-text clipboard on X11: our own owner and reader of the CLIPBOARD
// selection, on a connection and hidden window of its own, served by one
// background thread so that other programs can paste from us at any time.

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace ze {

// The system clipboard as plain UTF-8 text.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The current text; none when the clipboard holds no text.
  virtual Result<std::optional<std::string>> read_text() = 0;
  // Takes over the clipboard with the text.
  virtual Status write_text(const std::string& text) = 0;
};

// Fails with "no pasteboard" when the display cannot be opened (empty
// name: $DISPLAY). What we wrote stays available while the object lives.
Result<std::unique_ptr<Pasteboard>> open_x11_pasteboard(const std::string& display_name = {});

// A handle on the process's one lasting clipboard owner of that display:
// a text written through it stays available to other programs after the
// handle is gone, until another program copies or the process ends, as
// users expect of a clipboard. Fails like open_x11_pasteboard.
Result<std::unique_ptr<Pasteboard>> open_lasting_x11_pasteboard(const std::string& display_name = {});

}  // namespace ze
