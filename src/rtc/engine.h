// Our WebRTC data-channel engine: one peer connection, one pre-negotiated channel.
// ICE runs on libnice, DTLS on OpenSSL and SCTP on usrsctp; none of their types leak out here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "net/candidate.h"

namespace qf::rtc {

// Peer connection states, numbered as browsers' engines number them.
enum class PeerConnectionState : int {
  Unknown = 0,
  New = 1,
  Connecting = 2,
  Connected = 3,
  Disconnected = 4,
  Failed = 5,
  Closed = 6,
};
std::string_view StateName(PeerConnectionState s);

// Setting the local description found no local address to gather candidates on (a machine with
// only loopback, without loopback candidates): no direct path can exist.
extern const Error ErrCannotGather;

// An ICE server as the engine takes it: only URLs (we never pass credentials on).
struct IceServerURLs {
  std::vector<std::string> urls;
  bool operator==(const IceServerURLs&) const = default;
};

// The ICE TCP listener that a port-map door hands to the engine: the engine's passive
// ICE-TCP candidate then listens on this port.
class TCPMux {
 public:
  // Takes over a listening IPv4 TCP socket (the mux owns and closes it).
  static Result<std::shared_ptr<TCPMux>> New(int listenerFd);
  ~TCPMux();
  TCPMux(const TCPMux&) = delete;
  TCPMux& operator=(const TCPMux&) = delete;
  uint16_t Port() const { return port_; }
  // Gives up the listener so the engine can bind the same port; false when already taken.
  bool Release();
  void Close();

 private:
  TCPMux(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
};

// The engine's settings (what newAPI fills in and a hook may change).
// Host candidates always carry plain addresses and remote ".local" ones are dropped.
struct Settings {
  size_t maxMessageSize = 262144;  // the largest message sent or accepted
  bool udp4 = true;
  bool udp6 = true;
  bool tcp4 = true;
  bool tcp6 = false;
  bool loopback = false;          // gather on loopback addresses
  // A pair of loopback addresses is one host's own path, which cannot shrink: DATA is then cut
  // to the largest size it carries. Off where a test stands a relay in for a network.
  bool loopbackPathFixed = true;
  std::shared_ptr<TCPMux> tcpMux; // ICE TCP listener of a port-map door, or none
  // When not empty, gather only on these local addresses (tests and benchmarks).
  std::vector<std::string> localAddresses;
};

struct SessionDescription {
  enum class Type { Offer, Answer };
  Type type = Type::Offer;
  std::string sdp;
};

// A local candidate as the engine reports it.
struct ICECandidate {
  std::string line;                    // "candidate:..." (no "a=")
  std::string mid;                     // media stream ID, empty when none
  std::optional<uint16_t> mlineIndex;  // media line index, when known
};

// A remote candidate to add.
struct ICECandidateInit {
  std::string candidate;               // with or without a leading "a="
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
};

// The ends of the selected pair: type, address, port and transport filled.
struct CandidatePair {
  net::Candidate local;
  net::Candidate remote;
};

struct DataChannelMessage {
  Bytes data;
  bool isString = false;
};

class PeerConnection;
class DataChannel;
namespace detail {
struct Conn;
// Feeds one datagram to a connection's input path, as if it came over ICE (`afterDtls`:
// straight into SCTP, as if decrypted). For fuzzing.
void injectDatagram(PeerConnection& pc, const uint8_t* data, size_t len, bool afterDtls);
// Sends `piece` as more of one binary message that is never ended, as a faulty or hostile peer
// would. Fails when the send buffer is full. For tests.
Status sendUnended(DataChannel& dc, ByteView piece);
}

// The one data channel of a peer connection. Sends are safe from several threads.
class DataChannel {
 public:
  enum class ReadyState { Connecting, Open, Closing, Closed };

  explicit DataChannel(std::shared_ptr<detail::Conn> c) : c_(std::move(c)) {}

