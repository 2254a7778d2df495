#include "http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "http/curl_failure.hpp"
#include "http/proxy.hpp"
#include "http/proxy_sign_in.hpp"
#include "http/tls.hpp"
#include "os/runtime.hpp"
#include "text/ascii.hpp"
#include "url/url.hpp"

namespace keelpost::http {
namespace {

using Clock = std::chrono::steady_clock;
// TCP keep-alive probes notice a dead peer, and keep a NAT's mapping alive, on a connection that
// is legitimately quiet.
constexpr long kKeepAliveIdleSeconds = 60;
constexpr long kKeepAliveIntervalSeconds = 15;

Error not_built(std::string why, int code = CURLE_FAILED_INIT) {
  return Error{ErrorKind::ClientNotBuilt, code, std::move(why), 0};
}

// libcurl's global set-up, once per process; its failure is every client's.
std::optional<Error> init_curl_once() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code == CURLE_OK) return std::nullopt;
  return not_built("libcurl could not be initialised: " + std::string(curl_easy_strerror(code)),
                   code);
}

// Whether libcurl's TLS library reports how it judged the certificate chain
// (CURLINFO_SSL_VERIFYRESULT), which tells an untrusted chain from a name that does not match.
bool tls_reports_verify_result() {
  static const bool reports = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr &&
           std::string_view(info->ssl_version).starts_with("OpenSSL");
  }();
  return reports;
}

// Read once per process, when the first client is built.
const proxy::Settings& system_proxies() {
  static const proxy::Settings settings =
      proxy::resolve(proxy::read_environment(), proxy::read_system_proxy_server());
  return settings;
}

// What libcurl can sign in to a proxy with, besides Basic and Digest.
const proxy::Abilities& sign_in_abilities() {
  static const proxy::Abilities abilities = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const int features = info != nullptr ? info->features : 0;
    return proxy::Abilities{(features & CURL_VERSION_SPNEGO) != 0,
                            (features & CURL_VERSION_NTLM) != 0,
                            (features & CURL_VERSION_SSPI) != 0};
  }();
  return abilities;
}

unsigned long curl_auth_of(proxy::Scheme scheme) {
  switch (scheme) {
    case proxy::Scheme::Basic:
      return CURLAUTH_BASIC;
    case proxy::Scheme::Digest:
      return CURLAUTH_DIGEST;
    case proxy::Scheme::Ntlm:
      return CURLAUTH_NTLM;
    case proxy::Scheme::Negotiate:
      return CURLAUTH_NEGOTIATE;
  }
  return CURLAUTH_NONE;
}

proxy::Schemes schemes_of(long curl_auth) {
  proxy::Schemes schemes;
  for (const auto scheme : {proxy::Scheme::Basic, proxy::Scheme::Digest, proxy::Scheme::Ntlm,
                            proxy::Scheme::Negotiate}) {
    if ((static_cast<unsigned long>(curl_auth) & curl_auth_of(scheme)) != 0) schemes.add(scheme);
  }
  return schemes;
}

bool web_scheme(const url::Url& u) {
  return u.scheme() == "http" || u.scheme() == "https";
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The easy and multi handles of one client: never shared with another client, so no connection
// is ever reused across requests. With them, the buffer where libcurl explains a failure.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Handles() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Handles() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  bool usable() const { return easy != nullptr && multi != nullptr; }
};

Expected<std::shared_ptr<Handles>, Error> make_handles() {
  auto handles = std::make_shared<Handles>();
  if (!handles->usable()) return Unexpected(not_built("libcurl could not make its handles"));
  return handles;
}

// libcurl's explanation of the failure, else the text of its code; one line.
std::string curl_message(const char* buffer, CURLcode code) {
  std::string_view text = buffer[0] != '\0' ? buffer : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  return std::string(text);
}

std::string seconds_text(std::chrono::seconds limit) {
  return std::to_string(limit.count()) + (limit.count() == 1 ? " second" : " seconds");
}

// The end of the time that the caller allowed for a request, and that time.
struct Deadline {
  Clock::time_point at;
  std::chrono::seconds limit;
};

}  // namespace

