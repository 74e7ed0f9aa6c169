// File transfer: received names, the disk side, the receiver driven by a
// scripted peer, the sender's window and failures, and two sides joined.

#include "viewer/xfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/support.h"
#include "viewer/xfer_disk.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::read_file;
using test::wait_until;
using test::write_file;

// ---- names ---------------------------------------------------------------------

TEST(TransferNames, CleanedNamesStayPlainNamesInsideTheFolder) {
  const std::string long_stem(300, 'a');
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"/etc/passwd", "passwd"},
      {"C:\\Users\\x\\bericht.pdf", "bericht.pdf"},
      {"..\\..\\x", "x"},
      {"a:b?.txt", "a_b_.txt"},
      {"<>\"|*", "_____"},
      {" .hidden. ", "hidden"},
      {".bashrc", "bashrc"},
      {"..", "datei"},
      {"...", "datei"},
      {"", "datei"},
      {"dir/", "datei"},
      {"a\nb", "a_b"},
      {"x\x7fy\x01", "x_y_"},
      {"c1\xc2\x85x", "c1_x"},                                      // U+0085, a C1 control
      {"evil\xe2\x80\xaegpj.exe", "evil_gpj.exe"},                  // U+202E turns the shown name around
      {"a\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f.txt", "a_x__.txt"},  // isolates and a right-to-left mark
      {"\xc2\xa0.\xe3\x80\x80name\xe3\x80\x80", "name"},            // no-break and ideographic spaces
      {"con", "con"},
      {"\xff.txt", "\xef\xbf\xbd.txt"},
      {"gr\xc3\xbc\xc3\x9f.txt", "gr\xc3\xbc\xc3\x9f.txt"},
      {long_stem + ".pdf", std::string(kMaxCleanName - 4, 'a') + ".pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string cleaned = clean_file_name(c.in);
    EXPECT_EQ(cleaned, c.out);
    EXPECT_LE(cleaned.size(), kMaxCleanName);
    EXPECT_EQ(cleaned.find('/'), std::string::npos);
  }
  // A cut inside a multi-byte character keeps whole characters only.
  std::string umlauts;
  for (int i = 0; i < 150; ++i) umlauts += "\xc3\xbc";
  const std::string cut = clean_file_name(umlauts);
  EXPECT_EQ(cut.size(), kMaxCleanName);
  EXPECT_EQ(cut, umlauts.substr(0, kMaxCleanName));
}

TEST(TransferNames, NumberedNamesSplitAtTheLastDot) {
  EXPECT_EQ(numbered_name("bericht.pdf", 2), "bericht (2).pdf");
  EXPECT_EQ(numbered_name("archiv.tar.gz", 3), "archiv.tar (3).gz");
  EXPECT_EQ(numbered_name("README", 2), "README (2)");
}

TEST(TransferDisk, CreationIsExclusiveAndRenamesNeverReplace) {
  test::TempDir dir;
  auto folder = open_folder(dir.str());
  ASSERT_TRUE(folder);
  write_file(dir.path() / "bericht.pdf", "alt");
  test::TempDir outside;
  write_file(outside.path() / "ziel", "draussen");
  fs::create_symlink(outside.path() / "ziel", dir.path() / "link.txt");

  for (const auto& [name, expected] :
       std::vector<std::pair<std::string, std::string>>{{"bericht.pdf", "bericht (2).pdf"},
                                                        {"bericht.pdf", "bericht (3).pdf"},
                                                        {"link.txt", "link (2).txt"},
                                                        {"neu", "neu"}}) {
    auto created = create_unique_file(*folder, name);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->name, expected);
  }
  EXPECT_EQ(read_file(dir.path() / "bericht.pdf"), "alt");
  EXPECT_EQ(read_file(outside.path() / "ziel"), "draussen");

  write_file(dir.path() / "teil.bin.unvollstaendig", "frueher");
  write_file(dir.path() / "teil.bin", "jetzt");
  auto renamed = rename_incomplete(*folder, "teil.bin");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*renamed, "teil.bin (2).unvollstaendig");
  EXPECT_EQ(read_file(dir.path() / "teil.bin.unvollstaendig"), "frueher");
  EXPECT_EQ(read_file(dir.path() / *renamed), "jetzt");
  EXPECT_FALSE(fs::exists(dir.path() / "teil.bin"));
}

