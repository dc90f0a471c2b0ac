// The mDNS/DNS-SD browser on the Avahi client: a threaded poll per browser, one service browser per
// browsed type, and a resolver for each item it reports. Avahi calls back on its poll thread with
// the poll lock held; events reach the waiting coroutine through a per-stream feed.
#include <deque>
#include <mutex>
#include <set>
#include <string_view>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/text.hpp"
#include "core/devices/printer/discovery.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/run_on.hpp"

namespace corvane::devices {
namespace {

namespace asio = boost::asio;

// Events of one browsed type: written by the poll thread, read by one waiting coroutine.
struct Feed {
  // Guards every other member here; it is separate from the poll lock because the reading
  // coroutine never takes that one.
  std::mutex mutex;
  std::deque<MdnsEvent> events;
  bool ended = false;
  std::shared_ptr<asio::steady_timer> waiter;  // the pending wait; cancelled (on its strand) to wake it

  void push(MdnsEvent event) {
    std::lock_guard lock(mutex);
    // Once ended, a feed accepts nothing more, but events queued before the end can still be
    // popped.
    if (ended) return;
    events.push_back(std::move(event));
    wake_locked();
  }
  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    wake_locked();
  }
  // The caller holds the mutex. The cancel is posted, not called, because a timer may not be used
  // from two threads at once; the captured copy keeps the timer alive if the reader has already
  // dropped its own.
  void wake_locked() {
    if (!waiter) return;
    auto cancel = [timer = waiter] { timer->cancel(); };
    asio::post(waiter->get_executor(), std::move(cancel));
  }
  std::optional<MdnsEvent> pop_locked() {
    if (events.empty()) return std::nullopt;
    MdnsEvent event = std::move(events.front());
    events.pop_front();
    return event;
  }
};

// Runs on a strand of its own, so the timer and the posted cancel never meet on two threads.
asio::awaitable<std::optional<MdnsEvent>> wait_for_event(std::shared_ptr<Feed> feed, std::chrono::nanoseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, timeout);
  {
    // Checking the queue and registering the waiter happen under one lock, so an event pushed in
    // between cannot be missed. Queued events go out before the end is reported.
    std::lock_guard lock(feed->mutex);
    if (auto event = feed->pop_locked()) co_return event;
    if (feed->ended) co_return std::nullopt;
    // The coroutine does not suspend between here and async_wait, and the cancel is posted to the
    // same strand, so it cannot run before there is a wait to cancel.
    feed->waiter = timer;
  }
  boost::system::error_code ignored;
  // A cancelled wait completes with an error, which would otherwise be thrown. Timeout and wake-up
  // are not told apart: whatever is in the queue decides the result, and an empty queue gives
  // nullopt.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::lock_guard lock(feed->mutex);
  feed->waiter.reset();
  co_return feed->pop_locked();
}

// Null parts become empty text. "Lab", "_printer._tcp" and "local" give
// "Lab._printer._tcp.local.", the key by which discovery merges repeated resolutions.
std::string full_service_name(const char* name, const char* type, const char* domain) {
  return fmt::format("{}.{}.{}.", name ? name : "", type ? type : "", domain ? domain : "");
}

// "_printer._tcp.local." -> {"_printer._tcp", "local"}.
std::optional<std::pair<std::string, std::string>> split_service_type(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  for (std::string_view protocol : {"._tcp", "._udp"}) {
    auto at = text.find(protocol);
    if (at == std::string_view::npos) continue;
    auto end = at + protocol.size();
    // A type without a domain, such as "_printer._tcp", is browsed in "local".
    if (end == text.size()) return std::pair{std::string(text), std::string("local")};
    // The protocol must be a whole label, so "_x._tcpfoo.local" is refused.
    if (text[end] != '.') continue;
    return std::pair{std::string(text.substr(0, end)), std::string(text.substr(end + 1))};
  }
  return std::nullopt;
}

// The poll and the client of one browser; streams keep it alive.
struct Session {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  bool started = false;
  // Weak, so that a closed stream's feed is not kept alive by the session; browse() prunes the
  // expired ones.
  std::vector<std::weak_ptr<Feed>> feeds;  // under the poll lock; ended when the daemon goes away

  // The order matters: stopping the thread first means no callback runs during the frees, and the
  // client goes before the poll it has its watches on. The checks let a session that was only
  // partly set up be destroyed too.
  ~Session() {
    if (started) avahi_threaded_poll_stop(poll);
    if (client) avahi_client_free(client);
    if (poll) avahi_threaded_poll_free(poll);
  }
};

