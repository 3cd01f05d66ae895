// The one record of every control message, and its JSON form. docs/messages.md tables each
// message type with its fields, direction and meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wire/files.h"

namespace qf::wire {

// A STUN/TURN server handed out by the rendezvous service.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
  bool operator==(const ICEServer&) const = default;
};

// Every message type we send or read, compared as this enumeration; its name on the wire is the
// "t" field's text. A type this program does not know reads as Unknown.
enum class MsgType {
  Unknown,
  // with the rendezvous service
  Register,
  Ready,
  Join,
  Joined,
  Sig,
  Leave,
  Error,
  Ping,
  Pong,
  // between the peers, over the service
  Hello,
  Auth,
  Meta,
  Files,
  Wait,
  Go,
  Punch,
  Offer,
  Answer,
  Ice,
  IceDone,
  Enc,
  // between the peers, on the data channel
  Progress,
  Done,
  Abort,
};

// The wire name ("" for Unknown).
std::string_view TypeName(MsgType t);
// Exact, case-sensitive match of a wire name; Unknown for any other text.
MsgType TypeOf(std::string_view name);

// Fields are written in declaration order; empty ones are left out, except the optional
// ones, which are written whenever they hold a value (a present false or 0 is a real value).
struct Msg {
  std::string T;
  std::string SID;
  std::string D;
  std::vector<ICEServer> ICE;
  std::string Code;
  int64_t V = 0;
  std::optional<bool> PW;
  std::string N;
  std::string P;
  std::string C;
  std::string Name;
  std::optional<int64_t> Size;
  std::string Mime;
  int64_t Chunk = 0;
  std::string From;
  std::optional<bool> Approval;
  std::string MatchNonce;
  int64_t Files = 0;
  std::string FID;
  std::string SDP;
  std::optional<uint32_t> Start;
  std::string Cand;
  std::string Mid;
  std::optional<uint16_t> MLine;
  std::string Net;
  int64_t NetV = 0;
  int64_t PV = 0;
  std::string Role;
  std::vector<std::string> Addr;
  std::vector<FileEntry> List;
  bool More = false;
  std::string Reg;
  std::string Pad;
  std::optional<int64_t> Bytes;
  std::string Reason;

  MsgType Type() const { return TypeOf(T); }
  void SetType(MsgType t) { T = TypeName(t); }
  static Msg Of(MsgType t) {
    Msg m;
    m.SetType(t);
    return m;
  }

  // Compact JSON, keys in field order. Invalid UTF-8 in a text is written as U+FFFD so the
  // output always parses.
  std::string Encode() const;

  bool operator==(const Msg&) const = default;
};

// Parses one JSON object. JSON errors come back as the parser reports them; a record without
// a type fails with "message has no type". Unknown keys are ignored; null leaves a field empty.
Result<Msg> Decode(std::string_view json);

}  // namespace qf::wire
