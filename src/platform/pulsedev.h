#pragma once
// The audio device layer over a running sound server's native protocol
// (PulseAudio's, which PipeWire serves as well): sinks are outputs, sources
// (monitors included) are inputs, each named by the server's name for it.

#include <memory>

#include "platform/audiodev.h"

namespace ze {

class PulseAudioHost : public AudioHost {
 public:
  // Whether a server answers now; a connection that was lost is tried again
  // (never starts a server of its own).
  virtual bool reachable() = 0;
};

std::shared_ptr<PulseAudioHost> make_pulse_host();

}  // namespace ze
