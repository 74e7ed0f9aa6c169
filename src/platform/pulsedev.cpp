#include "platform/pulsedev.h"

#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace ze {
namespace {

using Clock = std::chrono::steady_clock;

// A server answers at once or not at all; a hung one is given this long.
constexpr pa_usec_t kConnectTimeout = 3 * PA_USEC_PER_SEC;
// After a failed attempt the next one waits this long, so a machine without
// a server does not pay a connection attempt per device query.
constexpr auto kRetryAfter = std::chrono::seconds(1);
// Each callback handles at most 10 ms; playback keeps 40 ms queued.
constexpr pa_usec_t kChunk = 10 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kPlaybackTarget = 40 * PA_USEC_PER_MSEC;

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One connection with the loop thread that serves it. Streams keep theirs
// alive, so a reconnect never pulls a loop from under a running stream.
struct Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }
  bool ready() {
    LoopLock lock(loop);
    return pa_context_get_state(context) == PA_CONTEXT_READY;
  }
};

// The client library logs a missing home folder or cookie to standard error;
// its failures reach the caller as texts, so its log goes nowhere. The
// switch is not in its public interface, hence the look-up by name.
void silence_pulse_log() {
  using Parse = void* (*)(const char*);
  using Set = void (*)(void*);
  auto parse = reinterpret_cast<Parse>(dlsym(RTLD_DEFAULT, "pa_log_parse_target"));
  auto set = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "pa_log_set_target"));
  auto release = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "pa_log_target_free"));
  if (!parse || !set) return;
  if (void* target = parse("null")) {
    set(target);
    if (release) release(target);
  }
}

void signal_loop(pa_threaded_mainloop* loop) {
  pa_threaded_mainloop_signal(loop, 0);
}

std::string error_text(int error) {
  if (error == PA_ERR_NOENTITY || error == PA_ERR_KILLED) return std::string(kDeviceGone);
  if (error == PA_ERR_NOTSUPPORTED || error == PA_ERR_INVALID) return std::string(kStreamTypeUnsupported);
  return backend_error_text(pa_strerror(error));
}

std::string context_error(pa_context* context) {
  return error_text(pa_context_errno(context));
}

Result<std::shared_ptr<Connection>> connect_server() {
  auto c = std::make_shared<Connection>();
  c->loop = pa_threaded_mainloop_new();
  if (!c->loop) return fail(backend_error_text("Tonserver-Schleife nicht angelegt"));
  c->context = pa_context_new(pa_threaded_mainloop_get_api(c->loop), "Z-Elmora");
  if (!c->context) return fail(backend_error_text("Tonserver-Verbindung nicht angelegt"));
  pa_context_set_state_callback(
      c->context, [](pa_context*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); },
      c->loop);
  if (pa_threaded_mainloop_start(c->loop) < 0)
    return fail(backend_error_text("Tonserver-Faden nicht gestartet"));
  LoopLock lock(c->loop);
  if (pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(context_error(c->context));
  struct Timeout {
    pa_threaded_mainloop* loop;
    bool passed = false;
  } timeout{c->loop};
  pa_time_event* timer = pa_context_rttime_new(
      c->context, pa_rtclock_now() + kConnectTimeout,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* t = static_cast<Timeout*>(user);
        t->passed = true;
        signal_loop(t->loop);
      },
      &timeout);
  pa_context_state_t state;
  while ((state = pa_context_get_state(c->context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) &&
         !timeout.passed)
    pa_threaded_mainloop_wait(c->loop);
  if (timer) pa_threaded_mainloop_get_api(c->loop)->time_free(timer);
  if (state != PA_CONTEXT_READY)
    return fail(timeout.passed ? backend_error_text("Tonserver antwortet nicht") : context_error(c->context));
  return c;
}

