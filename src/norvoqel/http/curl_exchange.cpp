#include <curl/curl.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "norvoqel/http/ca_bundle.h"
#include "norvoqel/http/http_exchange.h"
#include "norvoqel/text_util.h"

namespace norvoqel {
namespace {

void ensure_curl_initialised() {
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The answer as its header lines arrive, and the clocks that bound the
// attempt. curl hands over every header block, interim ones included; a new
// status line starts a new answer.
struct Reception {
  using Clock = std::chrono::steady_clock;

  explicit Reception(const WireRequest& request)
      : no_progress_limit(request.timeout_in_millis),
        deadline(request.deadline_in_millis),
        max_body_bytes(static_cast<size_t>(request.max_body_bytes)) {}

  RawResponse response;
  bool interim_answer = false;  // a 1xx other than 100 ended the exchange
  const Clock::time_point started = Clock::now();
  const std::chrono::milliseconds no_progress_limit;
  const std::chrono::milliseconds deadline;
  const size_t max_body_bytes;
  bool connected = false;  // until then, curl's connect time-out applies
  Clock::time_point last_progress = started;
  curl_off_t bytes_sent = 0;
  bool stalled = false;  // nothing moved for the whole time-out
  bool overdue = false;  // the attempt outlived its deadline
  size_t header_bytes = 0;
  bool too_large = false;          // the body went over its limit
  bool headers_too_large = false;  // so did the header lines, together

  void note_progress() { last_progress = Clock::now(); }

  // Returns false to stop the transfer.
  bool take_header_line(std::string_view line) {
    note_progress();
    header_bytes += line.size();
    headers_too_large = header_bytes > max_body_bytes;
    if (headers_too_large) return false;
    if (line.substr(0, 5) == "HTTP/") {
      response = RawResponse{};
      const size_t status_start = line.find(' ');
      const std::string_view rest = status_start == std::string_view::npos ? "" : line.substr(status_start + 1);
      const size_t reason_start = rest.find(' ');
      response.status = std::atoi(std::string(rest.substr(0, reason_start)).c_str());
      response.reason =
          reason_start == std::string_view::npos ? "" : std::string(trim_view(rest.substr(reason_start + 1)));
      return true;
    }
    if (trim_view(line).empty()) {
      // An interim answer that curl would wait past is the console's answer.
      interim_answer = response.status / 100 == 1 && response.status != 100;
      return !interim_answer;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_view(line.substr(colon + 1))));
    return true;
  }

  // Returns false to stop the transfer.
  bool take_body(std::string_view bytes) {
    note_progress();
    too_large = bytes.size() > max_body_bytes - response.body.size();
    if (too_large) return false;
    response.body.append(bytes);
    return true;
  }

  // Returns false to stop the transfer: past the deadline, or connected and
  // nothing sent or received for the whole time-out.
  bool check_clocks(curl_off_t sent) {
    const Clock::time_point now = Clock::now();
    overdue = now - started >= deadline;
    if (overdue) return false;
    if (!connected) return true;
    if (sent != bytes_sent) {
      bytes_sent = sent;
      note_progress();
    }
    stalled = now - last_progress >= no_progress_limit;
    return !stalled;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* reception = static_cast<Reception*>(user);
  const size_t length = size * count;
  return reception->take_header_line(std::string_view(data, length)) ? length : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* reception = static_cast<Reception*>(user);
  const size_t length = size * count;
  return reception->take_body(std::string_view(data, length)) ? length : 0;
}

// Called once the connection stands (after the TLS handshake), before the
// request goes out: from here on every send and receive has its own time-out.
int on_connected(void* user, char*, char*, int, int) {
  auto* reception = static_cast<Reception*>(user);
  reception->connected = true;
  reception->note_progress();
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  return static_cast<Reception*>(user)->check_clocks(sent) ? 0 : 1;
}

std::string url_of(const WireRequest& request) {
  const bool ipv6_literal = request.host.find(':') != std::string::npos;
  const std::string host = ipv6_literal ? "[" + request.host + "]" : request.host;
  return std::string(request.protocol.name) + "://" + host + ":" + std::to_string(request.port) + request.target;
}

// curl's own headers are switched off ("Name:" with no value), and ours go
// in order after them. The empty "Host:" keeps curl from writing its Host
// line ahead of everything; our Host then goes where the list puts it.
std::unique_ptr<curl_slist, ListDeleter> header_list(const HeaderPairs& headers) {
  curl_slist* list = nullptr;
  for (const char* suppressed : {"Host:", "Accept:", "Expect:", "Connection:", "Transfer-Encoding:"}) {
    list = curl_slist_append(list, suppressed);
  }
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  return std::unique_ptr<curl_slist, ListDeleter>(list);
}

// Gives the connection's TLS context the process's trust store (it holds
// a reference of its own).
CURLcode use_trust_store(CURL*, void* ssl_context, void* store) {
  X509_STORE_up_ref(static_cast<X509_STORE*>(store));
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

std::string failure_text(CURLcode code, const char* detail) {
  const std::string kind =
      code == CURLE_OPERATION_TIMEDOUT ? "TimeoutError"
      : (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SSL_CACERT_BADFILE)
          ? "SSLError"
          : "ConnectionError";
  return kind + ": " + (detail[0] != '\0' ? detail : curl_easy_strerror(code));
}

}  // namespace

Result<RawResponse> curl_exchange(const WireRequest& request) {
  ensure_curl_initialised();
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("ConnectionError: cannot create an HTTP session");
  CURL* handle = easy.get();
  const auto headers = header_list(request.headers);
  const std::string url = url_of(request);
  char error_text[CURL_ERROR_SIZE] = "";
  Reception reception(request);

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, request.timeout_in_millis);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &reception);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &reception);
  // curl's own limits stand behind ours: a declared length over the limit
  // fails before the body arrives, and the deadline holds even if the
  // progress callback were not called.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, request.deadline_in_millis + 1000);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.protocol == HTTPS) {
    if (X509_STORE* store = host_trust_store()) {
      // Verification stays on; only the reading of the bundle is skipped.
      curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, store);
    } else {
      const CaBundleChoice& trust = host_ca_bundle();
      if (trust.path && !trust.is_default) curl_easy_setopt(handle, CURLOPT_CAINFO, trust.path->c_str());
    }
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reception);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reception);
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(handle);
  if (reception.interim_answer) return reception.response;
  if (reception.overdue) {
    return fail("TimeoutError: the attempt did not end within " + std::to_string(request.deadline_in_millis) + " ms");
  }
  if (reception.stalled) {
    return fail("TimeoutError: no progress within " + std::to_string(request.timeout_in_millis) + " ms");
  }
  if (reception.headers_too_large) {
    return fail("ResponseTooLargeError: the answer's header lines exceed " + std::to_string(request.max_body_bytes) +
                " bytes");
  }
  if (reception.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return fail("ResponseTooLargeError: the answer's body exceeds " + std::to_string(request.max_body_bytes) +
                " bytes");
  }
  if (code != CURLE_OK) return fail(failure_text(code, error_text));
  return reception.response;
}

}  // namespace norvoqel