// Ending the feeds wakes readers at once instead of leaving them to wait out their timeout. Avahi
// may call this from inside avahi_client_new, when the list is still empty and session->client is
// not yet set, so only the feeds are used.
void client_callback(AvahiClient*, AvahiClientState state, void* userdata) {
  if (state != AVAHI_CLIENT_FAILURE) return;
  auto* session = static_cast<Session*>(userdata);
  for (auto& weak : session->feeds) {
    if (auto feed = weak.lock()) feed->end();
  }
}

// What the callbacks of one browsed type share; touched only under the poll lock.
struct Browse {
  // Avahi holds a raw pointer to this object as userdata, so it stays at one heap address and must
  // outlive the browser and all resolvers created with it.
  AvahiClient* client = nullptr;
  std::shared_ptr<Feed> feed;
  AvahiServiceBrowser* browser = nullptr;
  // Resolvers still waiting for an answer. Each is freed once, either by its own callback, which
  // takes it out of the set, or by stop().
  std::set<AvahiServiceResolver*> resolvers;
};

// Turns one answer into a service_resolved event carrying at most one address; a dual-stack host
// therefore yields two events, which discovery merges by full name. A failed lookup pushes
// nothing.
void resolve_callback(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                      const char* name, const char* type, const char* domain, const char* host_name,
                      const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                      void* userdata) {
  auto* browse = static_cast<Browse*>(userdata);
  if (event == AVAHI_RESOLVER_FOUND) {
    MdnsEvent out;
    out.kind = MdnsEvent::Kind::service_resolved;
    out.full_name = full_service_name(name, type, domain);
    out.resolved.full_name = out.full_name;
    out.resolved.port = port;
    out.resolved.host_name = host_name ? text::to_valid_utf8(host_name) : std::string();
    if (address) {
      char text[AVAHI_ADDRESS_STR_MAX] = {};
      if (avahi_address_snprint(text, sizeof text, address)) {
        auto family = address->proto == AVAHI_PROTO_INET ? MdnsAddress::Family::ipv4 : MdnsAddress::Family::ipv6;
        out.resolved.addresses.push_back({family, text});
      }
    }
    // The key and value are allocated by Avahi for each pair and must be released with avahi_free.
    // A key without "=" has a null value and is kept with empty text; the explicit size preserves
    // zero bytes inside a value.
    for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
      char* key = nullptr;
      char* value = nullptr;
      size_t size = 0;
      if (avahi_string_list_get_pair(item, &key, &value, &size) != 0) continue;
      // TXT values are bytes; the records carry text.
      out.resolved.txt.emplace_back(text::to_valid_utf8(key ? key : ""),
                                    value ? text::to_valid_utf8(std::string_view(value, size)) : std::string());
      avahi_free(key);
      avahi_free(value);
    }
    browse->feed->push(std::move(out));
  }
  // One answer per resolver: found or failed, it is done.
  browse->resolvers.erase(resolver);
  // Must come last, as the name, host and TXT pointers are only good while the callback runs and
  // the resolver lives.
  avahi_service_resolver_free(resolver);
}

void browse_callback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                     const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
  auto* browse = static_cast<Browse*>(userdata);
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      MdnsEvent found;
      found.kind = MdnsEvent::Kind::service_found;
      found.full_name = full_service_name(name, type, domain);
      browse->feed->push(std::move(found));
      // One resolution gives one address; asked per family, a dual-stack host gives its IPv4 one
      // for sure (a family the host lacks just fails).
      for (const AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
        // `protocol` is where the announcement was seen and `family` is the kind of address
        // wanted, so an IPv4 address can be asked for a service seen over IPv6. A resolver that
        // cannot be created is skipped, leaving the other family its chance.
        AvahiServiceResolver* resolver =
            avahi_service_resolver_new(browse->client, interface, protocol, name, type, domain, family,
                                       AvahiLookupFlags(0), resolve_callback, browse);
        if (resolver) browse->resolvers.insert(resolver);
      }
      break;
    }
    // Lookups already running for the service are left alone; they finish by themselves or are
    // freed by stop().
    case AVAHI_BROWSER_REMOVE: {
      MdnsEvent removed;
      removed.kind = MdnsEvent::Kind::service_removed;
      removed.full_name = full_service_name(name, type, domain);
      browse->feed->push(std::move(removed));
      break;
    }
    // The stop event goes in before end(), since the feed drops later ones. The browser pointer
    // stays set, so stop() still frees it.
    case AVAHI_BROWSER_FAILURE: {
      MdnsEvent stopped;
      stopped.kind = MdnsEvent::Kind::search_stopped;
      browse->feed->push(std::move(stopped));
      browse->feed->end();
      break;
    }
    // Neither ends the browse: later announcements still arrive, and the reader's own time limit
    // decides when to finish.
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
  }
}

