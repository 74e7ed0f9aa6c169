/*
 * Limits the bytes waiting for the relay: push charges a message's cost before queueing it,
 * written gives it back, and going over the limit marks the overflow and closes the queue.
 */
#include "channel/relayqueue.h"

#include <mutex>
#include <string>
#include <utility>

namespace ze {

bool RelayQueue::push(WsMessage msg) {
  // Taken before the message is moved away, as a failed push must give back the same amount.
  std::size_t n = cost(msg);
  if (bytes_.fetch_add(n) + n > limit_) {
    bytes_.fetch_sub(n);
    overflowed_.store(true);
    close();
    return false;
  }
  if (items_.push(std::move(msg))) return true;
  bytes_.fetch_sub(n);
  return false;
}

void RelayQueue::written(const WsMessage& msg) {
  bytes_.fetch_sub(cost(msg));
}

std::size_t relay_queue_bytes(const RelaySender& sender) {
  return sender ? sender->bytes() : 0;
}

Status relay_send(const RelaySender& sender, WsMessage msg) {
  if (!sender || !sender->push(std::move(msg))) return fail(std::string(kChannelClosed));
  return {};
}

Status seal_and_queue(RecordCipher& cipher, const RelaySender& relay, ByteView plaintext) {
  // Held across sealing and queueing, so records enter the queue in the order they were sealed.
  std::lock_guard lock(cipher.mutex);
  auto sealed = seal_record(cipher, plaintext);
  if (!sealed) return fail(sealed.error());
  return relay_send(relay, WsMessage::binary(std::move(*sealed)));
}

}  // namespace ze