// One request on the wire. The worker runs libcurl and fills `fill`; the main thread waits for
// the head, then swaps `fill` with `out` for each chunk. Only the main thread owns it: the worker
// holds a plain pointer and signals `finished` as its last access, and the destructor waits
// for that, so nothing of the transfer outlives its owner.
struct Transfer {
  Transfer(std::shared_ptr<Handles> h, const Limits& l) : handles(std::move(h)), limits(l) {}
  ~Transfer() {
    cancel_and_wait();
    curl_slist_free_all(request_headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void cancel_and_wait() {
    std::unique_lock lock(mutex);
    if (!finished) {
      cancelled = true;
      room.notify_all();
      curl_multi_wakeup(handles->multi);
      changed.wait(lock, [this] { return finished; });
    }
  }

  // Main thread: waits for the head of the answer or the end; whether the head came.
  bool wait_for_head() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return head_ready || finished; });
    return head_ready;
  }

  // Worker side.
  void run();
  CURLcode drive();
  bool wait_for_socket();
  void finish(CURLcode outcome);
  bool is_cancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
  void note_progress() { last_progress = Clock::now(); }
  bool stalled() const { return connected && Clock::now() - last_progress >= limits.stall; }
  bool out_of_time() const { return deadline && Clock::now() >= deadline->at; }
  Error failure_of(CURLcode code) const;
  Error stall_of(CURLcode code) const {
    return Error{ErrorKind::Stalled, code, "", 0, static_cast<std::uint64_t>(limits.stall.count())};
  }
  // Milliseconds until the stall limit or the deadline is reached, for the worker's poll.
  int ms_until_watch() const;
  bool ready_for_consumer() {
    std::lock_guard lock(mutex);
    return consumer_waiting && !fill.empty();
  }
  void hand_over() {
    std::lock_guard lock(mutex);
    if (consumer_waiting && !fill.empty()) changed.notify_all();
  }
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self);
  static int on_connected(void* self, char*, char*, int, int);

  std::shared_ptr<Handles> handles;
  const Limits limits;
  curl_slist* request_headers = nullptr;

  std::mutex mutex;
  std::condition_variable changed;  // head, data or the end arrived; the worker finished
  std::condition_variable room;     // the consumer took the buffer, or the transfer is cancelled
  bool cancelled = false;
  bool head_ready = false;
  bool finished = true;  // until a worker runs it
  bool consumer_waiting = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;  // what went wrong, when result is not CURLE_OK

  // The head: written by the worker before head_ready, read by the main thread after it.
  long status = 0;
  curl_off_t content_length = -1;
  std::vector<Header> headers;

  std::vector<char> fill;  // worker side, guarded by `mutex`
  std::vector<char> out;   // consumer side: the chunk last handed out

  // Worker only: the header block being read, and the stall watch. Until the connection is
  // made, libcurl's connect timeout watches; from then on, the time of the last progress does.
  std::vector<Header> block;
  bool connected = false;
  bool stall_watch_fired = false;
  bool deadline_fired = false;
  Clock::time_point last_progress{};
  std::optional<Deadline> deadline;  // set before the worker starts

  bool via_proxy = false;  // set before the worker starts
  // The sign-in that the request to the proxy carries, set before the worker starts; and the
  // schemes that the proxy offered when it refused, set by the worker before it finishes.
  bool proxy_credentials = false;
  std::optional<proxy::Scheme> sign_in;
  proxy::Schemes offered_sign_ins;
};

int Transfer::ms_until_watch() const {
  using std::chrono::milliseconds;
  milliseconds::rep left = INT_MAX;  // until connected, libcurl's own timer covers the connection
  if (connected) {
    left = std::chrono::ceil<milliseconds>(last_progress + limits.stall - Clock::now()).count();
  }
  if (deadline) {
    left = std::min(left, std::chrono::ceil<milliseconds>(deadline->at - Clock::now()).count());
  }
  return static_cast<int>(std::clamp<milliseconds::rep>(left, 0, INT_MAX));
}

void Transfer::run() {
  CURLcode outcome = CURLE_ABORTED_BY_CALLBACK;
  if (!is_cancelled() && curl_multi_add_handle(handles->multi, handles->easy) == CURLM_OK) {
    outcome = drive();
    curl_multi_remove_handle(handles->multi, handles->easy);
  }
  finish(outcome);
}

