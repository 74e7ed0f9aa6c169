#pragma once
// Texts on the clipboard of a test's X display, set and read with xclip.
// Header-only.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/support.h"

namespace ze::test {

class XclipTexts {
 public:
  // Sets the text on the display's clipboard. The returned xclip owns the
  // selection until another client takes it or the test ends.
  Child& set(const Xvfb& x, const std::string& text) {
    auto file = files_.path() / ("clip" + std::to_string(owners_.size()));
    write_file(file, text);
    owners_.push_back(
        std::make_unique<Child>(std::vector<std::string>{"/usr/bin/xclip", "-verbose", "-selection",
                                                         "clipboard", "-i", file.string()},
                                std::map<std::string, std::string>{{"DISPLAY", x.display()}}));
    return *owners_.back();
  }

  static std::string get(const Xvfb& x) {
    Child reader({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, {{"DISPLAY", x.display()}});
    reader.wait_exit(std::chrono::seconds(5));
    return reader.output();
  }

  static bool arrives(const Xvfb& x, const std::string& text, std::chrono::milliseconds timeout) {
    std::string last;
    return wait_for(
        x, [&](const std::string& now) { return now == text; }, last, timeout);
  }

  // Reads the clipboard until its text passes `wanted`; `text` keeps the
  // text read last. What a click copies is there only once the window has
  // handled the click, which on a busy machine may take many seconds, so a
  // single read right after the click proves nothing.
  static bool wait_for(const Xvfb& x, const std::function<bool(const std::string&)>& wanted,
                       std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return wait_until(
        [&] {
          text = get(x);
          return wanted(text);
        },
        timeout, std::chrono::milliseconds(100));
  }

  // Waits until the owner has handed its text out `times` times. A clipboard
  // watch asks once per read, so this shows that a watch has seen the text.
  static bool handed_out(Child& owner, int times, std::chrono::milliseconds timeout) {
    return owner.wait_for_output("selection request number " + std::to_string(times + 1), timeout);
  }

 private:
  TempDir files_;
  std::vector<std::unique_ptr<Child>> owners_;
};

}  // namespace ze::test
