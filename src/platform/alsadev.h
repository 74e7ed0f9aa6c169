#pragma once
// The audio device layer straight on ALSA, for machines where no sound
// server runs: the "default" device and each card's converting device.
// Every stream runs its own thread that waits on the device.

#include <memory>

#include "platform/audiodev.h"

namespace ze {

std::shared_ptr<AudioHost> make_alsa_host();

}  // namespace ze
