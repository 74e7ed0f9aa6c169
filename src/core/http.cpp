#include "core/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace ze {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  CURL* curl = nullptr;
  std::string body;
  std::size_t max = 0;
  bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 && status <= 599) return n;  // a refusal's body is not kept
  if (sink->max != 0 && sink->body.size() + n > sink->max) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

// A failed exchange in this program's words: the HTTP client's own texts
// are English and would reach windows and status lines as they are.
std::string failure_text(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return "Verbindung abgelehnt oder Server nicht erreichbar";
    case CURLE_OPERATION_TIMEDOUT:
      return "Zeitueberschreitung - keine Antwort vom Server";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Name nicht aufloesbar";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "Adresse ungueltig";
    case CURLE_TOO_MANY_REDIRECTS:
      return "zu viele Weiterleitungen";
    case CURLE_GOT_NOTHING:
      return "Server hat nichts geantwortet";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return "Verbindung getrennt";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return "TLS-Fehler: Zertifikat nicht vertrauenswuerdig";
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS-Fehler beim Verbindungsaufbau";
    default:
      return fmt::format("Netzwerkfehler ({})", static_cast<int>(rc));
  }
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::expected<HttpReply, HttpFailure> http_exchange(const std::string& url,
                                                    const std::optional<std::string>& json_body,
                                                    const HttpLimits& limits) {
  global_init();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpFailure{0, "HTTP-Client laesst sich nicht anlegen"});
  CURL* c = curl.get();
  BodySink sink{.curl = c, .body = {}, .max = limits.max_body, .too_large = false};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, limits.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // A secure start stays secure through its redirects.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https://") ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (limits.stall.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Z-Elmora");
  std::unique_ptr<curl_slist, CurlFree> headers;
  if (json_body) {
    headers.reset(curl_slist_append(nullptr, "content-type: application/json"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(json_body->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (sink.too_large)
    return std::unexpected(
        HttpFailure{status, fmt::format("{}{} Bytes", kHttpBodyTooLarge, limits.max_body)});
  if (rc != CURLE_OK) return std::unexpected(HttpFailure{status, failure_text(rc)});
  return HttpReply{status, std::move(sink.body)};
}

Result<HttpReply> http_request(const std::string& url, const std::optional<std::string>& json_body,
                               HttpLimits limits) {
  auto reply = http_exchange(url, json_body, limits);
  if (!reply) return fail(reply.error().text);
  if (reply->status >= 400) return fail(fmt::format("http status: {}", reply->status));
  return std::move(*reply);
}

std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (keep) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace ze
