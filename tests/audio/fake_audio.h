#pragma once
// A device layer without devices behind it: a table of fake devices, and the
// callbacks of the streams opened on them, which the test drives itself.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audiodev.h"

namespace ze::test {

struct FakeDevice {
  std::optional<std::string> name;  // none: the name cannot be read
  std::optional<StreamConfig> input;
  std::optional<StreamConfig> output;
};

class FakeAudioHost : public AudioHost {
 public:
  std::vector<FakeDevice> table;
  std::optional<int> default_in, default_out;
  std::optional<std::string> open_failure;  // every open fails with it
  // Runs first in every open, on the opening thread: a slow device layer.
  std::function<void()> before_open;

  Result<std::vector<AudioDevice>> devices() override {
    std::vector<AudioDevice> out;
    for (int i = 0; i < static_cast<int>(table.size()); ++i) out.push_back({i});
    return out;
  }
  Result<std::string> device_name(AudioDevice d) override {
    if (!valid(d) || !table[d.index].name) return fail("kein Name");
    return *table[d.index].name;
  }
  std::optional<AudioDevice> default_input() override { return as_device(default_in); }
  std::optional<AudioDevice> default_output() override { return as_device(default_out); }
  Result<std::vector<StreamConfig>> input_configs(AudioDevice d) override { return configs(d, true); }
  Result<std::vector<StreamConfig>> output_configs(AudioDevice d) override { return configs(d, false); }
  Result<StreamConfig> default_input_config(AudioDevice d) override { return config(d, true); }
  Result<StreamConfig> default_output_config(AudioDevice d) override { return config(d, false); }

  Result<std::unique_ptr<AudioStream>> open_input(AudioDevice d, const StreamConfig& c, InputCallback data,
                                                  StreamErrorCallback error) override {
    if (before_open) before_open();
    if (open_failure) return fail(*open_failure);
    std::lock_guard lock(mutex);
    opened_inputs.push_back(d);
    input_cb = std::move(data);
    input_config = c;
    error_cb = std::move(error);
    return std::unique_ptr<AudioStream>(std::make_unique<Stream>(this, true));
  }
  Result<std::unique_ptr<AudioStream>> open_output(AudioDevice d, const StreamConfig& c, OutputCallback data,
                                                   StreamErrorCallback error) override {
    if (before_open) before_open();
    if (open_failure) return fail(*open_failure);
    std::lock_guard lock(mutex);
    opened_outputs.push_back(d);
    output_cb = std::move(data);
    output_error_cb = std::move(error);
    output_config = c;
    return std::unique_ptr<AudioStream>(std::make_unique<Stream>(this, false));
  }

  // Feeds the open input stream; false when none is open.
  template <class T>
  bool feed(const std::vector<T>& samples) {
    std::lock_guard lock(mutex);
    if (!input_cb) return false;
    input_cb(samples.data(), samples.size());
    return true;
  }
  // Pulls `count` samples from the open output stream.
  template <class T>
  std::optional<std::vector<T>> pull(std::size_t count) {
    std::lock_guard lock(mutex);
    if (!output_cb) return std::nullopt;
    std::vector<T> out(count, T{123});
    output_cb(out.data(), out.size());
    return out;
  }
  bool input_open() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(input_cb);
  }
  bool output_open() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(output_cb);
  }

  std::mutex mutex;
  std::vector<AudioDevice> opened_inputs, opened_outputs;
  InputCallback input_cb;
  OutputCallback output_cb;
  StreamErrorCallback error_cb, output_error_cb;
  StreamConfig input_config, output_config;

 private:
  struct Stream : AudioStream {
    Stream(FakeAudioHost* host, bool input) : host(host), input(input) {}
    ~Stream() override {
      std::lock_guard lock(host->mutex);
      if (input)
        host->input_cb = nullptr;
      else
        host->output_cb = nullptr;
    }
    FakeAudioHost* host;
    bool input;
  };

  bool valid(AudioDevice d) const { return d.index >= 0 && d.index < static_cast<int>(table.size()); }
  std::optional<AudioDevice> as_device(std::optional<int> i) const {
    if (!i) return std::nullopt;
    return AudioDevice{*i};
  }
  Result<std::vector<StreamConfig>> configs(AudioDevice d, bool input) {
    if (!valid(d)) return fail(std::string(kDeviceGone));
    const auto& c = input ? table[d.index].input : table[d.index].output;
    if (!c) return std::vector<StreamConfig>{};
    return std::vector<StreamConfig>{*c};
  }
  Result<StreamConfig> config(AudioDevice d, bool input) {
    if (!valid(d)) return fail(std::string(kDeviceGone));
    const auto& c = input ? table[d.index].input : table[d.index].output;
    if (!c) return fail(std::string(kStreamTypeUnsupported));
    return *c;
  }
};

}  // namespace ze::test
