#include "viewer/xfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/queue.h"
#include "common/utf8.h"
#include "core/config.h"
#include "core/runtime.h"
#include "viewer/xfer_disk.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

constexpr auto kWindowWait = 3ms;
constexpr auto kFinalWait = 5ms;
// What one file may have waiting for the disk: its window and one more
// message of the largest size a peer may send.
constexpr std::uint64_t kMaxQueuedPerFile = kTransferWindow + (std::uint64_t{512} << 10);
constexpr std::uint64_t kMaxQueuedTotal = std::uint64_t{64} << 20;

// Files sent at the same time; more wait for a free place, so that the
// windows of many files together never swamp the session's channel.
constexpr int kParallelSends = 4;
constexpr auto kSlotWait = 20ms;

constexpr const char* kSessionEnded = "Sitzung beendet";
constexpr const char* kNoAnswer = "Gegenstelle antwortet nicht";
constexpr const char* kAborted = "abgebrochen";
constexpr const char* kFolder = "Ordner werden (noch) nicht uebertragen";
constexpr const char* kWindowBroken = "Gegenstelle haelt das Sendefenster nicht ein";
constexpr const char* kShrunk = "Datei ist beim Lesen kuerzer geworden";

// ---- the sending side ----------------------------------------------------------

// One file being sent, shared by its thread and the receive path. The row
// is changed only under `mutex`, so the first failure text, and a finished
// mark, stay whoever writes next.
struct Outgoing {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t total = 0;
  std::atomic<std::uint64_t> acked{0};
  std::atomic<std::uint64_t> ack_messages{0};
  std::atomic<bool> peer_failed{false};
  std::mutex mutex;
  std::string peer_failure;
  TransferRow row;
};

// `done` empty keeps the count shown.
void change_row(SharedState& shared, Outgoing& out, std::optional<std::uint64_t> done, bool finished,
                std::string status) {
  std::lock_guard lock(out.mutex);
  if (out.row.status.empty()) out.row.status = std::move(status);
  out.row.finished = out.row.finished || finished;
  if (done) out.row.done = *done;
  update_transfer_row(shared, out.row);
}

void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t bytes) {
  std::uint64_t seen = value.load();
  while (seen < bytes && !value.compare_exchange_weak(seen, bytes)) {
  }
}

// The places for files being sent, shared by the sending threads of one
// side.
struct SendSlots {
  std::mutex mutex;
  std::condition_variable freed;
  int free = kParallelSends;

  // False when the cancel flag rose while waiting.
  bool acquire(const std::atomic<bool>& cancel) {
    std::unique_lock lock(mutex);
    while (free == 0) {
      if (cancel.load()) return false;
      freed.wait_for(lock, kSlotWait);
    }
    --free;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      ++free;
    }
    freed.notify_one();
  }
};

struct Sender {
  std::shared_ptr<Outgoing> out;
  std::shared_ptr<SendSlots> slots;
  std::filesystem::path path;
  TransferSend send;
  std::shared_ptr<std::atomic<bool>> cancel;
  SharedStateRef shared;
  Clock* clock;
  std::chrono::nanoseconds stall_limit;

  std::uint64_t sent = 0;
  std::uint64_t last_ack = 0;
  SteadyTime since{};

  std::string peer_failure() {
    std::lock_guard lock(out->mutex);
    return out->peer_failure;
  }

  // Ends the thread's work with a failure; a failure the peer reported
  // first is kept and needs no answer.
  void fail(const std::string& text) {
    if (out->peer_failed.load()) {
      change_row(*shared, *out, 0, true, peer_failure());
      return;
    }
    change_row(*shared, *out, 0, true, text);
    send(msg::FileEnd{out->id, false, text});
  }

  // True once the peer's acknowledgement stood still for too long.
  bool stalled() {
    const std::uint64_t acked = out->acked.load();
    if (acked != last_ack) {
      last_ack = acked;
      since = clock->now();
      return false;
    }
    return clock->now() - since > stall_limit;
  }

  std::optional<std::string> stop_reason() {
    if (cancel->load()) return std::string(kSessionEnded);
    if (out->peer_failed.load()) return peer_failure();
    return std::nullopt;
  }

  void run() {
    if (!slots->acquire(*cancel)) return fail(kSessionEnded);
    send_one();
    slots->release();
  }

