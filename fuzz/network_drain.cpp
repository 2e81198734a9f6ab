// What peers put on the main loop's channels, fed to the drain in any order and any amount:
// connection keys, hellos with any advertised text, peer lists, events with any payload, and
// time passing. Nothing may crash, the peer table never passes its cap, the address book never
// passes its bound, and the payload decoders return a record or a "deserialize: " failure.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "network/drain.h"
#include "network/sync_records.h"

using namespace orvane;
using namespace orvane::network;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Reads the fuzzer's bytes as a script: one-byte lengths, then that many bytes.
class Script {
 public:
  explicit Script(core::ByteSpan data) : data_(data) {}
  bool done() const { return at_ >= data_.size(); }
  std::uint8_t byte() { return done() ? 0 : data_[at_++]; }
  core::Bytes bytes() {
    const std::size_t n = std::min<std::size_t>(byte(), data_.size() - at_);
    core::Bytes out(data_.begin() + at_, data_.begin() + at_ + n);
    at_ += n;
    return out;
  }
  std::string text() {
    const core::Bytes b = bytes();
    return std::string(b.begin(), b.end());
  }

 private:
  core::ByteSpan data_;
  std::size_t at_ = 0;
};

void check_decoders(const core::Bytes& payload) {
  if (auto r = decode_block_sync_request(payload); !r)
    check(r.error().text.starts_with("deserialize: "));
  if (auto r = decode_block_sync_response(payload); !r)
    check(r.error().text.starts_with("deserialize: "));
  if (auto r = decode_snapshot_chunk(payload); r) {
    check(r->data.size() <= payload.size());
  } else {
    check(r.error().text.starts_with("deserialize: "));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  Script script(core::ByteSpan(bytes, size));
  boost::asio::io_context io;  // never run: dials stay pending
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  P2pSetup setup{"10.0.0.1:30333",      "id-local", std::nullopt, std::nullopt, 4, {},
                 [now] { return *now; }};
  P2pNetwork net(io.get_executor(), std::move(setup));
  std::vector<std::shared_ptr<OutboundQueue>> queues;

  while (!script.done()) {
    switch (script.byte() % 6) {
      case 0: {
        auto queue = std::make_shared<OutboundQueue>(8);
        queues.push_back(queue);
        net.channels.registrations.send(NewConnection{script.text(), OutboundSender(queue)});
        break;
      }
      case 1: {
        std::string conn = script.text();
        std::string advertised = script.text();
        net.channels.hellos.send(HelloItem{std::move(conn), std::move(advertised), script.text()});
        break;
      }
      case 2: {
        std::vector<std::string> list(script.byte() % 8);
        for (auto& address : list) address = script.text();
        net.channels.peer_lists.send(std::move(list));
        break;
      }
      case 3: {
        NetworkEvent event;
        event.kind = static_cast<NetworkEvent::Kind>(script.byte() % 11);
        event.peer = script.text();
        event.bytes = script.bytes();
        check_decoders(event.bytes);
        net.channels.events.send(std::move(event));
        break;
      }
      case 4: *now += std::chrono::seconds(script.byte()); break;
      case 5:
        while (drain_network_events(net)) {}
        break;
    }
    drain_network_events(net);
    check(net.peers.size() <= net.max_peers);
    check(net.known_addresses->with([](auto& known) { return known.size(); }) <=
          kMaxKnownAddresses);
  }
  return 0;
}
