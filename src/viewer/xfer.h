#pragma once
// File transfer inside a running session, the same on both sides: each side
// owns one Transfers that sends files (one thread per file, 64 KiB chunks,
// at most 4 MiB unacknowledged) and receives the peer's files into the
// download folder (one writer thread per side, acknowledging every 512 KiB
// written). Progress of both directions is kept as rows in SharedState.
// The session's receive path and the sending threads never touch the disk
// for received files: the writer thread does.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "channel/codec.h"
#include "common/clock.h"
#include "core/shared.h"

namespace ze {

using TransferSend = std::function<void(SessionMessage)>;

inline constexpr std::size_t kTransferChunk = 65536;
inline constexpr std::uint64_t kTransferWindow = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kTransferAckStep = std::uint64_t{512} << 10;
inline constexpr std::size_t kMaxTransferRows = 41;

// Transfer IDs are chosen by the sending side. The viewer numbers its files
// from 1, the host from 2^31 + 1, so a failure report about "file N" can
// always be matched to the right direction between the two.
inline constexpr std::uint32_t kViewerFirstTransferId = 1;
inline constexpr std::uint32_t kHostFirstTransferId = 0x80000001u;

struct TransferOptions {
  std::uint32_t first_id = kViewerFirstTransferId;
  Clock* clock = &steady_clock();
  // Longest wait for a rise of the peer's acknowledgement.
  std::chrono::nanoseconds stall_limit = std::chrono::seconds(90);
};

std::shared_ptr<Transfers> new_transfers(SharedStateRef shared, TransferSend send,
                                         TransferOptions options = {});

// Starts sending one file and returns at once; every outcome is a row.
void send_file(Transfers& transfers, const std::filesystem::path& path);

// One FileOffer, FileData, FileEnd or FileAck of the peer; other kinds are
// ignored. Never waits for the disk or the network.
void receive_transfer_message(Transfers& transfers, const SessionMessage& message);

// Session end: stops the senders, moves every partial received file to
// "<name>.unvollstaendig" and marks its row; waits for the writer and the
// senders to end. Calling it twice changes nothing more.
void finish_transfers(Transfers& transfers);

// Releases one reference; the last one finishes the transfers first.
void drop_transfers(std::shared_ptr<Transfers> transfers);

// Inserts or replaces the row with the same id and direction; a new row
// pushes the oldest out once kMaxTransferRows are held.
void update_transfer_row(SharedState& shared, TransferRow row);

// "Liste leeren": removes every ended or failed row.
void clear_ended_transfer_rows(SharedState& shared);

// ---- checks, exposed for tests -----------------------------------------------

// Why a data message cannot be taken: empty when it can.
std::string file_data_problem(std::uint64_t received, std::uint64_t size, std::uint64_t offset,
                              std::uint64_t count);

enum class EndTarget { none, incoming, outgoing };

// Which of this side's transfers a FileEnd with this ID is about. Only a
// sender ends a file with ok, so an ok end is about an incoming file; a
// failure named by both directions belongs to the side whose numbering the
// ID comes from.
EndTarget file_end_target(std::uint32_t id, bool ok, bool have_incoming, bool have_outgoing,
                          std::uint32_t own_first_id);

// The ID after `id` within the numbering that starts at `first_id`.
std::uint32_t next_transfer_id(std::uint32_t id, std::uint32_t first_id);

}  // namespace ze
