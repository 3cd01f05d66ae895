// Client of the rendezvous service: the WebSocket connection of a share's host or of a joiner.
//
// Usage from a task (thread):
//
//   auto base = rendezvous::BaseURL("rendezvous.example.org");        // -> https://...
//   auto conn = rendezvous::DialHost(ctx, *base, shareIDText, regKey, token);
//   (*conn)->Send(ctx, wire::Msg{.T = "sig", .SID = sid, .D = inner});  // any task
//   auto m = (*conn)->Recv(ctx);                                        // one reader task
//   (*conn)->Close();                                                   // exactly once
//
// Errors the callers act on: As<ServerError>(err) finds the service's code ("not_found",
// "busy", "forbidden", "replaced", ...); As<StatusError>(err) a refused upgrade's HTTP status.
//
// Cancelling the context of a blocked Send or Recv ends that call with the context's error and
// leaves the connection unusable (it is closed under the call), like a failed write or read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "wire/msg.h"

namespace qf::rendezvous {

// A service address made by BaseURL: scheme "https" or "http", a non-empty host, a path
// without trailing "/", no query and no fragment. Only read after it is made.
struct BaseAddress {
  std::string scheme;  // "https" or "http"
  std::string host;    // as written in the URL; an IPv6 literal keeps its brackets
  std::string port;    // empty for the scheme's default
  std::string path;    // percent-encoded, without trailing "/" (may be empty)

  // The address as a URL ("https://host:port/path").
  std::string String() const;
};

// Normalises a user- or configuration-supplied address: trims white space, puts "https://" in
// front when there is no "://", drops trailing slashes of the path, the query and the fragment.
// Errors: "empty rendezvous address", "invalid rendezvous address %q",
// "rendezvous address must be https (or http for local testing)".
Result<BaseAddress> BaseURL(std::string_view text);

// The WebSocket address of an endpoint: ws for http, wss for https; the base path followed by
// `path`; `params` form-encoded (keys sorted, values percent-escaped) as the query.
std::string EndpointURL(const BaseAddress& base, std::string_view path,
                        std::vector<std::pair<std::string, std::string>> params = {});

// An error reported by the service; the error's text is "rendezvous: " + Code.
struct ServerError {
  std::string Code;
};
Error NewServerError(std::string code);

// The service refused the WebSocket upgrade with this HTTP status; the text is
// "rendezvous refused the connection (HTTP %d)".
struct StatusError {
  int code = 0;
};

// One open connection. Owned by whoever dialled it, who calls Close exactly once (the
// destructor closes a connection that is still open).
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one message as one text message, within 15 seconds. Safe from several tasks at once.
  Status Send(const Context& ctx, const wire::Msg& m);
  // The next message meant for the caller: "pong" and binary messages are skipped; a service
  // "error" comes back as ServerError; an undecodable text as
  // "rendezvous sent malformed message: " and the cause. Read errors (a closed connection, a message over
  // 65536 bytes, the context's end) come back as they are. One reader task only.
  Result<wire::Msg> Recv(const Context& ctx);
  // Stops the keepalive and closes with status 1000 "bye". Any task, also while a Send or Recv
  // is blocked (they then fail). Later calls do nothing.
  void Close();

  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects as the host of a share and registers it; returns once the service said "ready".
// `regKey` must be 32 bytes ("registration key must be 32 bytes", before any network activity).
// A non-empty `token` goes out as "Authorization: Bearer <token>".
Result<std::unique_ptr<Conn>> DialHost(const Context& ctx, const BaseAddress& base, std::string_view shareID,
                                       ByteView regKey, std::string_view token);

struct Joined {
  std::unique_ptr<Conn> conn;
  wire::Msg joined;  // the service's "joined"; its SID goes on everything the joiner sends
};

// Connects as a joiner of a share. HTTP 404 becomes ServerError "not_found", 429 "busy".
Result<Joined> DialReceiver(const Context& ctx, const BaseAddress& base, std::string_view shareID);

}  // namespace qf::rendezvous