// Waits (under the loop lock) until the operation is done or cancelled.
bool finish(pa_threaded_mainloop* loop, pa_operation* op) {
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

struct DeviceInfo {
  std::string name;
  bool input = false;
  StreamConfig config;
};

StreamConfig config_of(const pa_sample_spec& spec) {
  return StreamConfig{spec.rate, static_cast<std::uint16_t>(std::min<int>(spec.channels, 2)),
                      SampleFormat::F32};
}

// Collects what the info callbacks of one query deliver.
struct Query {
  pa_threaded_mainloop* loop;
  std::vector<DeviceInfo> found;
  bool failed = false;
  std::string default_sink, default_source;

  template <class Info>
  static void on_info(pa_context*, const Info* info, int eol, void* user, bool input) {
    auto* q = static_cast<Query*>(user);
    if (eol < 0) q->failed = true;
    if (eol == 0 && info && info->name) q->found.push_back({info->name, input, config_of(info->sample_spec)});
    signal_loop(q->loop);
  }
  static void on_sink(pa_context* c, const pa_sink_info* i, int eol, void* u) {
    on_info(c, i, eol, u, false);
  }
  static void on_source(pa_context* c, const pa_source_info* i, int eol, void* u) {
    on_info(c, i, eol, u, true);
  }
  static void on_server(pa_context*, const pa_server_info* info, void* user) {
    auto* q = static_cast<Query*>(user);
    if (info && info->default_sink_name) q->default_sink = info->default_sink_name;
    if (info && info->default_source_name) q->default_source = info->default_source_name;
    signal_loop(q->loop);
  }
};

// What a stream's callbacks need; lives as long as the stream.
struct StreamState {
  InputCallback input;
  OutputCallback output;
  StreamErrorCallback error;
  pa_threaded_mainloop* loop = nullptr;
  std::size_t frame_bytes = 4;
  std::size_t chunk_bytes = 0;
  bool started = false;
  bool reported = false;
};

void on_stream_state(pa_stream* s, void* user) {
  auto* st = static_cast<StreamState*>(user);
  signal_loop(st->loop);
  const pa_stream_state_t state = pa_stream_get_state(s);
  if (!st->started || st->reported || PA_STREAM_IS_GOOD(state)) return;
  // The server killed it (its device went away) or the connection broke.
  st->reported = true;
  if (st->error) st->error(context_error(pa_stream_get_context(s)));
}

void on_readable(pa_stream* s, std::size_t, void* user) {
  auto* st = static_cast<StreamState*>(user);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (data lost by the server) has no samples to hand on.
    if (data && st->input) st->input(data, bytes / sizeof(float));
    pa_stream_drop(s);
  }
}