// Runs libcurl until the transfer is done, cancelled, silent for the stall limit or past its
// deadline; what it ended with.
CURLcode Transfer::drive() {
  for (;;) {
    int running = 0;
    if (curl_multi_perform(handles->multi, &running) != CURLM_OK) break;
    bool done = false;
    CURLcode outcome = CURLE_ABORTED_BY_CALLBACK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(handles->multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        outcome = message->data.result;
        done = true;
      }
    }
    if (done || running == 0) return outcome;
    if (is_cancelled()) break;
    // The same code as libcurl's connect timeout: either way, the server went silent, or took
    // too long.
    if (stalled()) {
      stall_watch_fired = true;
      return CURLE_OPERATION_TIMEDOUT;
    }
    if (out_of_time()) {
      deadline_fired = true;
      return CURLE_OPERATION_TIMEDOUT;
    }
    if (!wait_for_socket()) break;
  }
  return CURLE_ABORTED_BY_CALLBACK;
}

// Waits until the socket has something for libcurl, one of its timers or a watch is due, or the
// owner cancels. False when libcurl cannot wait.
bool Transfer::wait_for_socket() {
  CURLM* multi = handles->multi;
  // Data waiting for an idle consumer is handed over only once the socket has nothing more to
  // read: a wake-up per 16 KiB record would cost more than the transfer's own work.
  int events = 0;
  if (ready_for_consumer()) {
    if (curl_multi_poll(multi, nullptr, 0, 0, &events) != CURLM_OK) return false;
    if (events > 0) {
      note_progress();
      return true;
    }
    hand_over();
  }
  // libcurl shortens the wait for its own timers, and curl_multi_wakeup ends it when the owner
  // cancels.
  if (curl_multi_poll(multi, nullptr, 0, ms_until_watch(), &events) != CURLM_OK) return false;
  // The connection had something for libcurl: bytes arrived. That is progress even when no
  // callback follows, as while a line of the head comes in piece by piece.
  if (events > 0) note_progress();
  return true;
}

// Tells the main thread how the transfer ended; the worker's last access to it.
void Transfer::finish(CURLcode outcome) {
  std::optional<Error> failed;
  if (outcome != CURLE_OK) {
    failed = failure_of(outcome);
    long offered = 0;
    if (via_proxy &&
        curl_easy_getinfo(handles->easy, CURLINFO_PROXYAUTH_AVAIL, &offered) == CURLE_OK)
      offered_sign_ins = schemes_of(offered);
  }
  std::lock_guard lock(mutex);
  result = outcome;
  failure = std::move(failed);
  finished = true;
  changed.notify_all();
}

Error Transfer::failure_of(CURLcode code) const {
  // The stall watch and the deadline are ours: libcurl has nothing to say about them.
  if (stall_watch_fired) return stall_of(code);
  if (deadline_fired) {
    return Error{ErrorKind::TimeLimitReached, code, seconds_text(deadline->limit), 0};
  }
  CurlFailure failure;
  failure.code = code;
  failure.message = curl_message(handles->error_buffer, code);
  failure.via_proxy = via_proxy;
  failure.connected = connected;
  CURL* easy = handles->easy;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &failure.proxy_status) != CURLE_OK)
    failure.proxy_status = 0;
  long verified = 0;
  if (tls_reports_verify_result() &&
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verified) == CURLE_OK) {
    failure.verify_result = verified;
  }
  Error error = classify(failure);
  // libcurl's connect timeout is the same limit.
  if (error.kind == ErrorKind::Stalled) return stall_of(code);
  if (error.kind == ErrorKind::ProxyFailed && error.proxy_status == 407 && sign_in) {
    error.kind = ErrorKind::ProxySignInRefused;
    error.message = proxy::name_of(*sign_in);
  }
  return error;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t total = size * count;
  t->note_progress();
  if (t->head_ready) return total;  // trailers of a chunked body
  const std::string_view line = ascii::trim(std::string_view(data, total));
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->handles->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {  // an interim answer; the final one follows
      t->block.clear();
      return total;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t->handles->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::lock_guard lock(t->mutex);
    t->status = code;
    t->content_length = length;
    t->headers = std::move(t->block);
    t->head_ready = true;
    t->changed.notify_all();
    return total;
  }
  if (line.starts_with("HTTP/")) {
    t->block.clear();
  } else if ((data[0] == ' ' || data[0] == '\t') && !t->block.empty()) {
    t->block.back().value += ' ';
    t->block.back().value += line;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->block.push_back(Header{std::string(line.substr(0, colon)),
                              std::string(ascii::trim(line.substr(colon + 1)))});
  }
  return total;
}

