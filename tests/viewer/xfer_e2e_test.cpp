// File transfer between real processes: the stand-in relay, a headless host
// on an X display, and `z-elmora --connect ... --sendfile`.

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "relay_client.h"
#include "support/headless_host.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using test::Child;
namespace fs = std::filesystem;

void write_random(const fs::path& path, std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  test::write_file(path, data);
}

bool same_content(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (!fs::exists(b, ec) || fs::file_size(a) != fs::file_size(b, ec)) return false;
  return test::read_file(a) == test::read_file(b);
}

class FileTransfer : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(const test::TempConfig& dir,
                                         const std::map<std::string, std::string>& extra = {}) {
    return test::session_env(dir, relay.url(), screen.display(), extra);
  }

  std::string start_host(std::map<std::string, std::string> extra = {}) {
    extra["QX_PASSWORD"] = "geheim12";
    const std::string id = test::start_headless_host(host, env(host_config, extra));
    EXPECT_EQ(id.size(), 11u) << host->output();
    return id;
  }

  std::unique_ptr<Child> send(const std::string& id, const fs::path& file) {
    return std::make_unique<Child>(std::vector<std::string>{test::program_path().string(), "--connect", id,
                                                            "geheim12", "--sendfile", file.string()},
                                   env(viewer_config));
  }

  fs::path host_folder() const { return host_config.path() / "Downloads" / "Z-Elmora"; }
  fs::path viewer_folder() const { return viewer_config.path() / "Downloads" / "Z-Elmora"; }

  test::Xvfb screen{"640x480x24"};
  test::TempConfig relay_dir, host_config, viewer_config;
  test::TempDir files;
  test::RelayProcess relay{relay_dir.path() / "ids.txt"};
  std::unique_ptr<Child> host;
};

TEST_F(FileTransfer, TheViewerSendsFilesOfEverySizeWhole) {
  const std::string id = start_host();
  ASSERT_EQ(id.size(), 11u);
  const std::size_t sizes[] = {0, 1, 65536, (5u << 20) + 1, 200u << 20};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "datei-" + std::to_string(size) + ".bin";
    write_random(files.path() / name, size, static_cast<unsigned>(size));
    auto viewer = send(id, files.path() / name);
    ASSERT_EQ(viewer->wait_exit(60s), 0) << viewer->output();
    const std::string out = viewer->output();
    EXPECT_NE(out.find("sending file " + (files.path() / name).string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("FILE OK: " + name + " (" + std::to_string(size) + " Bytes)\n"), std::string::npos)
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(FILE Tempo: [0-9.]+ MB/s)"))) << out;
    if (size == sizes[std::size(sizes) - 1])
      std::printf("200 MiB: %s", out.substr(out.find("FILE Tempo")).c_str());
    EXPECT_TRUE(
        test::wait_until([&] { return same_content(files.path() / name, host_folder() / name); }, 20s));
    fs::remove(files.path() / name);
    fs::remove(host_folder() / name);
  }
}

TEST_F(FileTransfer, TheHostSendsAFileTheViewerKeepsInItsDownloadFolder) {
  const fs::path file = files.path() / "vom-host.bin";
  write_random(file, (5u << 20) + 1, 7);
  const std::string id = start_host({{"QX_TEST_SENDFILE", file.string()}});
  ASSERT_EQ(id.size(), 11u);
  Child viewer({test::program_path().string(), "--connect", id, "geheim12", "100000"}, env(viewer_config));
  EXPECT_TRUE(test::wait_until([&] { return same_content(file, viewer_folder() / "vom-host.bin"); }, 60s))
      << viewer.output();
  // Only the one file arrived, under its own name.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(viewer_folder())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"vom-host.bin"});
}

TEST_F(FileTransfer, ARelayCutMidTransferLeavesAnIncompleteFileAndAFailedRow) {
  const std::string id = start_host();
  ASSERT_EQ(id.size(), 11u);
  const fs::path file = files.path() / "gross.bin";
  write_random(file, 100u << 20, 9);
  setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);  // for the relay's control client in this process
  test::TestClient control;
  auto connected = control.connect(relay.url());
  ASSERT_TRUE(connected) << connected.error();
  auto viewer = send(id, file);
  const fs::path partial = host_folder() / "gross.bin";
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::error_code ec;
        return fs::file_size(partial, ec) > (1u << 20) && !ec;
      },
      30s, 5ms))
      << viewer->output();
  ASSERT_TRUE(control.send_text(R"({"t":"test_cut","id":")" + id + R"("})"));
  ASSERT_TRUE(control.expect("test_ok"));

  EXPECT_EQ(viewer->wait_exit(60s), 1) << viewer->output();
  EXPECT_TRUE(std::regex_search(viewer->output(), std::regex(R"(FILE FAIL: gross\.bin - \S)")))
      << viewer->output();
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(host_folder() / "gross.bin.unvollstaendig"); }, 20s))
      << host->output();
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_LT(fs::file_size(host_folder() / "gross.bin.unvollstaendig"), fs::file_size(file));
}

}  // namespace
}  // namespace ze