TEST(TransferDisk, ANameThatCannotBeMadeUniqueIsRefused) {
  test::TempDir dir;
  auto folder = open_folder(dir.str());
  ASSERT_TRUE(folder);
  write_file(dir.path() / "x", "");
  for (unsigned n = 2; n <= 9999; ++n) write_file(dir.path() / numbered_name("x", n), "");
  write_file(dir.path() / ("x." + std::to_string(::getpid())), "alt");
  EXPECT_FALSE(create_unique_file(*folder, "x"));
  EXPECT_EQ(read_file(dir.path() / ("x." + std::to_string(::getpid()))), "alt");
}

// ---- checks --------------------------------------------------------------------

TEST(TransferChecks, DataMustContinueWhatWasReceivedAndStayInsideTheOffer) {
  const struct {
    std::uint64_t received, size, offset, count;
    bool ok;
  } cases[] = {
      {0, 100, 0, 100, true},      {0, 0, 0, 0, true},
      {50, 100, 50, 50, true},     {50, 100, 10, 20, true},  // a resend of earlier bytes
      {50, 100, 51, 1, false},                               // skips ahead
      {0, 100, 0, 101, false},                               // runs past the offer
      {90, 100, 90, 11, false},    {0, 100, 100, 1, false},
      {0, UINT64_MAX, 0, 1, true}, {UINT64_MAX, UINT64_MAX, UINT64_MAX, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.received << " " << c.size << " " << c.offset << " " << c.count);
    EXPECT_EQ(file_data_problem(c.received, c.size, c.offset, c.count).empty(), c.ok);
  }
}

TEST(TransferChecks, FailureReportsFindTheirDirection) {
  const std::uint32_t host = kHostFirstTransferId, viewer = kViewerFirstTransferId;
  const struct {
    std::uint32_t id;
    bool ok, in, out;
    std::uint32_t own;
    EndTarget target;
  } cases[] = {
      {1, true, true, true, viewer, EndTarget::incoming},  // only a sender ends a file well
      {1, true, false, true, viewer, EndTarget::none},
      {1, false, true, true, viewer, EndTarget::outgoing},  // our own numbering
      {1, false, true, true, host, EndTarget::incoming},
      {host, false, true, true, host, EndTarget::outgoing},
      {host, false, true, true, viewer, EndTarget::incoming},
      {7, false, true, false, viewer, EndTarget::incoming},
      {7, false, false, true, host, EndTarget::outgoing},
      {7, false, false, false, viewer, EndTarget::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " ok " << c.ok << " in " << c.in << " out " << c.out);
    EXPECT_EQ(file_end_target(c.id, c.ok, c.in, c.out, c.own), c.target);
  }
  EXPECT_EQ(next_transfer_id(1, viewer), 2u);
  EXPECT_EQ(next_transfer_id(0x7fffffffu, viewer), 1u);
  EXPECT_EQ(next_transfer_id(host, host), host + 1);
  EXPECT_EQ(next_transfer_id(0xffffffffu, host), host);
}

TEST(TransferRows, TheListHoldsFortyOneRowsAndReplacesByIdAndDirection) {
  auto shared = make_shared_state({});
  for (std::uint32_t id = 1; id <= 41; ++id)
    update_transfer_row(*shared, TransferRow{"f", {}, 0, 0, id, false, false});
  update_transfer_row(*shared, TransferRow{"in", {}, 0, 0, 1, true, false});  // same id, other direction
  auto rows = shared->transfer_rows.get();
  ASSERT_EQ(rows.size(), 41u);
  EXPECT_EQ(rows.front().id, 2u);
  EXPECT_TRUE(rows.back().incoming);
  update_transfer_row(*shared, TransferRow{"neu", "x", 0, 0, 5, false, true});
  rows = shared->transfer_rows.get();
  ASSERT_EQ(rows.size(), 41u);
  EXPECT_EQ(rows[3].name, "neu");

  clear_ended_transfer_rows(*shared);
  rows = shared->transfer_rows.get();
  EXPECT_EQ(rows.size(), 40u);
  for (const auto& r : rows) EXPECT_NE(r.name, "neu");
}