std::size_t Transfer::on_data(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t total = size * count;
  std::size_t copied = 0;
  std::unique_lock lock(t->mutex);
  while (copied < total) {
    // Full: wait for the main thread to take the buffer. This is what keeps memory flat.
    t->room.wait(lock, [t] { return t->cancelled || t->fill.size() < t->limits.chunk_capacity; });
    if (t->cancelled) return 0;  // makes libcurl end the transfer
    const std::size_t take = std::min(t->limits.chunk_capacity - t->fill.size(), total - copied);
    t->fill.insert(t->fill.end(), data + copied, data + copied + take);
    copied += take;
    // A full buffer goes at once; a partial one when the worker runs out of data (run()).
    if (t->consumer_waiting && t->fill.size() >= t->limits.chunk_capacity) t->changed.notify_all();
  }
  // Counted from now: the time spent waiting above for the consumer was not the server's.
  t->note_progress();
  return total;
}

// Called once the connection is made (the proxy's tunnel and the TLS handshake included), just
// before the request is sent: from here on, the stall watch is the worker's.
int Transfer::on_connected(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  t->connected = true;
  t->note_progress();
  return CURL_PREREQFUNC_OK;
}

namespace {

// One request of a redirect chain, put on the client's handles and started on a worker.
struct Hop {
  http::Method method;
  const url::Url& target;
  const std::vector<Header>& headers;
  const std::optional<std::string>& referer;
  const std::string& no_proxy;
  // Nothing: the first request to the proxy, as any client sends it. Else the scheme to sign in
  // with after the proxy refused that one.
  std::optional<proxy::Scheme> sign_in;
  const std::optional<Deadline>& deadline;  // of the whole chain
  const Limits& limits;
};

// Sets libcurl options one after another and keeps the first that libcurl rejects.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}

  template <typename T>
  void set(CURLoption option, T value, const char* name) {
    if (rejected_) return;
    if (const CURLcode code = curl_easy_setopt(easy_, option, value); code != CURLE_OK) {
      rejected_ = not_built(
          std::string("libcurl rejected ") + name + ": " + curl_easy_strerror(code), code);
    }
  }
  const std::optional<Error>& rejected() const { return rejected_; }

 private:
  CURL* easy_;
  std::optional<Error> rejected_;
};
#define KEELPOST_SET(option, value) options.set(option, value, #option)

// The way a request takes to its server: through the proxy that the system names for its scheme
// unless the host is exempt, and with which sign-in.
struct ProxyRoute {
  std::optional<std::string> via;  // the proxy's address; nothing: straight to the server
  bool credentials = false;        // the proxy's address carries a user name and password
  std::optional<proxy::Scheme> sign_in;
};

ProxyRoute proxy_route(const Hop& hop) {
  ProxyRoute route;
  const proxy::Settings& proxies = system_proxies();
  route.via = hop.target.scheme() == "https" ? proxies.https : proxies.http;
  if (route.via && proxy::bypasses(hop.no_proxy, hop.target.hostname())) route.via.reset();
  if (!route.via) return route;
  route.credentials = proxy::has_credentials(*route.via);
  route.sign_in = hop.sign_in ? hop.sign_in : proxy::first_sign_in(route.credentials);
  return route;
}