class AvahiStream final : public MdnsStream {
 public:
  AvahiStream(std::shared_ptr<Session> session, std::unique_ptr<Browse> browse)
      : session_(std::move(session)), browse_(std::move(browse)) {}
  // stop() reports through its Status; a fault inside it must not leave a destructor.
  ~AvahiStream() override {
    try {
      (void)stop();
    } catch (...) {
      // The browse is abandoned either way.
    }
  }

  // Each call gets a fresh strand for its timer and the posted cancel. The feed has room for one
  // waiter, so calls must not overlap.
  asio::awaitable<std::optional<MdnsEvent>> next(std::chrono::nanoseconds timeout) override {
    auto caller = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(caller);
    auto wait = wait_for_event(browse_->feed, timeout);
    co_return co_await runtime::run_on(strand, std::move(wait));
  }

  // Holding the poll lock keeps callbacks out while their objects are freed. A second call, as
  // from the destructor after an explicit stop, finds no resolvers or browser and a feed already
  // ended, so it changes nothing.
  Status stop() override {
    avahi_threaded_poll_lock(session_->poll);
    for (AvahiServiceResolver* resolver : browse_->resolvers) avahi_service_resolver_free(resolver);
    browse_->resolvers.clear();
    const bool was_browsing = browse_->browser != nullptr;
    if (browse_->browser) avahi_service_browser_free(browse_->browser);
    browse_->browser = nullptr;
    avahi_threaded_poll_unlock(session_->poll);
    if (was_browsing) {
      MdnsEvent stopped;
      stopped.kind = MdnsEvent::Kind::search_stopped;
      browse_->feed->push(std::move(stopped));
    }
    browse_->feed->end();
    return ok();
  }

 private:
  // Declared before browse_ and so destroyed after it; the share also keeps the poll and client
  // running for a stream whose browser object is gone.
  std::shared_ptr<Session> session_;
  std::unique_ptr<Browse> browse_;
};

class AvahiBrowser final : public MdnsBrowser {
 public:
  explicit AvahiBrowser(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  Result<std::unique_ptr<MdnsStream>> browse(const std::string& service_type) override {
    auto split = split_service_type(service_type);
    if (!split) return failf("not a DNS-SD service type: {}", service_type);
    auto browse = std::make_unique<Browse>();
    browse->client = session_->client;
    browse->feed = std::make_shared<Feed>();
    // The lock is held until the feed is registered and the start event queued, so no callback can
    // run in between and search_started comes first in the feed.
    avahi_threaded_poll_lock(session_->poll);
    browse->browser =
        avahi_service_browser_new(session_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, split->first.c_str(),
                                  split->second.c_str(), AvahiLookupFlags(0), browse_callback, browse.get());
    std::string error;
    if (browse->browser) {
      std::erase_if(session_->feeds, [](const std::weak_ptr<Feed>& feed) { return feed.expired(); });
      session_->feeds.push_back(browse->feed);
      MdnsEvent started;
      started.kind = MdnsEvent::Kind::search_started;
      browse->feed->push(std::move(started));
    } else {
      // Read before unlocking, because the error code belongs to the client and later activity on
      // it could overwrite it.
      error = avahi_strerror(avahi_client_errno(session_->client));
    }
    avahi_threaded_poll_unlock(session_->poll);
    if (!browse->browser) return failf("avahi browse {}: {}", service_type, error);
    return std::unique_ptr<MdnsStream>(std::make_unique<AvahiStream>(session_, std::move(browse)));
  }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace

Result<std::unique_ptr<MdnsBrowser>> make_avahi_browser() {
  auto session = std::make_shared<Session>();
  session->poll = avahi_threaded_poll_new();
  if (!session->poll) return fail("avahi: cannot create the poll thread");
  int error = 0;
  // The poll thread is not running yet, so the client can be created without the lock. The session
  // is passed as a raw pointer and stays valid because its destructor frees the client.
  session->client = avahi_client_new(avahi_threaded_poll_get(session->poll), AvahiClientFlags(0), client_callback,
                                     session.get(), &error);
  if (!session->client) return failf("avahi: {}", avahi_strerror(error));
  if (avahi_threaded_poll_start(session->poll) < 0) return fail("avahi: cannot start the poll thread");
  // Set only after a successful start; on the early returns above, the session's destructor frees
  // what exists without stopping a thread that never ran.
  session->started = true;
  return std::unique_ptr<MdnsBrowser>(std::make_unique<AvahiBrowser>(std::move(session)));
}

}  // namespace corvane::devices
