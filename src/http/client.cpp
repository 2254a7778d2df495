// The HTTP client over libcurl, from the bottom up: what is set up once per process; the handles
// of one client; one request's options; the hand-off (`Transfer`) between the worker that runs
// libcurl and the thread that takes the answer; then Body, Response, and Client, whose send asks
// each URL of a redirect chain in turn, signing in to the proxy where it asks for it.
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
// is legitimately quiet. They tune the socket and bound nothing: the stall limit does.
constexpr long kKeepAliveIdleSeconds = 60;
constexpr long kKeepAliveIntervalSeconds = 15;

// ---- libcurl, once per process ---------------------------------------------------------------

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

// libcurl's explanation of the failure, else the text of its code; one line.
std::string curl_message(const char* buffer, CURLcode code) {
  std::string_view text = buffer[0] != '\0' ? buffer : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  return std::string(text);
}

// ---- The handles of one client ---------------------------------------------------------------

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

// ---- One request of a chain ------------------------------------------------------------------

bool web_scheme(const url::Url& u) {
  return u.scheme() == "http" || u.scheme() == "https";
}

// The end of the time that the caller allowed for a request, and that time.
struct Deadline {
  Clock::time_point at;
  std::chrono::seconds limit;
};

std::string seconds_text(std::chrono::seconds limit) {
  return std::to_string(limit.count()) + (limit.count() == 1 ? " second" : " seconds");
}

// One request of a redirect chain, to be put on the client's handles and started on a worker.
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

// The caller's headers as libcurl takes them, freed with the transfer that sends them.
struct FreeHeaderList {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, FreeHeaderList>;

Expected<HeaderList, Error> header_list(const std::vector<Header>& headers) {
  HeaderList list;
  for (const Header& header : headers) {
    // "Name:" would tell libcurl to drop the header; "Name;" sends it with an empty value.
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (longer == nullptr) return Unexpected(not_built("no memory for the request headers"));
    // The same list, one element longer (or the new one, when it was empty).
    static_cast<void>(list.release());
    list.reset(longer);
  }
  return list;
}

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

// The request itself: its method, Referer and the caller's headers.
void set_request_options(Options& options, const Hop& hop, curl_slist* headers) {
  if (hop.method == Method::Head) {
    KEELPOST_SET(CURLOPT_NOBODY, 1L);
  } else {
    KEELPOST_SET(CURLOPT_HTTPGET, 1L);
  }
  if (hop.referer) KEELPOST_SET(CURLOPT_REFERER, hop.referer->c_str());
  if (headers != nullptr) KEELPOST_SET(CURLOPT_HTTPHEADER, headers);
}

// ---- The hand-off's parts, each under one rule of who may touch it ---------------------------

// Fixed before the worker starts; from then on both sides read it and neither writes it.
struct Setup {
  std::shared_ptr<Handles> handles;
  Limits limits;
  HeaderList request_headers;        // libcurl reads them while the transfer runs
  std::optional<Deadline> deadline;  // of the whole chain
  ProxyRoute route;                  // the proxy, and the sign-in the request carries
};

// The worker's alone: the header block being read, and the watches. Until the connection is
// made, libcurl's connect timeout watches; from then on, the time of the last progress does.
struct WorkerState {
  std::vector<Header> block;
  bool head_given = false;  // the head is published; what follows are a chunked body's trailers
  bool connected = false;
  bool stall_watch_fired = false;
  bool deadline_fired = false;
  Clock::time_point last_progress{};
};

// The final answer's head. The worker writes it once, under the mutex, as it sets `head_ready`;
// from then on it is the consumer's to read, without the lock.
struct Head {
  long status = 0;
  curl_off_t content_length = -1;
  std::vector<Header> headers;
};

// How the transfer ended. The worker writes it under the mutex as it sets `finished`, its last
// access; from then on it is the consumer's to read.
struct Ending {
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;     // what went wrong, when result is not CURLE_OK
  proxy::Schemes offered_sign_ins;  // what the proxy offered when it refused
};

// Shared by the worker and the consumer: touched only under the transfer's mutex.
struct Shared {
  bool cancelled = false;
  bool head_ready = false;
  bool finished = true;  // until a worker runs the transfer
  bool consumer_waiting = false;
  std::vector<char> fill;  // what the worker received and the consumer has not taken
};

// The consumer's alone: the chunk last handed out, where Body::next's span points.
struct ConsumerSide {
  std::vector<char> out;
};

// Where a redirect answer sends the request next, resolved against the URL it answers; nothing
// for any other answer, or one whose Location is no http or https URL: that answer is final.
std::optional<url::Url> redirect_target(const Head& head, const url::Url& current) {
  const long status = head.status;
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
    return std::nullopt;
  }
  for (const Header& h : head.headers) {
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

// Why a request got no answer's head, and what it takes to sign in to the proxy if that is why.
struct Unanswered {
  Error error;
  bool proxy_credentials = false;     // the proxy's address carries a user name and password
  std::optional<proxy::Scheme> sent;  // the sign-in that the request carried
  proxy::Schemes offered;             // what the proxy offered when it refused
};

}  // namespace

// ---- Transfer: one request on the wire, handed off ------------------------------------------

// The worker runs libcurl and fills `shared.fill`; the consumer (the thread that sent the
// request) waits for the head, then swaps `fill` with `consumer.out` for each chunk. Only the
// consumer owns the transfer: the worker holds a plain pointer and sets `finished` as its last
// access, and the destructor waits for that, so nothing of the transfer outlives its owner.
struct Transfer {
  // Sets the request up on the hop's handles and gives it to a worker.
  static Expected<std::unique_ptr<Transfer>, Error> start(const std::shared_ptr<Handles>& handles,
                                                          const Hop& hop);

