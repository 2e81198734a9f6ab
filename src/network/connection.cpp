#include "network/connection.h"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "network/detail/log.h"
#include "network/frame.h"
#include "network/wire_message.h"

namespace orvane::network {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Kind = WireMessage::Kind;

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// Control frames (Pongs, the keepalive Ping) waiting for the writer. A peer that sends Pings and
// never reads would otherwise grow this without end; at the bound the reader stops taking
// messages, and so stops reading the socket, until the writer has sent what waits.
constexpr std::size_t kMaxPendingControl = 4;

// What keeps an established connection from being closed as idle: anything but the upkeep of the
// connection itself.
bool useful(Kind kind) {
  switch (kind) {
    case Kind::Ping:
    case Kind::Pong:
    case Kind::PeerList:
    case Kind::PeerHello:
    case Kind::Auth:
    case Kind::AuthChallenge:
    case Kind::AuthResponse: return false;
    default: return true;
  }
}

// The address part of the remote endpoint: what the frame budget shares out by.
std::string source_of(const tcp::socket& socket, const std::string& peer) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  return ec ? peer : remote.address().to_string();
}

// The announcements every node sends first, once any handshake is done.
bool introduces(Kind kind) { return kind == Kind::Height || kind == Kind::PeerHello; }

// The state of one connection, shared by its three coroutines (reader, writer, keepalive), which
// all run on the connection's strand and so never touch it at the same time.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ConnectionSetup setup, std::shared_ptr<OutboundQueue> queue,
             std::string peer)
      : strand_(asio::make_strand(socket.get_executor())),
        socket_(std::move(socket)),
        setup_(std::move(setup)),
        queue_(std::move(queue)),
        peer_(std::move(peer)),
        wake_timer_(strand_),
        keepalive_timer_(strand_),
        read_timer_(strand_),
        control_room_timer_(strand_),
        inbound_room_timer_(strand_),
        establish_timer_(strand_),
        inbound_(setup_.channels.inbound_gate->open_account()),
        read_buffer_(kReadChunk) {
    // Until the peer has proven the token, or introduced itself on a connection without one, it
    // may not make us hold more than its largest introduction.
    reader_.set_max_body(kMaxPreHandshakeFrameBody);
    if (setup_.channels.frame_budget) {
      reader_.set_room(setup_.channels.frame_budget->open(source_of(socket_, peer_)));
    }
  }

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  static asio::awaitable<void> run(std::shared_ptr<Connection> self);

 private:
  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);
  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);
  static asio::awaitable<void> keepalive_loop(std::shared_ptr<Connection> self);

  asio::awaitable<NetResult<void>> handshake();
  asio::awaitable<NetResult<WireMessage>> read_handshake_message();
  asio::awaitable<NetResult<void>> write_frame(const core::Bytes& body);
  asio::awaitable<NetResult<void>> send_message(const WireMessage& message);

  enum class Dispatched { Drained, ControlFull, InboundFull, Failed };
  // Hands the messages the reader holds to the main loop, until it needs more bytes, the control
  // frames reach their bound, the inbound account or gate is full, or the stream failed.
  Dispatched dispatch_buffered();
  // False, with the message left as it was, when it needs a charge that cannot be had now.
  bool dispatch(WireMessage& message);
  // Parks the reader until the main loop has taken enough of what waits.
  asio::awaitable<void> wait_for_inbound_room();
  void queue_control(const WireMessage& message);

  // The peer may send messages up to the largest there is from now on.
  void introduced();
  void established();
  void stop();
  // A coroutine is done; the last one out ends the connection.
  void leave();
  void finish();

  asio::strand<asio::any_io_executor> strand_;
  tcp::socket socket_;
  ConnectionSetup setup_;
  std::shared_ptr<OutboundQueue> queue_;
  std::string peer_;
  FrameReader reader_;
  std::optional<SendCipher> send_cipher_;
  std::deque<core::Bytes> control_;                // Pong and Ping bodies, written before the queue
  Clock::time_point last_written_ = Clock::now();  // the last frame written
  Clock::time_point last_heard_ = Clock::now();    // the last whole frame read
  Clock::time_point last_useful_ = Clock::now();   // the last message other than upkeep
  asio::steady_timer wake_timer_;
  asio::steady_timer keepalive_timer_;
  asio::steady_timer read_timer_;
  asio::steady_timer control_room_timer_;  // cancelled by the writer when a control frame is sent
  asio::steady_timer inbound_room_timer_;  // cancelled when the inbound account has room again
  asio::steady_timer establish_timer_;
  std::shared_ptr<InboundAccount> inbound_;
  std::optional<WireMessage> held_;  // read, waiting for room in the channels to the main loop
  bool established_ = false;
  std::vector<std::uint8_t> read_buffer_;
  int active_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
};

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
  self->last_written_ = Clock::now();
  self->last_heard_ = self->last_written_;
  self->last_useful_ = self->last_written_;
  std::weak_ptr<Connection> weak = self;
  if (self->setup_.inbound_record) {
    // The queue closes at once, so the peer table sees the room before the newcomer registers.
    self->setup_.inbound_record->set_closer([weak, strand = self->strand_, queue = self->queue_] {
      queue->close();
      asio::post(strand, [weak] {
        if (auto c = weak.lock()) c->stop();
      });
    });
  }
  if (self->setup_.establishing) {
    self->setup_.establishing->set_closer([weak, strand = self->strand_] {
      asio::post(strand, [weak] {
        auto c = weak.lock();
        if (!c || c->established_ || c->stopping_) return;
        p2p_warn_limited(
            "closed for a newcomer",
            "(Network) {} closed for a newcomer: not established while the inbound cap is reached",
            c->peer_);
        c->stop();
      });
    });
  }
  self->establish_timer_.expires_after(self->setup_.timings.establish);
  self->establish_timer_.async_wait(
      asio::bind_executor(self->strand_, [weak](const error_code& ec) {
        auto c = weak.lock();
        if (ec || !c || c->established_ || c->stopping_) return;
        p2p_warn_limited(
            "not established", "(Network) {} was not established within {}s; closing", c->peer_,
            std::chrono::duration_cast<std::chrono::seconds>(c->setup_.timings.establish).count());
        c->stop();
      }));
  self->queue_->set_waker([weak, strand = self->strand_] {
    asio::post(strand, [weak] {
      if (auto c = weak.lock()) c->wake_timer_.cancel();
    });
  });

  if (self->setup_.token) {
    const NetResult<void> done = co_await self->handshake();
    if (!done) {
      p2p_warn_limited("auth handshake failed", "(Network) auth handshake with {} failed: {}",
                       self->peer_, done.error().text);
      self->finish();
      co_return;
    }
    self->introduced();
    self->established();
  }

  self->setup_.channels.events.send(
      NetworkEvent{NetworkEvent::Kind::PeerConnected, self->peer_, {}, 0, std::nullopt});
  // Each message is a named local: a temporary inside a co_await expression is not safe with
  // every compiler we build with.
  const WireMessage height = WireMessage::height_of(self->setup_.height);
  NetResult<void> sent = co_await self->send_message(height);
  if (sent) {
    const WireMessage hello{WireMessage::PeerHello{
        announced_listen_address(self->setup_.advertised_address), self->setup_.node_id}};
    sent = co_await self->send_message(hello);
  }
  if (!sent) {
    self->finish();
    co_return;
  }

  self->active_ = 3;
  asio::co_spawn(self->strand_, write_loop(self), asio::detached);
  asio::co_spawn(self->strand_, keepalive_loop(self), asio::detached);
  co_await read_loop(self);
}