  std::string Label() const;
  uint16_t ID() const;
  ReadyState State() const;

  // Whole messages up to the engine's largest message size; a larger one is refused unsent.
  Status Send(ByteView data);
  Status SendText(std::string_view text);

  // The largest SCTP packet the channel sends now and the datagram that makes (DTLS record
  // included). With a peer of our own engine the size grows to what the path carries,
  // probed for from the moment the channel opens; with any other it stays at the start's.
  struct PacketSizes {
    size_t packet;
    size_t datagram;
    bool searching;  // larger sizes are still being tried
    size_t chunk;    // the largest piece of a message one DATA chunk carries
  };
  PacketSizes Packets() const;

  size_t BufferedAmount() const;
  // True once the peer acknowledged everything sent (or the connection is gone): what was sent
  // last then survives a close.
  bool Delivered() const;
  // Waits until Delivered() or `limit` has passed, and says which. Woken by SCTP's sender-dry
  // event and by the end of the channel or connection, not by polling. Not from a callback.
  bool WaitDelivered(std::chrono::steady_clock::duration limit) const;
  void SetBufferedAmountLowThreshold(size_t n);
  // Callbacks run on an engine thread; they must only post.
  void OnBufferedAmountLow(std::function<void()> fn);
  void OnOpen(std::function<void()> fn);
  void OnMessage(std::function<void(DataChannelMessage)> fn);
  void OnClose(std::function<void()> fn);
  // While paused, no message is read (none is lost either): the engine's receive buffer fills
  // and the window it advertises closes, so the peer slows down. Resuming delivers what waits
  // at once, on an engine thread. A close the peer made meanwhile is reported (Closed) only
  // after what it sent before it was delivered. Safe from any thread, callbacks included.
  void SetReceivePaused(bool paused);

  // Why the channel ended when the peer broke its rules (a message over the largest size):
  // the connection was ended for it. Empty otherwise.
  std::optional<Error> Failure() const;

  // Closes the channel (and with it the association: it is the only one).
  void Close();

 private:
  std::shared_ptr<detail::Conn> c_;
  friend Status detail::sendUnended(DataChannel&, ByteView);
};

class PeerConnection {
 public:
  // Starts the engine's threads. The data channel "quillfen" on stream 0 is made by
  // CreateDataChannel before any offer or answer.
  static Result<std::shared_ptr<PeerConnection>> New(const Settings& settings,
                                                     const std::vector<IceServerURLs>& servers);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // A pre-negotiated, ordered, reliable channel. Only one per connection.
  Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string_view label, uint16_t id);

  Result<SessionDescription> CreateOffer();
  Result<SessionDescription> CreateAnswer();
  // Setting the local description starts gathering; candidates come through OnICECandidate.
  Status SetLocalDescription(const SessionDescription& d);
  Status SetRemoteDescription(const SessionDescription& d);
  // The current local description with the candidates gathered so far, or nullopt.
  std::optional<SessionDescription> LocalDescription() const;
  std::optional<SessionDescription> RemoteDescription() const;
  // Remote candidates may arrive before the remote description; they wait for it.
  Status AddICECandidate(const ICECandidateInit& c);

  PeerConnectionState ConnectionState() const;
  std::optional<CandidatePair> SelectedCandidatePair() const;

  // Callbacks run on engine threads, possibly at the same time; they must only post.
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn);
  // nullopt marks the end of gathering.
  void OnICECandidate(std::function<void(std::optional<ICECandidate>)> fn);

  // Orderly: close_notify, association shutdown, then every thread and timer is gone.
  // No callback runs after Close returns. Safe to call more than once.
  void Close();

 private:
  explicit PeerConnection(std::shared_ptr<detail::Conn> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::Conn> c_;
  friend void detail::injectDatagram(PeerConnection&, const uint8_t*, size_t, bool);
};

}  // namespace qf::rtc