// ---- the receiver, driven by a scripted peer ----------------------------------

struct Recorder {
  std::mutex mutex;
  std::vector<SessionMessage> sent;
  TransferSend callback() {
    return [this](SessionMessage m) {
      std::lock_guard lock(mutex);
      sent.push_back(std::move(m));
    };
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (auto& m : sent)
      if (auto* x = std::get_if<T>(&m)) out.push_back(*x);
    return out;
  }
};

msg::Bytes pattern(std::size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  msg::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

std::string as_text(const msg::Bytes& b) {
  return std::string(b.begin(), b.end());
}

class Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = root.path() / "Downloads";
    shared->download_folder.set(folder.string());
    transfers = new_transfers(shared, recorder.callback(), {.first_id = kHostFirstTransferId});
  }

  void give(SessionMessage m) { receive_transfer_message(*transfers, m); }
  // Ends the session side: waits for the writer, so the disk is settled.
  void finish() { finish_transfers(*transfers); }
  std::optional<TransferRow> row(std::uint32_t id, bool incoming = true) {
    for (auto& r : shared->transfer_rows.get())
      if (r.id == id && r.incoming == incoming) return r;
    return std::nullopt;
  }
  std::set<std::string> names() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }

  test::TempDir root;
  fs::path folder;
  SharedStateRef shared = make_shared_state({});
  Recorder recorder;
  std::shared_ptr<Transfers> transfers;
};

TEST_F(Receiver, HostileNamesLandInsideTheFolderOrAreRefusedAndNothingOutsideChanges) {
  fs::create_directories(folder);
  write_file(root.path() / "passwd", "draussen");
  write_file(folder / "bericht.pdf", "alt");
  fs::create_symlink(root.path() / "passwd", folder / "falle.txt");
  const struct {
    std::string offered;
    std::string stored;
  } cases[] = {
      {"../x", "x"},
      {"/etc/passwd", "passwd"},
      {"../passwd", "passwd (2)"},
      {".bashrc", "bashrc"},
      {"a\nb", "a_b"},
      {"con", "con"},
      {std::string(300, 'n'), std::string(kMaxCleanName, 'n')},
      {"bericht.pdf", "bericht (2).pdf"},
      {"falle.txt", "falle (2).txt"},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    const auto body = pattern(10, id);
    give(msg::FileOffer{id, body.size(), c.offered});
    give(msg::FileData{id, 0, body});
    give(msg::FileEnd{id, true, {}});
    ++id;
  }
  finish();
  id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    EXPECT_EQ(read_file(folder / c.stored), as_text(pattern(10, id)));
    auto r = row(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, c.stored);
    EXPECT_TRUE(r->finished);
    EXPECT_EQ(r->status, "");
    ++id;
  }
  EXPECT_EQ(read_file(root.path() / "passwd"), "draussen");
  EXPECT_EQ(read_file(folder / "bericht.pdf"), "alt");
  EXPECT_TRUE(fs::is_symlink(folder / "falle.txt"));
  std::set<std::string> outside;
  for (auto& e : fs::directory_iterator(root.path())) outside.insert(e.path().filename().string());
  EXPECT_EQ(outside, (std::set<std::string>{"Downloads", "passwd"}));
}

