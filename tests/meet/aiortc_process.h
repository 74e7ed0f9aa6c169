// The aiortc meeting participant (tests/meet/aiortc_participant.py) as a
// child process speaking its line protocol on pipes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/support.h"

namespace ze::test {

// The aiortc participant with its standard input and output as pipes; the
// destructor kills and reaps it.
class AiortcProcess {
 public:
  explicit AiortcProcess(std::vector<std::string> args = {}) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::string script = (test::source_dir() / "tests/meet/aiortc_participant.py").string();
    // Built before the fork: the child of a threaded process must not allocate.
    std::vector<char*> argv{const_cast<char*>("python3"), script.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv("/usr/bin/python3", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    fcntl(from_, F_SETFL, O_NONBLOCK);
  }
  ~AiortcProcess() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  AiortcProcess(const AiortcProcess&) = delete;
  AiortcProcess& operator=(const AiortcProcess&) = delete;

  void write_text(const std::string& s) { EXPECT_EQ(::write(to_, s.data(), s.size()), ssize_t(s.size())); }
  void send_sdp(const std::string& tag, const std::string& sdp) {
    std::string text = tag + "\n";
    for (char c : sdp)
      if (c != '\r') text += c;
    write_text(text + "END\n");
  }
  // What it said since the last call: SDP texts by tag, other lines as they are.
  std::vector<std::pair<std::string, std::string>> messages() {
    char buf[8192];
    ssize_t n;
    while ((n = read(from_, buf, sizeof buf)) > 0) pending_.append(buf, static_cast<std::size_t>(n));
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (sdp_tag_) {
        if (line == "END") {
          out.emplace_back(*sdp_tag_, sdp_);
          sdp_tag_.reset();
          sdp_.clear();
        } else {
          sdp_ += line + "\r\n";
        }
      } else if (line == "OFFER" || line == "ANSWER") {
        sdp_tag_ = line;
      } else {
        out.emplace_back(line, "");
      }
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_, sdp_;
  std::optional<std::string> sdp_tag_;
};

}  // namespace ze::test