// Where the request goes and how: HTTP/1.1 over TLS 1.2 with the peer checked, no redirect
// followed by libcurl, the connection watched for silence and never reused.
void set_connection_options(Options& options, Handles& handles, const std::string& origin,
                            const std::string& request_target, std::chrono::seconds stall) {
  KEELPOST_SET(CURLOPT_ERRORBUFFER, handles.error_buffer);
  KEELPOST_SET(CURLOPT_URL, origin.c_str());
  KEELPOST_SET(CURLOPT_REQUEST_TARGET, request_target.c_str());
  KEELPOST_SET(CURLOPT_PROTOCOLS_STR, "http,https");
  KEELPOST_SET(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  KEELPOST_SET(CURLOPT_SSL_ENABLE_ALPN, 0L);
  KEELPOST_SET(CURLOPT_SSLVERSION,
               long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_2});
  KEELPOST_SET(CURLOPT_SSL_VERIFYPEER, 1L);
  KEELPOST_SET(CURLOPT_SSL_VERIFYHOST, 2L);
  KEELPOST_SET(CURLOPT_SSL_OPTIONS, tls::ssl_options());
  KEELPOST_SET(CURLOPT_FOLLOWLOCATION, 0L);
  KEELPOST_SET(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  KEELPOST_SET(CURLOPT_CONNECTTIMEOUT_MS,
               static_cast<long>(std::chrono::milliseconds(stall).count()));
  KEELPOST_SET(CURLOPT_TCP_KEEPALIVE, 1L);
  KEELPOST_SET(CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  KEELPOST_SET(CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  KEELPOST_SET(CURLOPT_TCP_NODELAY, 1L);
  KEELPOST_SET(CURLOPT_NOSIGNAL, 1L);
  // A name lookup that timed out is abandoned rather than waited for: the system resolver may
  // go on retrying long after the limit, and the run must not linger with it.
  KEELPOST_SET(CURLOPT_QUICK_EXIT, 1L);
  KEELPOST_SET(CURLOPT_FORBID_REUSE, 1L);
}

void set_proxy_options(Options& options, const ProxyRoute& route, bool https,
                       std::optional<proxy::Scheme> retried_sign_in) {
  KEELPOST_SET(CURLOPT_PROXY, route.via ? route.via->c_str() : "");
  KEELPOST_SET(CURLOPT_NOPROXY, "");
  if (route.via && https) KEELPOST_SET(CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (route.via && retried_sign_in) {
    KEELPOST_SET(CURLOPT_PROXYAUTH, curl_auth_of(*retried_sign_in));
    // An empty user name and password: the security package's logged-on account, or the
    // user's Kerberos ticket.
    if (!route.credentials) KEELPOST_SET(CURLOPT_PROXYUSERPWD, ":");
  }
  KEELPOST_SET(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// The request itself (method, Referer, the caller's headers) and the callbacks that feed the
// transfer; nothing when the headers find no memory.
std::optional<Error> set_request_options(Options& options, Transfer& transfer, const Hop& hop) {
  if (hop.method == Method::Head) {
    KEELPOST_SET(CURLOPT_NOBODY, 1L);
  } else {
    KEELPOST_SET(CURLOPT_HTTPGET, 1L);
  }
  if (hop.referer) KEELPOST_SET(CURLOPT_REFERER, hop.referer->c_str());
  for (const Header& header : hop.headers) {
    // "Name:" would tell libcurl to drop the header; "Name;" sends it with an empty value.
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* list = curl_slist_append(transfer.request_headers, line.c_str());
    if (list == nullptr) return not_built("no memory for the request headers");
    transfer.request_headers = list;
  }
  if (transfer.request_headers != nullptr) {
    KEELPOST_SET(CURLOPT_HTTPHEADER, transfer.request_headers);
  }
  void* self = &transfer;
  KEELPOST_SET(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  KEELPOST_SET(CURLOPT_HEADERDATA, self);
  KEELPOST_SET(CURLOPT_WRITEFUNCTION, &Transfer::on_data);
  KEELPOST_SET(CURLOPT_WRITEDATA, self);
  KEELPOST_SET(CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  KEELPOST_SET(CURLOPT_PREREQDATA, self);
  return std::nullopt;
}

Expected<std::unique_ptr<Transfer>, Error> start(const std::shared_ptr<Handles>& handles,
                                                 const Hop& hop) {
  auto transfer = std::make_unique<Transfer>(handles, hop.limits);
  transfer->fill.reserve(hop.limits.chunk_capacity);
  transfer->out.reserve(hop.limits.chunk_capacity);
  transfer->deadline = hop.deadline;
  curl_easy_reset(handles->easy);
  handles->error_buffer[0] = '\0';
  Options options(handles->easy);

  const url::Url& target = hop.target;
  const bool https = target.scheme() == "https";
  const ProxyRoute route = proxy_route(hop);
  transfer->via_proxy = route.via.has_value();
  transfer->proxy_credentials = route.credentials;
  transfer->sign_in = route.sign_in;

  // libcurl gets the origin only and the request target verbatim, so that its own URL parser
  // never reinterprets the path and user info never turns into an Authorization header.
  const std::string origin = target.origin() + "/";
  // Through a proxy without a tunnel, the request line carries the absolute form.
  const std::string request_target =
      (route.via && !https) ? target.href_for_referrer() : target.request_target();
  set_connection_options(options, *handles, origin, request_target, hop.limits.stall);
  set_proxy_options(options, route, https, hop.sign_in);
  if (auto failed = set_request_options(options, *transfer, hop)) return Unexpected(*failed);
  if (options.rejected()) return Unexpected(*options.rejected());

  Transfer* raw = transfer.get();
  transfer->finished = false;
  try {
    runtime::Runtime::current().spawn([raw] { raw->run(); });
  } catch (const std::exception& error) {
    transfer->finished = true;
    return Unexpected(not_built(std::string("no worker could take the transfer: ") + error.what()));
  }
  return transfer;
}

// Where a redirect answer sends the request next, resolved against the URL it answers; nothing
// for any other answer, or one whose Location is no http or https URL: that answer is final.
std::optional<url::Url> redirect_target(const Transfer& transfer, const url::Url& current) {
  if (!is_redirect(transfer.status)) return std::nullopt;
  for (const Header& h : transfer.headers) {
    if (!ascii::equals_ignoring_case(h.name, "location")) continue;
    std::optional<url::Url> next = url::parse(h.value, &current);
    if (!next || !web_scheme(*next)) return std::nullopt;
    return next;
  }
  return std::nullopt;
}

// Why the redirect that is the `followed`th of its chain is not followed, if it is not.
std::optional<Error> refused_redirect(const url::Url& current, const url::Url& next, int followed,
                                      int limit) {
  if (followed > limit) {
    return Error{ErrorKind::TooManyRedirects, 0, "", 0, static_cast<std::uint64_t>(limit)};
  }
  // A package must never travel in the clear: a redirect from https to http is refused.
  if (current.scheme() == "https" && next.scheme() == "http") {
    return Error{ErrorKind::InsecureRedirect, 0, next.href_for_referrer(), 0};
  }
  return std::nullopt;
}

#undef KEELPOST_SET

}  // namespace

// ---- Body -----------------------------------------------------------------------------------

Body::Body(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

Body::Item Body::next() {
  if (!transfer_) {
    return Item{Kind::Error, {}, Error{ErrorKind::Other, 0, "the body was moved away", 0}};
  }
  Transfer& t = *transfer_;
  std::unique_lock lock(t.mutex);
  t.consumer_waiting = true;
  t.changed.wait(lock, [&t] { return !t.fill.empty() || t.finished; });
  t.consumer_waiting = false;
  if (!t.fill.empty()) {
    t.out.clear();
    t.out.swap(t.fill);
    t.room.notify_all();
    return Item{Kind::Data, std::span<const char>(t.out.data(), t.out.size()), std::nullopt};
  }
  if (t.result == CURLE_OK) return Item{Kind::End, {}, std::nullopt};
  return Item{Kind::Error, {}, t.failure.value_or(Error{})};
}

// ---- Response -------------------------------------------------------------------------------

Response::Response(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const {
  return static_cast<std::uint16_t>(transfer_->status);
}

std::optional<std::uint64_t> Response::content_length() const {
  if (transfer_->content_length < 0) return std::nullopt;
  const auto declared = static_cast<std::uint64_t>(transfer_->content_length);
  // libcurl takes one of several Content-Length values, and the number at the start of a value
  // like "+5" or "5, 7". Unless every value is plain digits naming this same length, the body's
  // end is in doubt, and no exact length is declared.
  const std::string expected = std::to_string(declared);
  for (const Header& h : transfer_->headers) {
    if (!ascii::equals_ignoring_case(h.name, "content-length")) continue;
    std::string_view rest = h.value;
    for (bool more = true; more;) {
      const std::size_t comma = rest.find(',');
      more = comma != std::string_view::npos;
      std::string_view element = ascii::trim(rest.substr(0, comma));
      if (more) rest.remove_prefix(comma + 1);
      if (element.empty() || element.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
      while (element.size() > 1 && element.front() == '0') element.remove_prefix(1);
      if (element != expected) return std::nullopt;
    }
  }
  return declared;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : transfer_->headers) {
    if (ascii::equals_ignoring_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Body Response::into_body() && {
  return Body(std::move(transfer_));
}

// ---- Client ---------------------------------------------------------------------------------

struct Client::State {
  explicit State(const Limits& l) : limits(l) {}
  const Limits limits;
  std::shared_ptr<Handles> handles;
  std::optional<Error> broken;  // why the client could not be built
  bool used = false;
  std::string no_proxy;
  std::optional<std::chrono::seconds> time_limit;  // of each request, when one is set
};

Client::Client(const Limits& limits) : state_(std::make_unique<State>(limits)) {
  if (auto failed = init_curl_once()) {
    state_->broken = std::move(failed);
    return;
  }
  system_proxies();
  auto handles = make_handles();
  if (!handles) {
    state_->broken = handles.error();
    return;
  }
  state_->handles = std::move(*handles);
  state_->no_proxy = proxy::no_proxy_list(proxy::read_environment());
}

Client::~Client() = default;

Expected<Response, Error> Client::send(Method method, std::string_view url_text,
                                       const std::vector<Header>& headers) {
  if (state_->broken) return Unexpected(*state_->broken);
  // A client serves one request; should it be asked again, it still shares no connection.
  if (state_->used) {
    auto handles = make_handles();
    if (!handles) return Unexpected(handles.error());
    state_->handles = std::move(*handles);
  }
  state_->used = true;

  std::optional<url::Url> current = url::parse(url_text);
  if (!current || !web_scheme(*current)) {
    return Unexpected(Error{ErrorKind::InvalidUrl, 0, "", 0});
  }
  std::optional<Deadline> deadline;
  if (state_->time_limit)
    deadline = Deadline{Clock::now() + *state_->time_limit, *state_->time_limit};
  std::optional<std::string> referer;
  std::optional<proxy::Scheme> sign_in;
  for (int followed = 0;;) {
    // libcurl builds each request in a buffer of 1 MiB at most, and reports a request that
    // does not fit as a lack of memory; a URL that leaves no room for the rest is refused here.
    if (const std::size_t length = current->href().size(); length > state_->limits.longest_url) {
      return Unexpected(Error{ErrorKind::RequestTooLarge, 0, std::to_string(length) + " bytes", 0});
    }
    auto started = start(state_->handles, Hop{method, *current, headers, referer, state_->no_proxy,
                                              sign_in, deadline, state_->limits});
    if (!started) return Unexpected(started.error());
    std::unique_ptr<Transfer> transfer = std::move(*started);
    if (!transfer->wait_for_head()) {
      Error failure = transfer->failure.value_or(Error{ErrorKind::Cut, 0, "", 0});
      // A proxy that refused the first request and offers a scheme that can be used gets one
      // more, signed in with it; what it answers then is final.
      if (!sign_in && failure.proxy_status == 407) {
        sign_in = proxy::next_sign_in(transfer->offered_sign_ins, transfer->proxy_credentials,
                                      sign_in_abilities(), transfer->sign_in);
        if (sign_in) continue;
        // Nothing was sent and nothing offered can be sent: name what the proxy asks for.
        if (!transfer->sign_in) {
          failure.kind = ErrorKind::ProxySignInNeeded;
          failure.message = proxy::names_of(transfer->offered_sign_ins);
        }
      }
      // libcurl can end a HEAD request without error when the connection closes inside the
      // head: the answer never came whole.
      return Unexpected(failure);
    }
    sign_in.reset();
    std::optional<url::Url> next = redirect_target(*transfer, *current);
    if (!next) return Response(std::shared_ptr<Transfer>(std::move(transfer)));
    if (auto refused = refused_redirect(*current, *next, ++followed, state_->limits.redirects))
      return Unexpected(*refused);
    transfer.reset();  // ends this answer's connection before the next request
    referer = current->href_for_referrer();
    current = std::move(next);
  }
}

void Client::limit_time(std::chrono::seconds limit) {
  state_->time_limit = limit;
}

}  // namespace keelpost::http