TEST_F(Receiver, AcknowledgesEveryHalfMebibyteWrittenAndOnceMoreAtTheEnd) {
  const auto body = pattern(3 * kTransferChunk * 8 + 5);  // 1.5 MiB + 5
  give(msg::FileOffer{9, body.size(), "daten.bin"});
  for (std::size_t at = 0; at < body.size(); at += kTransferChunk) {
    const auto end = std::min(body.size(), at + kTransferChunk);
    give(msg::FileData{9, at, msg::Bytes(body.begin() + at, body.begin() + end)});
  }
  give(msg::FileEnd{9, true, {}});
  finish();
  EXPECT_EQ(read_file(folder / "daten.bin"), as_text(body));
  std::vector<std::uint64_t> acks;
  for (auto& a : recorder.all<msg::FileAck>()) acks.push_back(a.count);
  EXPECT_EQ(acks, (std::vector<std::uint64_t>{524288, 1048576, 1572864, body.size()}));
  EXPECT_EQ(row(9), (TransferRow{"daten.bin", "", body.size(), body.size(), 9, true, true}));
}

TEST_F(Receiver, BrokenOrShortDataFailsTheFileAndKeepsItAsIncomplete) {
  const struct {
    const char* name;
    std::vector<SessionMessage> script;
    std::string status_start;
  } cases[] = {
      {"sprung.bin",
       {msg::FileData{1, 0, pattern(10)}, msg::FileData{1, 20, pattern(10)}, msg::FileEnd{1, true, {}}},
       "Daten ueberspringen 10 Bytes"},
      {"zuviel.bin",
       {msg::FileData{1, 0, pattern(101)}, msg::FileEnd{1, true, {}}},
       "mehr Daten als angeboten"},
      {"kurz.bin",
       {msg::FileData{1, 0, pattern(60)}, msg::FileEnd{1, true, {}}},
       "nur 60 von 100 Bytes empfangen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.sent.clear();
    SetUp();
    give(msg::FileOffer{1, 100, c.name});
    for (const auto& m : c.script) give(m);
    finish();
    auto r = row(1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->finished);
    EXPECT_TRUE(r->status.starts_with(c.status_start)) << r->status;
    EXPECT_FALSE(fs::exists(folder / c.name));
    EXPECT_TRUE(fs::exists(folder / (std::string(c.name) + ".unvollstaendig")));
    auto ends = recorder.all<msg::FileEnd>();
    ASSERT_FALSE(ends.empty());
    EXPECT_FALSE(ends.front().finished);
    EXPECT_EQ(ends.front().reason, r->status);
  }
}

TEST_F(Receiver, SenderAbortDeletesAndSessionEndKeepsThePartialFile) {
  give(msg::FileOffer{1, 100, "weg.bin"});
  give(msg::FileData{1, 0, pattern(10)});
  give(msg::FileEnd{1, false, {}});
  give(msg::FileOffer{2, 100, "halb.bin"});
  give(msg::FileData{2, 0, pattern(40)});
  ASSERT_TRUE(wait_until([&] { return row(2).has_value(); }, 5s));
  finish();
  EXPECT_EQ(row(1)->status, "abgebrochen");
  EXPECT_FALSE(fs::exists(folder / "weg.bin"));
  EXPECT_EQ(row(2)->status, "Sitzung beendet");
  EXPECT_TRUE(row(2)->finished);
  EXPECT_EQ(names(), (std::set<std::string>{"halb.bin.unvollstaendig"}));
  EXPECT_EQ(read_file(folder / "halb.bin.unvollstaendig"), as_text(pattern(40)));
  // Nothing is taken after the end.
  give(msg::FileOffer{3, 1, "spaet.bin"});
  EXPECT_FALSE(row(3));
}

TEST_F(Receiver, AFolderThatCannotBeUsedRefusesTheOffer) {
  write_file(folder, "eine Datei statt eines Ordners");
  give(msg::FileOffer{4, 10, "x.bin"});
  finish();
  auto r = row(4);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->finished);
  EXPECT_FALSE(r->status.empty());
  auto ends = recorder.all<msg::FileEnd>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].transfer, 4u);
  EXPECT_FALSE(ends[0].finished);
}

// ---- the sender ----------------------------------------------------------------

class SenderTest : public ::testing::Test {
 protected:
  std::optional<TransferRow> row(std::uint32_t id) {
    for (auto& r : shared->transfer_rows.get())
      if (r.id == id && !r.incoming) return r;
    return std::nullopt;
  }
  test::TempDir dir;
  SharedStateRef shared = make_shared_state({});
  Recorder recorder;
};

