// The system's sockets under one set of names: a SOCKET and WSAGetLastError on Windows, a file
// descriptor and errno elsewhere. Each system's side is in socket_<system>.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "net/addr.h"

// The handle's type is the one thing both sides' callers must see, and it differs: SOCKET is
// an unsigned pointer-sized integer, a descriptor an int.
#ifdef _WIN32
namespace qf::net {
using Socket = uintptr_t;
inline constexpr Socket kNoSocket = ~uintptr_t(0);
}  // namespace qf::net
#else
namespace qf::net {
using Socket = int;
inline constexpr Socket kNoSocket = -1;
}  // namespace qf::net
#endif

namespace qf::net {

// The error of the socket call that failed last on this thread, and its text.
int SocketError();
std::string SocketErrorText(int err);

// A non-blocking UDP socket bound to local, not inherited by child processes.
Result<Socket> OpenUdp(const Addr4& local);
void CloseSocket(Socket s);
std::optional<Addr4> SocketName(Socket s);
// Whole datagrams only: false unless all of data went out.
bool SendDatagram(Socket s, ByteView data, const Addr4& to);

enum class RecvStatus { Ok, Empty, Error };
struct Received {
  RecvStatus status = RecvStatus::Error;
  // The datagram's length; above buf.size() when it was cut (on Windows then buf.size() + 1:
  // the system does not tell the full length).
  size_t n = 0;
  Addr4 from;
};
Received RecvDatagram(Socket s, std::span<uint8_t> buf);

// The host's first IPv4 address from the system's resolver; blocks for as long as that takes.
std::optional<IP4> ResolveIP4(const std::string& host);

// TCP, for the few plain requests the router speaks: a non-blocking socket whose connect is
// started (done, or in progress), then finished once it is writable.
Result<Socket> OpenTcp();
enum class Connecting { Done, InProgress, Failed };
Connecting StartConnect(Socket s, const Addr4& to);
// The error the connect ended with (0: connected).
int PendingError(Socket s);
// Bytes moved, 0 for the peer's end (Recv), or -1 with SocketError() set.
long SendSome(Socket s, std::string_view data);
long RecvSome(Socket s, std::span<char> buf);
// A failed call that only needs waiting for, or repeating.
bool WouldBlock(int err);
// Waits up to ms for s to be readable or writable; -1 for an error, else how many are ready.
int PollOne(Socket s, bool write, int ms);

// Waits for the sockets to be readable, up to timeout (forever when absent). ready[i] says
// which; -1 for an error, 0 for none, else how many.
int PollReadable(std::span<const Socket> socks, std::span<bool> ready,
                 std::optional<std::chrono::nanoseconds> timeout);

}  // namespace qf::net
