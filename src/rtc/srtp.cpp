#include "rtc/srtp.h"

#include <fmt/format.h>
#include <srtp2/srtp.h>

#include <mutex>

namespace ze::rtc {
namespace {

srtp_t make_context(const std::array<std::uint8_t, 30>& key, bool outbound, srtp_err_status_t& status);

// srtp_init refuses a second call in one process (its debug module is
// registered already), so a failure may only mean that another part of the
// process initialised the library first: then contexts can be made.
bool library_usable() {
  srtp_err_status_t status;
  srtp_t probe = make_context({}, true, status);
  if (probe) srtp_dealloc(probe);
  return status == srtp_err_status_ok;
}

srtp_t make_context(const std::array<std::uint8_t, 30>& key, bool outbound, srtp_err_status_t& status) {
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = const_cast<unsigned char*>(key.data());  // libsrtp copies the key
  // Room for the reordering that retransmission causes.
  policy.window_size = 1024;
  policy.allow_repeat_tx = 0;
  srtp_t ctx = nullptr;
  status = srtp_create(&ctx, &policy);
  return ctx;
}

Status check(srtp_err_status_t s, const char* what) {
  if (s == srtp_err_status_ok) return {};
  return fail(fmt::format("SRTP {}: Fehler {}", what, static_cast<int>(s)));
}

}  // namespace

Status srtp_library_init() {
  static std::mutex mutex;
  static bool ready = false;
  std::lock_guard lock(mutex);
  if (ready) return {};
  const srtp_err_status_t status = srtp_init();
  if (status != srtp_err_status_ok && !library_usable())
    return fail(fmt::format("SRTP-Bibliothek nicht startbar: Fehler {}", static_cast<int>(status)));
  ready = true;
  return {};
}

struct Srtp::Impl {
  srtp_t out = nullptr;
  srtp_t in = nullptr;
  ~Impl() {
    if (out) srtp_dealloc(out);
    if (in) srtp_dealloc(in);
  }
};

Srtp::Srtp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Srtp::Srtp(Srtp&&) noexcept = default;
Srtp& Srtp::operator=(Srtp&&) noexcept = default;
Srtp::~Srtp() = default;

Result<Srtp> Srtp::create(const std::array<std::uint8_t, 30>& local,
                          const std::array<std::uint8_t, 30>& remote) {
  if (auto st = srtp_library_init(); !st) return fail(st.error());
  auto impl = std::make_unique<Impl>();
  srtp_err_status_t s;
  impl->out = make_context(local, true, s);
  if (auto st = check(s, "Sendekontext"); !st) return fail(st.error());
  impl->in = make_context(remote, false, s);
  if (auto st = check(s, "Empfangskontext"); !st) return fail(st.error());
  return Srtp(std::move(impl));
}

namespace {

using Transform = srtp_err_status_t (*)(srtp_t, void*, int*);

Status seal(srtp_t ctx, Transform f, Bytes& p) {
  int len = static_cast<int>(p.size());
  p.resize(p.size() + kSrtpTrailer);
  auto s = f(ctx, p.data(), &len);
  p.resize(s == srtp_err_status_ok ? static_cast<std::size_t>(len) : p.size() - kSrtpTrailer);
  return check(s, "versiegeln");
}

Status open(srtp_t ctx, Transform f, Bytes& p) {
  int len = static_cast<int>(p.size());
  auto s = f(ctx, p.data(), &len);
  if (s == srtp_err_status_ok) p.resize(static_cast<std::size_t>(len));
  return check(s, "oeffnen");
}

}  // namespace

Status Srtp::protect_rtp(Bytes& p) {
  return seal(impl_->out, srtp_protect, p);
}
Status Srtp::protect_rtcp(Bytes& p) {
  return seal(impl_->out, srtp_protect_rtcp, p);
}
Status Srtp::unprotect_rtp(Bytes& p) {
  return open(impl_->in, srtp_unprotect, p);
}
Status Srtp::unprotect_rtcp(Bytes& p) {
  return open(impl_->in, srtp_unprotect_rtcp, p);
}

}  // namespace ze::rtc