  void send_one() {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return fail(system_error_text(errno));
    send(msg::FileOffer{out->id, out->total, out->name});
    since = clock->now();
    std::vector<std::uint8_t> buffer(kTransferChunk);
    for (;;) {
      if (auto reason = stop_reason()) return fail(*reason);
      while (sent - std::min(out->acked.load(), sent) >= kTransferWindow) {
        if (auto reason = stop_reason()) return fail(*reason);
        if (stalled()) return fail(kNoAnswer);
        clock->sleep_for(kWindowWait);
      }
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kTransferChunk, out->total - sent));
      ssize_t n = 0;
      if (want > 0) {
        do n = ::read(file.get(), buffer.data(), want);
        while (n < 0 && errno == EINTR);
      }
      if (n < 0) return fail(system_error_text(errno));
      if (n == 0) return finish();
      send(msg::FileData{out->id, sent, msg::Bytes(buffer.begin(), buffer.begin() + n)});
      sent += static_cast<std::uint64_t>(n);
      change_row(*shared, *out, sent, false, {});
    }
  }

  // All of the file is out: tell the peer and wait for its last answer.
  void finish() {
    if (sent < out->total) return fail(kShrunk);
    const std::uint64_t answers = out->ack_messages.load();
    send(msg::FileEnd{out->id, true, {}});
    last_ack = out->acked.load();
    since = clock->now();
    while (!(out->acked.load() >= sent && out->ack_messages.load() > answers)) {
      if (cancel->load() || out->peer_failed.load() || stalled()) break;
      clock->sleep_for(kFinalWait);
    }
    const std::uint64_t acked = out->acked.load();
    std::string status;
    if (out->peer_failed.load()) {
      status = peer_failure();
    } else if (acked < sent) {
      status = fmt::format("nur {} von {} Bytes bestaetigt", acked, sent);
    } else if (out->ack_messages.load() == answers) {
      status = cancel->load() ? kSessionEnded : kNoAnswer;
    }
    change_row(*shared, *out, std::min(sent, acked), true, std::move(status));
  }
};

// ---- the receiving side --------------------------------------------------------

struct WriteJob {
  enum class Kind { open, data, end, abort, interrupt } kind = Kind::data;
  std::uint64_t serial = 0;
  std::uint32_t id = 0;
  std::uint64_t number = 0;  // size (open) or offset (data)
  bool ok = false;
  std::string text{};  // name (open) or reason
  msg::Bytes data{};
  std::shared_ptr<std::atomic<std::uint64_t>> queued{};
};

// What the receive path knows of one incoming file.
struct Incoming {
  std::uint64_t serial = 0;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> queued = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The writer thread's own record of one file it writes.
struct WriterFile {
  Fd folder;
  Fd file;
  std::string name;
  std::uint32_t id = 0;
  std::uint64_t size = 0;
  std::uint64_t written = 0;
  std::uint64_t acked = 0;
};

class FileWriter {
 public:
  FileWriter(SharedStateRef shared, TransferSend send) : shared_(std::move(shared)), send_(std::move(send)) {}
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter() { stop(); }

  Status start() {
    auto thread = start_thread("Datei-Schreiber", [this] { run(); });
    if (!thread) return ze::fail(thread.error());
    thread_ = std::move(*thread);
    return {};
  }

  void push(WriteJob job) {
    queued_total_ += job.data.size();
    if (!jobs_.push(std::move(job))) queued_total_ -= job.data.size();
  }

  std::uint64_t queued_total() const { return queued_total_.load(); }

  void stop() {
    jobs_.close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    while (auto job = jobs_.pop()) {
      handle(*job);
      if (job->queued) *job->queued -= job->data.size();
      queued_total_ -= job->data.size();
    }
  }

  void row(const WriterFile& f, bool finished, std::string status) {
    update_transfer_row(*shared_,
                        TransferRow{f.name, std::move(status), f.size, f.written, f.id, true, finished});
  }

  void handle(WriteJob& job) {
    switch (job.kind) {
      case WriteJob::Kind::open:
        return open(job);
      case WriteJob::Kind::data:
        return write(job);
      case WriteJob::Kind::end:
        return end(job);
      case WriteJob::Kind::abort:
        return give_up(job.serial, job.text, true);
      case WriteJob::Kind::interrupt:
        return give_up(job.serial, job.text, false);
    }
  }