asio::awaitable<void> Connection::write_loop(std::shared_ptr<Connection> self) {
  while (!self->stopping_) {
    std::optional<core::Bytes> body;
    if (!self->control_.empty()) {
      body = std::move(self->control_.front());
      self->control_.pop_front();
      self->control_room_timer_.cancel();
    } else {
      body = self->queue_->try_pop();
    }
    if (!body) {
      if (self->queue_->closed()) break;
      // Woken by the queue's waker, by queue_control, or by stop().
      self->wake_timer_.expires_at(Clock::time_point::max());
      error_code ec;
      co_await self->wake_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const core::Bytes frame_body =
        session_encrypt(self->send_cipher_ ? &*self->send_cipher_ : nullptr, *body);
    const NetResult<void> written = co_await self->write_frame(frame_body);
    if (!written) break;
    self->last_written_ = Clock::now();
  }
  self->stop();
  self->leave();
}

asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
  while (!self->stopping_) {
    const Dispatched dispatched = self->dispatch_buffered();
    if (dispatched == Dispatched::Failed) break;
    if (dispatched == Dispatched::ControlFull) {
      self->control_room_timer_.expires_at(Clock::time_point::max());
      error_code ec;
      co_await self->control_room_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (dispatched == Dispatched::InboundFull) {
      co_await self->wait_for_inbound_room();
      continue;
    }
    error_code ec;
    const std::size_t n = co_await self->socket_.async_read_some(
        asio::buffer(self->read_buffer_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    self->reader_.feed(core::ByteSpan(self->read_buffer_.data(), n));
  }
  self->stop();
  self->leave();
}

// Reads are never interrupted for the keepalive: this timer only queues a Ping once the
// connection has written nothing for the whole period, and closes a peer that has been silent
// or idle too long.
asio::awaitable<void> Connection::keepalive_loop(std::shared_ptr<Connection> self) {
  const ConnectionTimings& timings = self->setup_.timings;
  const auto period = timings.keepalive;
  while (!self->stopping_) {
    Clock::time_point wake =
        std::min(self->last_written_ + period, self->last_heard_ + timings.silence);
    if (self->established_) wake = std::min(wake, self->last_useful_ + timings.idle);
    self->keepalive_timer_.expires_at(wake);
    error_code ec;
    co_await self->keepalive_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (self->stopping_) break;
    if (Clock::now() - self->last_heard_ >= timings.silence) {
      p2p_warn_limited("silent peer", "(Network) {} sent no whole frame for {}s; closing",
                       self->peer_,
                       std::chrono::duration_cast<std::chrono::seconds>(timings.silence).count());
      self->stop();
      break;
    }
    if (self->established_ && Clock::now() - self->last_useful_ >= timings.idle) {
      p2p_warn_limited(
          "idle peer", "(Network) {} sent nothing useful for {}s; closing", self->peer_,
          std::chrono::duration_cast<std::chrono::seconds>(self->setup_.timings.idle).count());
      self->stop();
      break;
    }
    if (Clock::now() - self->last_written_ >= period) {
      if (self->control_.size() < kMaxPendingControl) self->queue_control(WireMessage::ping());
      // A Ping already waiting behind a stalled write will do: the next try is a period on,
      // rather than at once and again.
      self->last_written_ = Clock::now();
    }
  }
  self->leave();
}

asio::awaitable<NetResult<void>> Connection::handshake() {
  const std::string& token = *setup_.token;
  Nonce32 dialer_nonce{};
  Nonce32 acceptor_nonce{};
  auto challenge_of = [](const WireMessage& m) -> const Nonce32* {
    auto* c = std::get_if<WireMessage::Digest<Kind::AuthChallenge>>(&m.value);
    return c ? &c->bytes : nullptr;
  };
  auto response_matches = [](const WireMessage& m, const Key32& expected) {
    auto* r = std::get_if<WireMessage::Digest<Kind::AuthResponse>>(&m.value);
    return r != nullptr && macs_equal(r->bytes, expected);
  };

  if (setup_.role == Role::Dialer) {
    dialer_nonce = make_local_nonce();
    const WireMessage challenge_out{WireMessage::Digest<Kind::AuthChallenge>{dialer_nonce}};
    NetResult<void> sent = co_await send_message(challenge_out);
    if (!sent) co_return sent;
    auto challenge = co_await read_handshake_message();
    if (!challenge) co_return std::unexpected(challenge.error());
    const Nonce32* na = challenge_of(*challenge);
    if (na == nullptr) co_return net_fail("expected AuthChallenge");
    acceptor_nonce = *na;
    const WireMessage response_out{WireMessage::Digest<Kind::AuthResponse>{
        handshake_mac(token, kDialerToAcceptorTag, dialer_nonce, acceptor_nonce)}};
    sent = co_await send_message(response_out);
    if (!sent) co_return sent;
    auto response = co_await read_handshake_message();
    if (!response) co_return std::unexpected(response.error());
    if (!response_matches(
            *response, handshake_mac(token, kAcceptorToDialerTag, dialer_nonce, acceptor_nonce))) {
      co_return net_fail("auth response mismatch");
    }
  } else {
    auto challenge = co_await read_handshake_message();
    if (!challenge) co_return std::unexpected(challenge.error());
    const Nonce32* nd = challenge_of(*challenge);
    if (nd == nullptr) co_return net_fail("expected AuthChallenge");
    dialer_nonce = *nd;
    acceptor_nonce = make_local_nonce();
    const WireMessage challenge_out{WireMessage::Digest<Kind::AuthChallenge>{acceptor_nonce}};
    NetResult<void> sent = co_await send_message(challenge_out);
    if (!sent) co_return sent;
    auto response = co_await read_handshake_message();
    if (!response) co_return std::unexpected(response.error());
    if (!response_matches(
            *response, handshake_mac(token, kDialerToAcceptorTag, dialer_nonce, acceptor_nonce))) {
      co_return net_fail("auth response mismatch");
    }
    const WireMessage response_out{WireMessage::Digest<Kind::AuthResponse>{
        handshake_mac(token, kAcceptorToDialerTag, dialer_nonce, acceptor_nonce)}};
    sent = co_await send_message(response_out);
    if (!sent) co_return sent;
  }

  // Installed before the reader looks at another byte: the peer's next frame is encrypted.
  SessionCipher session = SessionCipher::for_role(
      setup_.role, derive_session_keys(token, dialer_nonce, acceptor_nonce));
  send_cipher_.emplace(session.send);
  reader_.install_cipher(session.receive);
  co_return NetResult<void>{};
}

// One plain message within the handshake's bound; the only reads that are ever cut short, and
// nothing else runs on the socket while they do.
asio::awaitable<NetResult<WireMessage>> Connection::read_handshake_message() {
  const Clock::time_point deadline = Clock::now() + setup_.timings.handshake_read;
  for (;;) {
    if (auto next = reader_.next()) {
      if (!*next) co_return std::unexpected(next->error());
      co_return std::move(**next);
    }
    if (Clock::now() >= deadline) co_return net_fail("auth handshake timeout");
    auto timed_out = std::make_shared<bool>(false);
    read_timer_.expires_at(deadline);
    std::weak_ptr<Connection> weak = weak_from_this();
    read_timer_.async_wait([weak, timed_out](const error_code& ec) {
      if (ec) return;
      *timed_out = true;
      if (auto c = weak.lock()) {
        error_code ignored;
        c->socket_.cancel(ignored);
      }
    });
    error_code ec;
    const std::size_t n = co_await socket_.async_read_some(
        asio::buffer(read_buffer_), asio::redirect_error(asio::use_awaitable, ec));
    read_timer_.cancel();
    if (n > 0) {
      reader_.feed(core::ByteSpan(read_buffer_.data(), n));
      continue;
    }
    if (*timed_out) co_return net_fail("auth handshake timeout");
    co_return std::unexpected(reader_.stream_failed(ec ? ec.message() : "end of stream"));
  }
}

asio::awaitable<NetResult<void>> Connection::write_frame(const core::Bytes& body) {
  const std::array<std::uint8_t, 4> prefix = frame_length_prefix(body.size());
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(prefix), asio::buffer(body)};
  error_code ec;
  const std::size_t written =
      co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (written < prefix.size()) co_return net_fail(fmt::format("write len: {}", ec.message()));
    co_return net_fail(fmt::format("write data: {}", ec.message()));
  }
  co_return NetResult<void>{};
}

asio::awaitable<NetResult<void>> Connection::send_message(const WireMessage& message) {
  const core::Bytes plaintext = message.to_bytes();
  const core::Bytes body = session_encrypt(send_cipher_ ? &*send_cipher_ : nullptr, plaintext);
  NetResult<void> written = co_await write_frame(body);
  co_return written;
}

asio::awaitable<void> Connection::wait_for_inbound_room() {
  inbound_room_timer_.expires_at(Clock::time_point::max());
  std::weak_ptr<Connection> weak = weak_from_this();
  // The waker may run on any thread; the cancel it posts runs on the strand only after the wait
  // below has begun.
  const bool armed = inbound_->wait_for_room([weak, strand = strand_] {
    asio::post(strand, [weak] {
      if (auto c = weak.lock()) c->inbound_room_timer_.cancel();
    });
  });
  if (!armed) co_return;
  error_code ec;
  co_await inbound_room_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Connection::Dispatched Connection::dispatch_buffered() {
  while (control_.size() < kMaxPendingControl) {
    if (held_) {
      if (!dispatch(*held_)) return Dispatched::InboundFull;
      held_.reset();
      continue;
    }
    auto next = reader_.next();
    if (!next) return Dispatched::Drained;
    if (!*next) return Dispatched::Failed;  // a read error ends the connection without a word
    last_heard_ = Clock::now();
    if (setup_.inbound_record) setup_.inbound_record->heard(last_heard_);
    established();
    WireMessage message = std::move(**next);
    if (introduces(message.kind())) introduced();
    if (useful(message.kind())) last_useful_ = last_heard_;
    if (!dispatch(message)) {
      held_.emplace(std::move(message));
      return Dispatched::InboundFull;
    }
  }
  return Dispatched::ControlFull;
}

bool Connection::dispatch(WireMessage& message) {
  const MainLoopChannels& to = setup_.channels;
  // What an item costs its account: its bytes and what holds them.
  auto charge = [&](std::size_t bytes) {
    return inbound_->try_charge(bytes + sizeof(NetworkEvent) + peer_.size());
  };
  switch (message.kind()) {
    case Kind::Block:
    case Kind::Transaction:
    case Kind::PozResult:
    case Kind::BlockSyncRequest:
    case Kind::BlockSyncResponse:
    case Kind::SnapshotResponse:
    case Kind::SnapshotChunk:
    case Kind::SnapshotRequest: {
      // The first eight message tags are the event tags. The connection goes with the payload so
      // that the main loop can hold each peer to its own quotas.
      InboundCharge held = charge(message.payload()->size());
      if (!held) return false;
      NetworkEvent event{static_cast<NetworkEvent::Kind>(message.kind()), peer_,
                         std::move(*message.payload()), 0, std::nullopt};
      // A sync answer is decoded here, once, within the frame's bound and the charge its bytes
      // took, and goes on decoded: the main loop takes its blocks as they are. The charge grows by
      // what the decoded records hold beyond their bytes.
      if (event.kind == NetworkEvent::Kind::BlockSyncResponse) {
        if (auto decoded = decode_block_sync_response(event.bytes)) {
          held.add(held_beyond_bytes(*decoded));
          event.sync_response = std::move(*decoded);
          event.bytes = core::Bytes{};
          if (to.sync_response_arrived) to.sync_response_arrived(*event.sync_response);
        }
      }
      to.events.send(std::move(event), std::move(held));
      return true;
    }
    case Kind::PeerList: {
      auto& addresses = std::get<WireMessage::PeerList>(message.value).addresses;
      std::size_t bytes = 0;
      for (const std::string& a : addresses) bytes += sizeof(std::string) + a.size();
      InboundCharge held = charge(bytes);
      if (!held) return false;
      to.peer_lists.send(std::move(addresses), std::move(held));
      return true;
    }
    case Kind::PeerHello: {
      auto& hello = std::get<WireMessage::PeerHello>(message.value);
      InboundCharge held = charge(hello.listen_address.size() + hello.node_identity.size());
      if (!held) return false;
      to.hellos.send(
          HelloItem{peer_, std::move(hello.listen_address), std::move(hello.node_identity)},
          std::move(held));
      return true;
    }
    case Kind::Ping: queue_control(WireMessage::pong()); return true;
    case Kind::Height: {
      InboundCharge held = charge(0);
      if (!held) return false;
      to.events.send(NetworkEvent{NetworkEvent::Kind::PeerHeight,
                                  peer_,
                                  {},
                                  std::get<WireMessage::Height>(message.value).height,
                                  std::nullopt},
                     std::move(held));
      return true;
    }
    case Kind::Auth:
    case Kind::Pong:
    case Kind::AuthChallenge:
    case Kind::AuthResponse: return true;
  }
  return true;
}

void Connection::queue_control(const WireMessage& message) {
  control_.push_back(message.to_bytes());
  wake_timer_.cancel();
}

void Connection::introduced() { reader_.set_max_body(kMaxEstablishedFrameBody); }

void Connection::established() {
  if (established_) return;
  established_ = true;
  establish_timer_.cancel();
  if (setup_.inbound_record) setup_.inbound_record->established();
  setup_.pending_slot.reset();
  setup_.establishing.reset();
}

void Connection::stop() {
  if (stopping_) return;
  stopping_ = true;
  // A closed queue tells the peer table that this peer is gone.
  queue_->close();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  wake_timer_.cancel();
  keepalive_timer_.cancel();
  read_timer_.cancel();
  control_room_timer_.cancel();
  inbound_room_timer_.cancel();
  inbound_->stop_waiting();
  establish_timer_.cancel();
  setup_.pending_slot.reset();
  setup_.establishing.reset();
}

void Connection::leave() {
  if (--active_ == 0) finish();
}

void Connection::finish() {
  if (finished_) return;
  finished_ = true;
  stop();
  setup_.channels.events.send(
      NetworkEvent{NetworkEvent::Kind::PeerDisconnected, peer_, {}, 0, std::nullopt});
  if (setup_.connection_count) release_connection_slot(*setup_.connection_count);
  setup_.inbound_slot.reset();
  setup_.inbound_record.reset();
}

}  // namespace

EstablishingConnections::Entry::~Entry() {
  auto owner = owner_.lock();
  if (!owner) return;
  std::lock_guard lock(owner->mutex_);
  owner->entries_.erase(id_);
}

void EstablishingConnections::Entry::set_closer(std::function<void()> close) {
  auto owner = owner_.lock();
  if (!owner) return;
  std::lock_guard lock(owner->mutex_);
  if (auto found = owner->entries_.find(id_); found != owner->entries_.end()) {
    found->second.close = std::move(close);
  }
}

std::shared_ptr<EstablishingConnections::Entry> EstablishingConnections::enter() {
  auto entry = std::make_shared<Entry>();
  std::lock_guard lock(mutex_);
  entry->owner_ = weak_from_this();
  entry->id_ = next_id_++;
  entries_.emplace(entry->id_, Waiting{});
  return entry;
}

bool EstablishingConnections::close_oldest() {
  std::function<void()> close;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, waiting] : entries_) {
      if (waiting.closing || !waiting.close) continue;
      waiting.closing = true;
      close = waiting.close;
      break;
    }
  }
  if (!close) return false;
  close();
  return true;
}