void on_writable(pa_stream* s, std::size_t bytes, void* user) {
  auto* st = static_cast<StreamState*>(user);
  while (bytes >= st->frame_bytes) {
    std::size_t want = std::min(bytes, st->chunk_bytes);
    want -= want % st->frame_bytes;
    void* buffer = nullptr;
    std::size_t got = want;
    if (pa_stream_begin_write(s, &buffer, &got) < 0 || !buffer) return;
    got = std::min(got, want);
    got -= got % st->frame_bytes;
    if (got == 0) {
      pa_stream_cancel_write(s);
      return;
    }
    if (st->output) st->output(buffer, got / sizeof(float));
    if (pa_stream_write(s, buffer, got, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    bytes -= got;
  }
}

class PulseStream : public AudioStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, pa_stream* stream, std::unique_ptr<StreamState> state)
      : connection_(std::move(connection)), stream_(stream), state_(std::move(state)) {}
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;
  ~PulseStream() override {
    LoopLock lock(connection_->loop);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

 private:
  std::shared_ptr<Connection> connection_;
  pa_stream* stream_;
  std::unique_ptr<StreamState> state_;
};

class PulseHost : public PulseAudioHost {
 public:
  PulseHost() { silence_pulse_log(); }

  bool reachable() override {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(connection());
  }

  Result<std::vector<AudioDevice>> devices() override {
    std::lock_guard lock(mutex_);
    auto found = query(true);
    if (!found) return fail(found.error());
    std::vector<AudioDevice> out;
    for (const DeviceInfo& d : found->found) out.push_back(AudioDevice{index_of(d.name, d.input)});
    return out;
  }

  Result<std::string> device_name(AudioDevice device) override {
    std::lock_guard lock(mutex_);
    if (!known(device)) return fail(std::string(kDeviceGone));
    return registry_[device.index].name;
  }

  std::optional<AudioDevice> default_input() override { return default_device(true); }
  std::optional<AudioDevice> default_output() override { return default_device(false); }

  Result<std::vector<StreamConfig>> input_configs(AudioDevice device) override {
    return configs(device, true);
  }
  Result<std::vector<StreamConfig>> output_configs(AudioDevice device) override {
    return configs(device, false);
  }
  Result<StreamConfig> default_input_config(AudioDevice device) override {
    return default_config(device, true);
  }
  Result<StreamConfig> default_output_config(AudioDevice device) override {
    return default_config(device, false);
  }

  Result<std::unique_ptr<AudioStream>> open_input(AudioDevice device, const StreamConfig& config,
                                                  InputCallback data, StreamErrorCallback error) override {
    auto st = std::make_unique<StreamState>();
    st->input = std::move(data);
    st->error = std::move(error);
    return open(device, config, true, std::move(st));
  }

  Result<std::unique_ptr<AudioStream>> open_output(AudioDevice device, const StreamConfig& config,
                                                   OutputCallback data, StreamErrorCallback error) override {
    auto st = std::make_unique<StreamState>();
    st->output = std::move(data);
    st->error = std::move(error);
    return open(device, config, false, std::move(st));
  }

 private:
  struct Entry {
    std::string name;
    bool input;
  };

  // Call under mutex_: the live connection, made anew when it was lost.
  std::shared_ptr<Connection> connection() {
    if (connection_ && connection_->ready()) return connection_;
    connection_.reset();
    if (last_attempt_ && Clock::now() - *last_attempt_ < kRetryAfter) return nullptr;
    auto made = connect_server();
    if (!made) {
      last_attempt_ = Clock::now();
      last_error_ = made.error();
      return nullptr;
    }
    last_attempt_.reset();
    connection_ = *made;
    return connection_;
  }

  Result<std::shared_ptr<Connection>> live() {
    auto c = connection();
    if (!c) return fail(last_error_);
    return c;
  }

  // Call under mutex_: every sink and source (with `all`), plus the defaults.
  Result<Query> query(bool all) {
    auto c = live();
    if (!c) return fail(c.error());
    pa_threaded_mainloop* loop = (*c)->loop;
    Query q{loop, {}, false, {}, {}};
    LoopLock lock(loop);
    pa_context* ctx = (*c)->context;
    bool ok = finish(loop, pa_context_get_server_info(ctx, Query::on_server, &q));
    if (all) {
      ok = ok && finish(loop, pa_context_get_sink_info_list(ctx, Query::on_sink, &q));
      ok = ok && finish(loop, pa_context_get_source_info_list(ctx, Query::on_source, &q));
    }
    if (!ok || q.failed) return fail(context_error(ctx));
    return q;
  }

  // Call under mutex_: the device's current description, or why there is none.
  Result<DeviceInfo> info_of(AudioDevice device) {
    if (!known(device)) return fail(std::string(kDeviceGone));
    const Entry& e = registry_[device.index];
    auto c = live();
    if (!c) return fail(c.error());
    pa_threaded_mainloop* loop = (*c)->loop;
    Query q{loop, {}, false, {}, {}};
    LoopLock lock(loop);
    pa_context* ctx = (*c)->context;
    pa_operation* op = e.input ? pa_context_get_source_info_by_name(ctx, e.name.c_str(), Query::on_source, &q)
                               : pa_context_get_sink_info_by_name(ctx, e.name.c_str(), Query::on_sink, &q);
    const bool ok = finish(loop, op);
    if (q.found.empty()) return fail(ok ? std::string(kDeviceGone) : context_error(ctx));
    return q.found.front();
  }

  bool known(AudioDevice d) const { return d.index >= 0 && d.index < static_cast<int>(registry_.size()); }

  int index_of(const std::string& name, bool input) {
    for (std::size_t i = 0; i < registry_.size(); ++i)
      if (registry_[i].name == name && registry_[i].input == input) return static_cast<int>(i);
    registry_.push_back({name, input});
    return static_cast<int>(registry_.size() - 1);
  }

  std::optional<AudioDevice> default_device(bool input) {
    std::lock_guard lock(mutex_);
    auto q = query(false);
    if (!q) return std::nullopt;
    const std::string& name = input ? q->default_source : q->default_sink;
    if (name.empty()) return std::nullopt;
    return AudioDevice{index_of(name, input)};
  }

  Result<std::vector<StreamConfig>> configs(AudioDevice device, bool input) {
    std::lock_guard lock(mutex_);
    if (known(device) && registry_[device.index].input != input) return std::vector<StreamConfig>{};
    auto info = info_of(device);
    if (!info) return fail(info.error());
    return std::vector<StreamConfig>{info->config};
  }

  Result<StreamConfig> default_config(AudioDevice device, bool input) {
    std::lock_guard lock(mutex_);
    if (known(device) && registry_[device.index].input != input)
      return fail(std::string(kStreamTypeUnsupported));
    auto info = info_of(device);
    if (!info) return fail(info.error());
    return info->config;
  }

  Result<std::unique_ptr<AudioStream>> open(AudioDevice device, const StreamConfig& config, bool input,
                                            std::unique_ptr<StreamState> st) {
    if (config.format != SampleFormat::F32 || config.channels == 0 || config.channels > PA_CHANNELS_MAX ||
        config.rate == 0 || config.rate > PA_RATE_MAX)
      return fail(std::string(kStreamTypeUnsupported));
    std::lock_guard lock(mutex_);
    if (!known(device) || registry_[device.index].input != input) return fail(std::string(kDeviceGone));
    const std::string name = registry_[device.index].name;
    auto c = live();
    if (!c) return fail(c.error());
    pa_threaded_mainloop* loop = (*c)->loop;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.rate, static_cast<std::uint8_t>(config.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, config.channels, PA_CHANNEL_MAP_DEFAULT);
    st->loop = loop;
    st->frame_bytes = pa_frame_size(&spec);
    st->chunk_bytes = std::max(pa_usec_to_bytes(kChunk, &spec), st->frame_bytes);

    LoopLock loop_lock(loop);
    pa_context* ctx = (*c)->context;
    pa_stream* s = pa_stream_new(ctx, input ? "Mikrofon" : "Lautsprecher", &spec, &map);
    if (!s) return fail(context_error(ctx));
    pa_stream_set_state_callback(s, on_stream_state, st.get());
    if (input)
      pa_stream_set_read_callback(s, on_readable, st.get());
    else
      pa_stream_set_write_callback(s, on_writable, st.get());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(st->chunk_bytes);
    attr.fragsize = static_cast<std::uint32_t>(st->chunk_bytes);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackTarget, &spec));
    // A stream whose device goes away fails instead of moving elsewhere,
    // so its owner hears of it.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    const int rc = input ? pa_stream_connect_record(s, name.c_str(), &attr, flags)
                         : pa_stream_connect_playback(s, name.c_str(), &attr, flags, nullptr, nullptr);
    pa_stream_state_t state = rc < 0 ? PA_STREAM_FAILED : pa_stream_get_state(s);
    while (state != PA_STREAM_READY && PA_STREAM_IS_GOOD(state)) {
      pa_threaded_mainloop_wait(loop);
      state = pa_stream_get_state(s);
    }
    if (state != PA_STREAM_READY) {
      std::string why = context_error(ctx);
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_set_read_callback(s, nullptr, nullptr);
      pa_stream_set_write_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
      return fail(why);
    }
    st->started = true;
    return std::unique_ptr<AudioStream>(std::make_unique<PulseStream>(*c, s, std::move(st)));
  }

  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::optional<Clock::time_point> last_attempt_;
  std::string last_error_;
  std::vector<Entry> registry_;
};

}  // namespace

std::shared_ptr<PulseAudioHost> make_pulse_host() {
  return std::make_shared<PulseHost>();
}

}  // namespace ze