  void open(const WriteJob& job) {
    const std::string clean = clean_file_name(job.text);
    auto refuse = [&](const std::string& text) {
      send_(msg::FileEnd{job.id, false, text});
      update_transfer_row(*shared_, TransferRow{clean, text, job.number, 0, job.id, true, true});
    };
    const std::string folder_path = shared_->download_folder.get();
    std::error_code ec;
    std::filesystem::create_directories(folder_path, ec);  // a failure shows in the open below
    auto folder = open_folder(folder_path);
    if (!folder) return refuse(folder.error());
    auto created = create_unique_file(*folder, clean);
    if (!created) return refuse(created.error());
    WriterFile f{std::move(*folder), std::move(created->file), created->name, job.id, job.number, 0, 0};
    row(f, false, {});
    files_[job.serial] = std::move(f);
  }

  void write(const WriteJob& job) {
    auto it = files_.find(job.serial);
    if (it == files_.end()) return;
    WriterFile& f = it->second;
    std::size_t done = 0;
    while (done < job.data.size()) {
      const ssize_t n = ::pwrite(f.file.get(), job.data.data() + done, job.data.size() - done,
                                 static_cast<off_t>(job.number + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(it, n < 0 ? system_error_text(errno) : std::string("Schreibfehler"));
      done += static_cast<std::size_t>(n);
    }
    f.written = std::max(f.written, job.number + done);
    if (f.written - std::min(f.acked, f.written) >= kTransferAckStep) {
      f.acked = f.written;
      send_(msg::FileAck{f.id, f.written});
    }
    row(f, false, {});
  }

  // A file this side cannot finish: the partial data keeps its own name,
  // and the sender learns why.
  void fail(std::map<std::uint64_t, WriterFile>::iterator it, const std::string& text) {
    WriterFile f = std::move(it->second);
    files_.erase(it);
    f.file = Fd{};
    (void)rename_incomplete(f.folder, f.name);
    send_(msg::FileEnd{f.id, false, text});
    row(f, true, text);
  }

  void end(const WriteJob& job) {
    auto it = files_.find(job.serial);
    if (it == files_.end()) return;
    if (job.ok && it->second.written < it->second.size) {
      const std::uint64_t written = it->second.written, size = it->second.size;
      const std::uint32_t id = it->second.id;
      // Failure first: the sender must not take the acknowledgement as success.
      fail(it, fmt::format("nur {} von {} Bytes empfangen", written, size));
      send_(msg::FileAck{id, written});
      return;
    }
    WriterFile f = std::move(it->second);
    files_.erase(it);
    f.file = Fd{};
    if (!job.ok) ::unlinkat(f.folder.get(), f.name.c_str(), 0);  // the sender gave it up
    send_(msg::FileAck{f.id, f.written});
    row(f, true, job.ok ? std::string() : (job.text.empty() ? std::string(kAborted) : job.text));
  }

  // `tell` sends the reason to the peer; an empty reason leaves the row
  // alone (a newer offer under the same ID took it over).
  void give_up(std::uint64_t serial, const std::string& text, bool tell) {
    auto it = files_.find(serial);
    if (it == files_.end()) return;
    if (tell) return fail(it, text);
    WriterFile f = std::move(it->second);
    files_.erase(it);
    f.file = Fd{};
    (void)rename_incomplete(f.folder, f.name);
    if (!text.empty()) row(f, true, text);
  }

  SharedStateRef shared_;
  TransferSend send_;
  AsyncQueue<WriteJob> jobs_;
  std::atomic<std::uint64_t> queued_total_{0};
  std::map<std::uint64_t, WriterFile> files_;
  std::thread thread_;
};

}  // namespace

struct Transfers {
  Transfers(SharedStateRef s, TransferSend t, TransferOptions o)
      : shared(std::move(s)), send(std::move(t)), options(o), next_id(o.first_id) {}
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;
  ~Transfers() { finish_transfers(*this); }

  SharedStateRef shared;
  TransferSend send;
  TransferOptions options;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SendSlots> slots = std::make_shared<SendSlots>();

