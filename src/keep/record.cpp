/*
 * Holds the JSON form of a kept download's record and the arithmetic for where it continues. New
 * fills a record, Save writes what Encode produces, and Load reads it back through Decode, which
 * hands out only records that pass Valid. Start and Kept reduce the flushed count and the part's
 * present size to whole chunks. The ID functions at the end check and produce the hex name under
 * which a record is stored.
 */
#include "keep/record.h"

#include <boost/json.hpp>

#include <ctime>

#include "base/encoding.h"
#include "base/files.h"
#include "keep/times.h"

namespace qf::keep {

namespace json = boost::json;

const Error ErrNotRecord("keep: not a record");

namespace {

// A missing or null key succeeds and leaves out as it was, so the caller's default stands. A
// number written as a fraction, such as 1.0, is refused.
bool getInt(const json::object& o, const char* key, int64_t& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  if (v->is_uint64()) return false;  // above int64: not ours
  return false;
}

bool getString(const json::object& o, const char* key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

}  // namespace

// An unset start time is refused because the expiry is counted from it. The file ID must decode to
// 16 bytes.
bool Record::Valid() const {
  if (V != 1 || Share.empty() || Name.empty() || Size < 0 || Bytes < 0 || Started == TimePoint{}) return false;
  auto fid = Base64URLDecode(FID);
  return fid && fid->size() == 16;
}

// With Size 131072 there are two chunks, so last is 1. Even if all bytes are flushed and present,
// m / kChunk is 2 and the result is cut to 1. A file of one chunk therefore gives 0.
int64_t Record::Start(int64_t have) const {
  int64_t m = std::min({Bytes, have, Size});
  if (m <= 0) return 0;
  int64_t last = (Size + kChunk - 1) / kChunk - 1;
  return std::min(last, m / kChunk);
}

int64_t Record::Kept(int64_t have) const { return Start(have) * kChunk; }

bool Record::Same(std::string_view name, int64_t size, std::string_view fid) const {
  return !fid.empty() && fid == FID && name == Name && size == Size;
}

// A record exactly kKeepFor old is still good; it expires just after.
bool Record::Expired(TimePoint now) const { return now > Started + kKeepFor; }

std::string Record::Encode() const {
  json::object o;
  o["v"] = V;
  o["share"] = Share;
  o["name"] = Name;
  o["size"] = Size;
  o["fid"] = FID;
  o["bytes"] = Bytes;
  o["started"] = FormatTime(std::chrono::floor<std::chrono::seconds>(Started));
  if (!Part.empty()) o["part"] = Part;
  if (!Link.empty()) o["link"] = Link;
  if (!Where.empty()) o["where"] = Where;
  return json::serialize(o);
}

Status Record::Save(const std::filesystem::path& path) const {
  std::string data = Encode();
  return WriteFileAtomic(path, AsBytes(data));
}

Record New(std::string share, std::string name, int64_t size, std::string fid, TimePoint now) {
  Record r;
  r.Share = std::move(share);
  r.Name = std::move(name);
  r.Size = size;
  r.FID = std::move(fid);
  // Cut to what Encode stores, so a fresh record and its reloaded copy have the same start time.
  r.Started = std::chrono::floor<std::chrono::seconds>(now);
  return r;
}

Result<Record> Decode(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return Fail(ErrNotRecord);
  const json::object& o = v.get_object();
  Record r;
  // Clears the default of 1, so that text without a version fails Valid instead of passing as
  // version 1.
  r.V = 0;
  std::string started;
  if (!getInt(o, "v", r.V) || !getString(o, "share", r.Share) || !getString(o, "name", r.Name) ||
      !getInt(o, "size", r.Size) || !getString(o, "fid", r.FID) || !getInt(o, "bytes", r.Bytes) ||
      !getString(o, "started", started) || !getString(o, "part", r.Part) || !getString(o, "link", r.Link) ||
      !getString(o, "where", r.Where)) {
    return Fail(ErrNotRecord);
  }
  // The zero time (year 1) means "not set".
  if (!started.empty() && !started.starts_with("0001-01-01T00:00:00")) {
    // A skipped time leaves Started unset, and Valid then refuses the record.
    auto t = ParseTime(started);
    if (!t) return Fail(ErrNotRecord);
    r.Started = *t;
  }
  if (!r.Valid()) return Fail(ErrNotRecord);
  return r;
}

Result<Record> Load(const std::filesystem::path& path) {
  auto data = ReadFile(path);
  if (!data) return std::unexpected(data.error());
  return Decode(AsString(*data));
}

bool validKeptID(std::string_view id) {
  // Upper-case digits are refused, so one ID cannot be spelled in two ways.
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The 16 bytes become 32 hex digits, the length validKeptID asks for; the empty result for a bad
// ID makes RecordPath return an empty path.
std::string HexShareID(std::string_view shareID) {
  auto id = Base64URLDecode(shareID);
  if (!id || id->size() != 16) return {};
  return HexEncode(*id);
}

}  // namespace qf::keep