TEST_F(SenderTest, MissingFilesAndFoldersEndAtOnceWithoutMessages) {
  auto t = new_transfers(shared, recorder.callback());
  send_file(*t, dir.path() / "fehlt.bin");
  send_file(*t, dir.path());
  finish_transfers(*t);
  auto rows = shared->transfer_rows.get();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "fehlt.bin");
  EXPECT_TRUE(rows[0].finished);
  EXPECT_FALSE(rows[0].status.empty());
  EXPECT_EQ(rows[1].status, "Ordner werden (noch) nicht uebertragen");
  EXPECT_TRUE(recorder.all<msg::FileOffer>().empty());
}

TEST_F(SenderTest, AWindowWithoutAcknowledgementsStallsAndEndsWithItsText) {
  ManualClock clock;
  write_file(dir.path() / "gross.bin", as_text(pattern(5 << 20)));
  auto t = new_transfers(shared, recorder.callback(), {.clock = &clock});
  send_file(*t, dir.path() / "gross.bin");
  ASSERT_TRUE(wait_until([&] { return row(1) && row(1)->finished; }, 20s));
  EXPECT_EQ(row(1)->status, "Gegenstelle antwortet nicht");
  // Exactly the window went out: 64 chunks of 64 KiB, in order.
  auto data = recorder.all<msg::FileData>();
  ASSERT_EQ(data.size(), 64u);
  for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i].offset, i * kTransferChunk);
  auto ends = recorder.all<msg::FileEnd>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].reason, "Gegenstelle antwortet nicht");
  finish_transfers(*t);
}

TEST_F(SenderTest, TheReceiversFailureStaysTheRowsTextAndStopsTheSender) {
  write_file(dir.path() / "gross.bin", as_text(pattern(5 << 20)));
  auto t = new_transfers(shared, recorder.callback());
  send_file(*t, dir.path() / "gross.bin");
  ASSERT_TRUE(wait_until([&] { return recorder.all<msg::FileData>().size() == 64; }, 20s));
  receive_transfer_message(*t, msg::FileEnd{1, false, "Platte voll"});
  ASSERT_TRUE(wait_until([&] { return row(1) && row(1)->finished; }, 5s));
  finish_transfers(*t);  // joins the sender
  EXPECT_EQ(row(1)->status, "Platte voll");
  EXPECT_TRUE(recorder.all<msg::FileEnd>().empty());  // nothing to tell a peer that gave up
  EXPECT_EQ(recorder.all<msg::FileData>().size(), 64u);
}

TEST_F(SenderTest, ASessionEndStopsTheSenderWithItsText) {
  write_file(dir.path() / "gross.bin", as_text(pattern(5 << 20)));
  auto t = new_transfers(shared, recorder.callback());
  send_file(*t, dir.path() / "gross.bin");
  ASSERT_TRUE(wait_until([&] { return recorder.all<msg::FileData>().size() == 64; }, 20s));
  finish_transfers(*t);
  EXPECT_EQ(row(1)->status, "Sitzung beendet");
  auto ends = recorder.all<msg::FileEnd>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].reason, "Sitzung beendet");
}