  std::mutex mutex;  // everything below
  std::map<std::uint32_t, Incoming> incoming;
  std::map<std::uint32_t, std::shared_ptr<Outgoing>> outgoing;
  std::uint32_t next_id;
  std::uint64_t next_serial = 1;
  std::unique_ptr<FileWriter> writer;
  std::vector<std::thread> senders;
  bool finished = false;
};

namespace {

void receive_offer(Transfers& t, const msg::FileOffer& m) {
  if (!t.writer) {
    auto writer = std::make_unique<FileWriter>(t.shared, t.send);
    if (auto started = writer->start(); !started) {
      capture_log(started.error());
      t.send(msg::FileEnd{m.transfer, false, started.error()});
      return;
    }
    t.writer = std::move(writer);
  }
  if (auto old = t.incoming.find(m.transfer); old != t.incoming.end()) {
    t.writer->push(WriteJob{.kind = WriteJob::Kind::interrupt, .serial = old->second.serial});
    t.incoming.erase(old);
  }
  Incoming in;
  in.serial = t.next_serial++;
  in.size = m.size;
  t.writer->push(WriteJob{
      .kind = WriteJob::Kind::open, .serial = in.serial, .id = m.transfer, .number = m.size, .text = m.name});
  t.incoming.emplace(m.transfer, std::move(in));
}

void receive_data(Transfers& t, const msg::FileData& m) {
  auto it = t.incoming.find(m.transfer);
  if (it == t.incoming.end()) return;
  Incoming& in = it->second;
  std::string problem = file_data_problem(in.received, in.size, m.offset, m.data.size());
  if (problem.empty() && (*in.queued + m.data.size() > kMaxQueuedPerFile ||
                          t.writer->queued_total() + m.data.size() > kMaxQueuedTotal))
    problem = kWindowBroken;
  if (!problem.empty()) {
    t.writer->push(WriteJob{.kind = WriteJob::Kind::abort, .serial = in.serial, .text = problem});
    t.incoming.erase(it);
    return;
  }
  in.received = std::max(in.received, m.offset + m.data.size());
  *in.queued += m.data.size();
  t.writer->push(WriteJob{.kind = WriteJob::Kind::data,
                          .serial = in.serial,
                          .number = m.offset,
                          .data = m.data,
                          .queued = in.queued});
}

void receive_end(Transfers& t, const msg::FileEnd& m) {
  auto in = t.incoming.find(m.transfer);
  auto out = t.outgoing.find(m.transfer);
  switch (file_end_target(m.transfer, m.finished, in != t.incoming.end(), out != t.outgoing.end(),
                          t.options.first_id)) {
    case EndTarget::incoming:
      t.writer->push(WriteJob{
          .kind = WriteJob::Kind::end, .serial = in->second.serial, .ok = m.finished, .text = m.reason});
      t.incoming.erase(in);
      break;
    case EndTarget::outgoing: {
      Outgoing& o = *out->second;
      const std::string text = m.reason.empty() ? std::string(kAborted) : m.reason;
      {
        std::lock_guard lock(o.mutex);
        if (o.peer_failure.empty()) o.peer_failure = text;
      }
      o.peer_failed.store(true);
      change_row(*t.shared, o, std::nullopt, true, text);
      break;
    }
    case EndTarget::none:
      break;
  }
}

void receive_ack(Transfers& t, const msg::FileAck& m) {
  auto it = t.outgoing.find(m.transfer);
  if (it == t.outgoing.end()) return;
  Outgoing& o = *it->second;
  raise_to(o.acked, m.count);
  o.ack_messages.fetch_add(1);
  if (o.total > 0 && m.count >= o.total) change_row(*t.shared, o, o.total, true, {});
}

std::string shown_name(const std::filesystem::path& path) {
  std::string name = utf8_lossy(path.filename().string());
  if (name.empty()) name = utf8_lossy(path.lexically_normal().parent_path().filename().string());
  return name.empty() ? std::string("datei") : name;
}

}  // namespace

std::shared_ptr<Transfers> new_transfers(SharedStateRef shared, TransferSend send, TransferOptions options) {
  return std::make_shared<Transfers>(std::move(shared), std::move(send), options);
}

void send_file(Transfers& t, const std::filesystem::path& path) {
  std::lock_guard lock(t.mutex);
  const std::uint32_t id = t.next_id;
  t.next_id = next_transfer_id(id, t.options.first_id);
  const std::string name = shown_name(path);
  auto ended = [&](std::string status) {
    update_transfer_row(*t.shared, TransferRow{name, std::move(status), 0, 0, id, false, true});
  };
  if (t.finished) return ended(kSessionEnded);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return ended(ec.message());
  if (std::filesystem::is_directory(status)) return ended(kFolder);
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return ended(ec.message());

  auto out = std::make_shared<Outgoing>();
  out->id = id;
  out->name = name;  // the codec cuts it to the wire limit
  out->total = size;
  out->row = TransferRow{name, {}, size, 0, id, false, false};
  update_transfer_row(*t.shared, out->row);
  t.outgoing[id] = out;
  Sender sender{out, t.slots, path, t.send, t.cancel, t.shared, t.options.clock, t.options.stall_limit};
  auto thread = start_thread("Datei-Sender", [sender]() mutable { sender.run(); });
  if (!thread) return change_row(*t.shared, *out, 0, true, thread.error());
  t.senders.push_back(std::move(*thread));
}

void receive_transfer_message(Transfers& t, const SessionMessage& message) {
  std::lock_guard lock(t.mutex);
  if (t.finished) return;
  if (auto* offer = std::get_if<msg::FileOffer>(&message)) {
    receive_offer(t, *offer);
  } else if (auto* data = std::get_if<msg::FileData>(&message)) {
    receive_data(t, *data);
  } else if (auto* end = std::get_if<msg::FileEnd>(&message)) {
    receive_end(t, *end);
  } else if (auto* ack = std::get_if<msg::FileAck>(&message)) {
    receive_ack(t, *ack);
  }
}

void finish_transfers(Transfers& t) {
  std::unique_ptr<FileWriter> writer;
  std::vector<std::thread> senders;
  {
    std::lock_guard lock(t.mutex);
    t.cancel->store(true);
    if (t.finished) return;
    t.finished = true;
    for (auto& [id, in] : t.incoming)
      if (t.writer)
        t.writer->push(
            WriteJob{.kind = WriteJob::Kind::interrupt, .serial = in.serial, .text = kSessionEnded});
    t.incoming.clear();
    writer = std::move(t.writer);
    senders = std::move(t.senders);
  }
  if (writer) writer->stop();
  for (auto& s : senders) s.join();
}

void drop_transfers(std::shared_ptr<Transfers> transfers) {
  if (transfers) transfers->cancel->store(true);
  transfers.reset();
}

void update_transfer_row(SharedState& shared, TransferRow row) {
  shared.transfer_rows.with([&](std::vector<TransferRow>& rows) {
    for (auto& r : rows) {
      if (r.id == row.id && r.incoming == row.incoming) {
        r = std::move(row);
        return;
      }
    }
    if (rows.size() >= kMaxTransferRows) rows.erase(rows.begin());
    rows.push_back(std::move(row));
  });
}

void clear_ended_transfer_rows(SharedState& shared) {
  shared.transfer_rows.with([](std::vector<TransferRow>& rows) {
    std::erase_if(rows, [](const TransferRow& r) { return r.finished || !r.status.empty(); });
  });
}

std::string file_data_problem(std::uint64_t received, std::uint64_t size, std::uint64_t offset,
                              std::uint64_t count) {
  if (offset > received) return fmt::format("Daten ueberspringen {} Bytes", offset - received);
  if (count > size || offset > size - count) return fmt::format("mehr Daten als angeboten ({} Bytes)", size);
  return {};
}

EndTarget file_end_target(std::uint32_t id, bool ok, bool have_incoming, bool have_outgoing,
                          std::uint32_t own_first_id) {
  if (ok) return have_incoming ? EndTarget::incoming : EndTarget::none;
  if (have_incoming && have_outgoing)
    return ((id ^ own_first_id) & 0x80000000u) == 0 ? EndTarget::outgoing : EndTarget::incoming;
  if (have_incoming) return EndTarget::incoming;
  return have_outgoing ? EndTarget::outgoing : EndTarget::none;
}

std::uint32_t next_transfer_id(std::uint32_t id, std::uint32_t first_id) {
  const std::uint32_t half = first_id & 0x80000000u;
  const std::uint32_t next = id + 1;
  return (next & 0x80000000u) != half || next == half ? first_id : next;
}

}  // namespace ze