std::size_t EstablishingConnections::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string peer_id_of(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  if (remote.address().is_v6()) {
    return fmt::format("[{}]:{}", remote.address().to_string(), remote.port());
  }
  return fmt::format("{}:{}", remote.address().to_string(), remote.port());
}

Registration register_connection(tcp::socket socket, ConnectionSetup setup) {
  std::string peer = peer_id_of(socket);
  auto queue = std::make_shared<OutboundQueue>();
  OutboundSender sender(queue);
  // Into the main loop's channel before the task can run: whatever the connection reports, and
  // whatever its peer sends in reply to our announcements, must find the peer in the table. Sent
  // after the task had started, a request that arrived first was answered to no one and its
  // asker waited for its re-request.
  setup.channels.registrations.send(NewConnection{peer, sender});
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(setup), queue, peer);
  asio::co_spawn(connection->strand(), Connection::run(connection), asio::detached);
  return Registration{std::move(sender), std::move(peer)};
}

void enable_nodelay(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

void release_connection_slot(ConnectionCount& count) { count.release(); }

std::string announced_listen_address(const std::string& advertised) {
  if (advertised.empty() || advertised.starts_with("0.0.0.0:") ||
      advertised.starts_with("127.0.0.1:")) {
    return {};
  }
  return advertised;
}

}  // namespace orvane::network