TEST_F(SenderTest, AtMostFourFilesAreOnTheWayAtOnce) {
  auto t = new_transfers(shared, recorder.callback());
  for (int i = 0; i < 6; ++i) {
    const fs::path path = dir.path() / ("f" + std::to_string(i));
    write_file(path, as_text(pattern(5 << 20, i)));
    send_file(*t, path);
  }
  // Four full windows, none acknowledged: the other two files wait.
  ASSERT_TRUE(wait_until([&] { return recorder.all<msg::FileData>().size() == 4 * 64; }, 20s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder.all<msg::FileOffer>().size(), 4u);
  finish_transfers(*t);
  for (std::uint32_t id = 1; id <= 6; ++id) {
    ASSERT_TRUE(row(id));
    EXPECT_TRUE(row(id)->finished);
    EXPECT_EQ(row(id)->status, "Sitzung beendet");
  }
}

// ---- two sides joined ----------------------------------------------------------

// A viewer side and a host side whose messages go straight to each other.
struct Pair {
  test::TempDir viewer_dir, host_dir, files;
  SharedStateRef viewer_state = make_shared_state({}), host_state = make_shared_state({});
  std::shared_ptr<Transfers> viewer, host;

  Pair() {
    viewer_state->download_folder.set((viewer_dir.path() / "in").string());
    host_state->download_folder.set((host_dir.path() / "in").string());
    viewer = new_transfers(viewer_state, [this](SessionMessage m) { receive_transfer_message(*host, m); });
    host = new_transfers(host_state, [this](SessionMessage m) { receive_transfer_message(*viewer, m); },
                         {.first_id = kHostFirstTransferId});
  }
  ~Pair() {
    finish_transfers(*viewer);
    finish_transfers(*host);
  }
  static std::optional<TransferRow> row(SharedState& s, bool incoming) {
    for (auto& r : s.transfer_rows.get())
      if (r.incoming == incoming) return r;
    return std::nullopt;
  }
};

TEST(TransferPair, FilesOfEverySizeArriveWholeInBothDirectionsAtOnce) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kTransferChunk, std::size_t{(5 << 20) + 1}}) {
    SCOPED_TRACE(size);
    Pair p;
    const std::string there = as_text(pattern(size, 3)), back = as_text(pattern(size, 4));
    write_file(p.files.path() / "hin.bin", there);
    write_file(p.files.path() / "her.bin", back);
    send_file(*p.viewer, p.files.path() / "hin.bin");
    send_file(*p.host, p.files.path() / "her.bin");
    auto done = [&](SharedState& s) {
      auto out = Pair::row(s, false), in = Pair::row(s, true);
      return out && out->finished && in && in->finished;
    };
    ASSERT_TRUE(wait_until([&] { return done(*p.viewer_state) && done(*p.host_state); }, 30s));
    for (SharedState* s : {p.viewer_state.get(), p.host_state.get()}) {
      EXPECT_EQ(Pair::row(*s, false)->status, "");
      EXPECT_EQ(Pair::row(*s, false)->done, size);
      EXPECT_EQ(Pair::row(*s, true)->status, "");
    }
    EXPECT_EQ(read_file(p.host_dir.path() / "in" / "hin.bin"), there);
    EXPECT_EQ(read_file(p.viewer_dir.path() / "in" / "her.bin"), back);
  }
}

TEST(TransferPair, AFailureAboutOurFileNeverClosesThePeersFileOfTheSameNumber) {
  // The peer numbers its files like we do: both directions carry file 1.
  test::TempDir dir;
  auto shared = make_shared_state({});
  shared->download_folder.set((dir.path() / "in").string());
  Recorder recorder;
  auto t = new_transfers(shared, recorder.callback());
  write_file(dir.path() / "raus.bin", as_text(pattern(5 << 20)));
  send_file(*t, dir.path() / "raus.bin");  // our file 1
  receive_transfer_message(*t, msg::FileOffer{1, 4, "rein.bin"});
  receive_transfer_message(*t, msg::FileData{1, 0, pattern(4)});
  receive_transfer_message(*t, msg::FileEnd{1, false, "Platte voll"});  // about our file
  receive_transfer_message(*t, msg::FileEnd{1, true, {}});              // the peer's file is complete
  finish_transfers(*t);
  std::optional<TransferRow> out, in;
  for (auto& r : shared->transfer_rows.get()) (r.incoming ? in : out) = r;
  ASSERT_TRUE(out && in);
  EXPECT_EQ(out->status, "Platte voll");
  EXPECT_EQ(in->status, "");
  EXPECT_TRUE(in->finished);
  EXPECT_EQ(read_file(dir.path() / "in" / "rein.bin"), as_text(pattern(4)));
}

}  // namespace
}  // namespace ze