  explicit Transfer(Setup s) : setup(std::move(s)) {}
  ~Transfer() { cancel_and_wait(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The consumer's side.
  bool wait_for_head();  // whether the head came, rather than the end
  Body::Item next();
  void cancel_and_wait();

  // The worker's side.
  void run();
  CURLcode drive();
  bool wait_for_socket();
  void finish(CURLcode outcome);
  bool is_cancelled();
  bool ready_for_consumer();
  void hand_over();
  void note_progress() { worker.last_progress = Clock::now(); }
  bool stalled() const {
    return worker.connected && Clock::now() - worker.last_progress >= setup.limits.stall;
  }
  bool out_of_time() const { return setup.deadline && Clock::now() >= setup.deadline->at; }
  // Milliseconds until the stall limit or the deadline is reached, for the worker's poll.
  int ms_until_watch() const;
  Error failure_of(CURLcode code) const;
  Error stall_of(CURLcode code) const;
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self);
  static int on_connected(void* self, char*, char*, int, int);

  const Setup setup;
  WorkerState worker;
  std::mutex mutex;
  std::condition_variable changed;  // head, data or the end arrived; the worker finished
  std::condition_variable room;     // the consumer took the buffer, or the transfer is cancelled
  Shared shared;                    // under `mutex`
  Head head;                        // published by `shared.head_ready`
  Ending ending;                    // published by `shared.finished`
  ConsumerSide consumer;
};

Expected<std::unique_ptr<Transfer>, Error> Transfer::start(const std::shared_ptr<Handles>& handles,
                                                           const Hop& hop) {
  auto request_headers = header_list(hop.headers);
  if (!request_headers) return Unexpected(request_headers.error());
  auto transfer = std::make_unique<Transfer>(
      Setup{handles, hop.limits, std::move(*request_headers), hop.deadline, proxy_route(hop)});
  transfer->shared.fill.reserve(hop.limits.chunk_capacity);
  transfer->consumer.out.reserve(hop.limits.chunk_capacity);
  curl_easy_reset(handles->easy);
  handles->error_buffer[0] = '\0';
  Options options(handles->easy);

  const url::Url& target = hop.target;
  const bool https = target.scheme() == "https";
  const ProxyRoute& route = transfer->setup.route;
  // libcurl gets the origin only and the request target verbatim, so that its own URL parser
  // never reinterprets the path and user info never turns into an Authorization header.
  const std::string origin = target.origin() + "/";
  // Through a proxy without a tunnel, the request line carries the absolute form.
  const std::string request_target =
      (route.via && !https) ? target.href_for_referrer() : target.request_target();
  set_connection_options(options, *handles, origin, request_target, hop.limits.stall);
  set_proxy_options(options, route, https, hop.sign_in);
  set_request_options(options, hop, transfer->setup.request_headers.get());
  // The callbacks that feed the transfer.
  void* self = transfer.get();
  KEELPOST_SET(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  KEELPOST_SET(CURLOPT_HEADERDATA, self);
  KEELPOST_SET(CURLOPT_WRITEFUNCTION, &Transfer::on_data);
  KEELPOST_SET(CURLOPT_WRITEDATA, self);
  KEELPOST_SET(CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  KEELPOST_SET(CURLOPT_PREREQDATA, self);
  if (options.rejected()) return Unexpected(*options.rejected());

  Transfer* raw = transfer.get();
  transfer->shared.finished = false;
  try {
    runtime::Runtime::current().spawn([raw] { raw->run(); });
  } catch (const std::exception& error) {
    transfer->shared.finished = true;
    return Unexpected(not_built(std::string("no worker could take the transfer: ") + error.what()));
  }
  return transfer;
}

#undef KEELPOST_SET

// -- The consumer's side

bool Transfer::wait_for_head() {
  std::unique_lock lock(mutex);
  changed.wait(lock, [this] { return shared.head_ready || shared.finished; });
  return shared.head_ready;
}

// Waits for the next chunk, an error or the end.
Body::Item Transfer::next() {
  std::unique_lock lock(mutex);
  shared.consumer_waiting = true;
  changed.wait(lock, [this] { return !shared.fill.empty() || shared.finished; });
  shared.consumer_waiting = false;
  if (!shared.fill.empty()) {
    consumer.out.clear();
    consumer.out.swap(shared.fill);
    room.notify_all();
    return Body::Item{Body::Kind::Data,
                      std::span<const char>(consumer.out.data(), consumer.out.size()),
                      std::nullopt};
  }
  if (ending.result == CURLE_OK) return Body::Item{Body::Kind::End, {}, std::nullopt};
  return Body::Item{Body::Kind::Error, {}, ending.failure.value_or(Error{})};
}

void Transfer::cancel_and_wait() {
  std::unique_lock lock(mutex);
  if (!shared.finished) {
    shared.cancelled = true;
    room.notify_all();
    curl_multi_wakeup(setup.handles->multi);
    changed.wait(lock, [this] { return shared.finished; });
  }
}

// -- The worker's side

void Transfer::run() {
  CURLM* multi = setup.handles->multi;
  CURL* easy = setup.handles->easy;
  CURLcode outcome = CURLE_ABORTED_BY_CALLBACK;
  if (!is_cancelled() && curl_multi_add_handle(multi, easy) == CURLM_OK) {
    outcome = drive();
    curl_multi_remove_handle(multi, easy);
  }
  finish(outcome);
}

// Runs libcurl until the transfer is done, cancelled, silent for the stall limit or past its
// deadline; what it ended with.
CURLcode Transfer::drive() {
  CURLM* multi = setup.handles->multi;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    bool done = false;
    CURLcode outcome = CURLE_ABORTED_BY_CALLBACK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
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
      worker.stall_watch_fired = true;
      return CURLE_OPERATION_TIMEDOUT;
    }
    if (out_of_time()) {
      worker.deadline_fired = true;
      return CURLE_OPERATION_TIMEDOUT;
    }
    if (!wait_for_socket()) break;
  }
  return CURLE_ABORTED_BY_CALLBACK;
}

// Waits until the socket has something for libcurl, one of its timers or a watch is due, or the
// owner cancels. False when libcurl cannot wait.
bool Transfer::wait_for_socket() {
  CURLM* multi = setup.handles->multi;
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

int Transfer::ms_until_watch() const {
  using std::chrono::milliseconds;
  milliseconds::rep left = INT_MAX;  // until connected, libcurl's own timer covers the connection
  if (worker.connected) {
    left = std::chrono::ceil<milliseconds>(worker.last_progress + setup.limits.stall - Clock::now())
               .count();
  }
  if (setup.deadline) {
    left =
        std::min(left, std::chrono::ceil<milliseconds>(setup.deadline->at - Clock::now()).count());
  }
  return static_cast<int>(std::clamp<milliseconds::rep>(left, 0, INT_MAX));
}

bool Transfer::is_cancelled() {
  std::lock_guard lock(mutex);
  return shared.cancelled;
}

bool Transfer::ready_for_consumer() {
  std::lock_guard lock(mutex);
  return shared.consumer_waiting && !shared.fill.empty();
}

void Transfer::hand_over() {
  std::lock_guard lock(mutex);
  if (shared.consumer_waiting && !shared.fill.empty()) changed.notify_all();
}

// Tells the consumer how the transfer ended; the worker's last access to it.
void Transfer::finish(CURLcode outcome) {
  Ending ended;
  ended.result = outcome;
  if (outcome != CURLE_OK) {
    ended.failure = failure_of(outcome);
    long offered = 0;
    if (setup.route.via &&
        curl_easy_getinfo(setup.handles->easy, CURLINFO_PROXYAUTH_AVAIL, &offered) == CURLE_OK)
      ended.offered_sign_ins = schemes_of(offered);
  }
  std::lock_guard lock(mutex);
  ending = std::move(ended);
  shared.finished = true;
  changed.notify_all();
}

Error Transfer::failure_of(CURLcode code) const {
  // The stall watch and the deadline are ours: libcurl has nothing to say about them.
  if (worker.stall_watch_fired) return stall_of(code);
  if (worker.deadline_fired) {
    return Error{ErrorKind::TimeLimitReached, code, seconds_text(setup.deadline->limit), 0};
  }
  CurlFailure failure;
  failure.code = code;
  failure.message = curl_message(setup.handles->error_buffer, code);
  failure.via_proxy = setup.route.via.has_value();
  failure.connected = worker.connected;
  CURL* easy = setup.handles->easy;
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
  if (error.kind == ErrorKind::ProxyFailed && error.proxy_status == 407 && setup.route.sign_in) {
    error.kind = ErrorKind::ProxySignInRefused;
    error.message = proxy::name_of(*setup.route.sign_in);
  }
  return error;
}

Error Transfer::stall_of(CURLcode code) const {
  return Error{ErrorKind::Stalled, code, "", 0,
               static_cast<std::uint64_t>(setup.limits.stall.count())};
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  WorkerState& w = t->worker;
  const std::size_t total = size * count;
  t->note_progress();
  if (w.head_given) return total;  // trailers of a chunked body
  const std::string_view line = ascii::trim(std::string_view(data, total));
  if (line.empty()) {
    CURL* easy = t->setup.handles->easy;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {  // an interim answer; the final one follows
      w.block.clear();
      return total;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    w.head_given = true;
    std::lock_guard lock(t->mutex);
    t->head = Head{code, length, std::move(w.block)};
    t->shared.head_ready = true;
    t->changed.notify_all();
    return total;
  }
  if (line.starts_with("HTTP/")) {
    w.block.clear();
  } else if ((data[0] == ' ' || data[0] == '\t') && !w.block.empty()) {
    w.block.back().value += ' ';
    w.block.back().value += line;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    w.block.push_back(Header{std::string(line.substr(0, colon)),
                             std::string(ascii::trim(line.substr(colon + 1)))});
  }
  return total;
}

std::size_t Transfer::on_data(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t capacity = t->setup.limits.chunk_capacity;
  const std::size_t total = size * count;
  std::size_t copied = 0;
  std::unique_lock lock(t->mutex);
  Shared& s = t->shared;
  while (copied < total) {
    // Full: wait for the consumer to take the buffer. This is what keeps memory flat.
    t->room.wait(lock, [&s, capacity] { return s.cancelled || s.fill.size() < capacity; });
    if (s.cancelled) return 0;  // makes libcurl end the transfer
    const std::size_t take = std::min(capacity - s.fill.size(), total - copied);
    s.fill.insert(s.fill.end(), data + copied, data + copied + take);
    copied += take;
    // A full buffer goes at once; a partial one when the worker runs out of data
    // (wait_for_socket).
    if (s.consumer_waiting && s.fill.size() >= capacity) t->changed.notify_all();
  }
  // Counted from now: the time spent waiting above for the consumer was not the server's.
  t->note_progress();
  return total;
}

// Called once the connection is made (the proxy's tunnel and the TLS handshake included), just
// before the request is sent: from here on, the stall watch is the worker's.
int Transfer::on_connected(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  t->worker.connected = true;
  t->note_progress();
  return CURL_PREREQFUNC_OK;
}

// ---- Body ------------------------------------------------------------------------------------

Body::Body(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

Body::Item Body::next() {
  if (!transfer_) {
    return Item{Kind::Error, {}, Error{ErrorKind::Other, 0, "the body was moved away", 0}};
  }
  return transfer_->next();
}

// ---- Response --------------------------------------------------------------------------------

Response::Response(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const {
  return static_cast<std::uint16_t>(transfer_->head.status);
}

std::optional<std::uint64_t> Response::content_length() const {
  const Head& head = transfer_->head;
  if (head.content_length < 0) return std::nullopt;
  const auto declared = static_cast<std::uint64_t>(head.content_length);
  // libcurl takes one of several Content-Length values, and the number at the start of a value
  // like "+5" or "5, 7". Unless every value is plain digits naming this same length, the body's
  // end is in doubt, and no exact length is declared.
  const std::string expected = std::to_string(declared);
  for (const Header& h : head.headers) {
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
  for (const Header& h : transfer_->head.headers) {
    if (ascii::equals_ignoring_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Body Response::into_body() && {
  return Body(std::move(transfer_));
}

// ---- Client ----------------------------------------------------------------------------------

struct Client::State {
  explicit State(const Limits& l) : limits(l) {}

  // The answer to `hop` up to its head, or why none came.
  Expected<std::unique_ptr<Transfer>, Unanswered> ask(const Hop& hop);
  // The same, signing in to the proxy where it refuses the request and offers a way.
  Expected<std::unique_ptr<Transfer>, Error> answer(Hop hop);

  const Limits limits;
  std::shared_ptr<Handles> handles;
  std::optional<Error> broken;  // why the client could not be built
  bool used = false;
  std::string no_proxy;
  std::optional<std::chrono::seconds> time_limit;  // of each request, when one is set
};

Expected<std::unique_ptr<Transfer>, Unanswered> Client::State::ask(const Hop& hop) {
  auto started = Transfer::start(handles, hop);
  if (!started) return Unexpected(Unanswered{started.error(), false, std::nullopt, {}});
  std::unique_ptr<Transfer> transfer = std::move(*started);
  if (transfer->wait_for_head()) return transfer;
  // Finished without a head. libcurl can end a HEAD request without error when the connection
  // closes inside the head: the answer never came whole.
  const Ending& ending = transfer->ending;
  return Unexpected(Unanswered{ending.failure.value_or(Error{ErrorKind::Cut, 0, "", 0}),
                               transfer->setup.route.credentials, transfer->setup.route.sign_in,
                               ending.offered_sign_ins});
}

Expected<std::unique_ptr<Transfer>, Error> Client::State::answer(Hop hop) {
  auto first = ask(hop);
  if (first) return std::move(*first);
  Unanswered refused = std::move(first).error();
  if (refused.error.proxy_status != 407) return Unexpected(std::move(refused.error));
  // A proxy that refused the first request and offers a scheme that can be used gets one more,
  // signed in with it; what it answers then is final.
  hop.sign_in = proxy::next_sign_in(refused.offered, refused.proxy_credentials, sign_in_abilities(),
                                    refused.sent);
  if (hop.sign_in) {
    auto second = ask(hop);
    if (second) return std::move(*second);
    return Unexpected(std::move(second).error().error);
  }
  // Nothing was sent and nothing offered can be sent: name what the proxy asks for.
  if (!refused.sent) {
    refused.error.kind = ErrorKind::ProxySignInNeeded;
    refused.error.message = proxy::names_of(refused.offered);
  }
  return Unexpected(std::move(refused.error));
}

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
  State& state = *state_;
  if (state.broken) return Unexpected(*state.broken);
  // A client serves one request; should it be asked again, it still shares no connection.
  if (state.used) {
    auto handles = make_handles();
    if (!handles) return Unexpected(handles.error());
    state.handles = std::move(*handles);
  }
  state.used = true;

  std::optional<url::Url> current = url::parse(url_text);
  if (!current || !web_scheme(*current)) {
    return Unexpected(Error{ErrorKind::InvalidUrl, 0, "", 0});
  }
  std::optional<Deadline> deadline;
  if (state.time_limit) deadline = Deadline{Clock::now() + *state.time_limit, *state.time_limit};
  // Each URL of the redirect chain in turn, until an answer that is no redirect to follow.
  std::optional<std::string> referer;
  for (int followed = 0;;) {
    // libcurl builds each request in a buffer of 1 MiB at most, and reports a request that
    // does not fit as a lack of memory; a URL that leaves no room for the rest is refused here.
    if (const std::size_t length = current->href().size(); length > state.limits.longest_url) {
      return Unexpected(Error{ErrorKind::RequestTooLarge, 0, std::to_string(length) + " bytes", 0});
    }
    auto answered = state.answer(Hop{method, *current, headers, referer, state.no_proxy,
                                     std::nullopt, deadline, state.limits});
    if (!answered) return Unexpected(std::move(answered).error());
    std::unique_ptr<Transfer> transfer = std::move(*answered);
    std::optional<url::Url> next = redirect_target(transfer->head, *current);
    if (!next) return Response(std::shared_ptr<Transfer>(std::move(transfer)));
    if (auto refused = refused_redirect(*current, *next, ++followed, state.limits.redirects)) {
      return Unexpected(*refused);
    }
    transfer.reset();  // ends this answer's connection before the next request
    referer = current->href_for_referrer();
    current = std::move(next);
  }
}

void Client::limit_time(std::chrono::seconds limit) {
  state_->time_limit = limit;
}

}  // namespace keelpost::http
