/*
 * Turns a share's record and its secrets into JSON and back, and ties the record to a key held
 * among those secrets. Save writes the text of Encode, with an HMAC from Binding when MacKey is
 * set; LoadShareRecord reads it back through DecodeShareRecord, which accepts only what passes
 * Valid. Decoding does not look at the HMAC, because its key is inside the sealed Keys: Bound has
 * to be called once that key is known.
 */
#include "desktop/keptshare.h"

#include <boost/json.hpp>

#include <climits>
#include <cstring>

#include "base/encoding.h"
#include "base/files.h"
#include "crypto/crypto.h"
#include "keep/kept.h"
#include "keep/times.h"

namespace qf::desktop {

namespace json = boost::json;

const Error ErrNotKeptShare("not a kept share");

int64_t UnixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

namespace {

bool fid16(std::string_view fid) {
  auto b = Base64URLDecode(fid);
  return b && b->size() == 16;
}

// A missing key succeeds and leaves out as it was, so the caller's default decides what absence
// means. A value of the wrong type fails, and so does a number written with a fraction or too
// large for int64.
bool getInt(const json::object& o, const char* key, int64_t& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return true;
  if (!v->is_int64()) return false;
  out = v->get_int64();
  return true;
}
bool getText(const json::object& o, const char* key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}
// Empty text counts as a missing time and leaves out alone; text that does not parse fails the
// whole record.
bool getTime(const json::object& o, const char* key, std::optional<TimePoint>& out) {
  std::string t;
  if (!getText(o, key, t)) return false;
  if (t.empty()) return true;
  out = keep::ParseTime(t);
  return out.has_value();
}

}  // namespace

// The rules for a record fit to use: 1 to 1000 files, each with a path, a name, a size above 0 and
// a 16-byte file ID. An empty Mac passes, since only Bound judges it.
bool ShareRecord::Valid() const {
  if (V != 1 || Share.empty() || Files.empty() || Files.size() > 1000) return false;
  if (Downloads < 0 || Done < 0 || Expires < 0 || Downloads > INT_MAX || Done > INT_MAX) return false;
  if (Created == TimePoint{} || Registered == TimePoint{} || Keys.empty()) return false;
  for (const auto& f : Files) {
    if (f.Path.empty() || f.Name.empty() || f.Size <= 0 || !fid16(f.FID)) return false;
  }
  return true;
}

// Downloads of 0 means no limit; with a limit of 3 the share is over once Done is 3. An end time
// of its own counts from that very instant, while the fallback of 28 days after Registered must be
// passed.
bool ShareRecord::Over(TimePoint now) const {
  if (Downloads > 0 && Done >= Downloads) return true;
  if (Ends) return now >= *Ends;
  return now > Registered + kShareKeepFor;
}

// Binding runs over exactly this text. Changing the order of the keys, a time format or when an
// optional key is left out makes records already signed on disk fail Bound.
std::string ShareRecord::Encode() const {
  json::object o;
  o["v"] = V;
  o["share"] = Share;
  json::array files;
  for (const auto& f : Files) {
    files.push_back(json::object{{"path", f.Path}, {"name", f.Name}, {"size", f.Size}, {"mtime", f.MTime},
                                 {"fid", f.FID}});
  }
  o["files"] = std::move(files);
  o["downloads"] = Downloads;
  o["done"] = Done;
  o["expires"] = Expires;
  if (Ends) o["ends"] = keep::FormatTime(*Ends);
  if (Approve) o["approve"] = true;
  if (!From.empty()) o["from"] = From;
  o["created"] = keep::FormatTime(Created);
  o["registered"] = keep::FormatTime(Registered);
  o["keys"] = Keys;
  if (!Mac.empty()) o["mac"] = Mac;
  return json::serialize(o);
}

// Mac is cleared in a copy first because the HMAC cannot cover itself. The sealed Keys are covered
// like the other fields.
std::string ShareRecord::Binding(ByteView key) const {
  ShareRecord bare = *this;
  bare.Mac.clear();
  std::string text = bare.Encode();
  crypto::Digest d = crypto::HmacSha256(key, AsBytes(text));
  return keep::StdBase64(d);
}

bool ShareRecord::Bound(ByteView key) const {
  if (Mac.empty() || key.empty()) return false;
  std::string want = Binding(key);
  if (want.size() != Mac.size()) return false;
  unsigned diff = 0;
  // Goes through the whole text without stopping at the first difference, so the time taken does
  // not tell how much of it matched.
  for (size_t i = 0; i < want.size(); ++i) diff |= unsigned(uint8_t(want[i]) ^ uint8_t(Mac[i]));
  return diff == 0;
}

// Signs a copy, so this record's own Mac stays as it was. Without MacKey the present Mac is
// written unchanged, so set the key before saving a signed record whose fields have changed.
Status ShareRecord::Save(const std::filesystem::path& path) const {
  if (auto made = MakeStateDir(path.parent_path()); !made) return made;
  if (MacKey.empty()) return WriteFileAtomic(path, AsBytes(Encode()));
  ShareRecord signed_ = *this;
  signed_.Mac = Binding(MacKey);
  return WriteFileAtomic(path, AsBytes(signed_.Encode()));
}

Result<ShareRecord> DecodeShareRecord(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return Fail(ErrNotKeptShare);
  const json::object& o = v.get_object();
  ShareRecord r;
  // Replaces the default of 1, so that a text without "v" fails Valid instead of passing as
  // version 1.
  r.V = 0;
  std::optional<TimePoint> created, registered;
  bool ok = getInt(o, "v", r.V) && getText(o, "share", r.Share) && getInt(o, "downloads", r.Downloads) &&
            getInt(o, "done", r.Done) && getInt(o, "expires", r.Expires) && getTime(o, "ends", r.Ends) &&
            getText(o, "from", r.From) && getTime(o, "created", created) &&
            getTime(o, "registered", registered) && getText(o, "keys", r.Keys) && getText(o, "mac", r.Mac);
  if (const json::value* a = o.if_contains("approve"); ok && a != nullptr) {
    ok = a->is_bool();
    if (ok) r.Approve = a->get_bool();
  }
  const json::value* files = o.if_contains("files");
  if (!ok || files == nullptr || !files->is_array()) return Fail(ErrNotKeptShare);
  for (const auto& e : files->get_array()) {
    if (!e.is_object()) return Fail(ErrNotKeptShare);
    const json::object& fo = e.get_object();
    KeptFile f;
    if (!getText(fo, "path", f.Path) || !getText(fo, "name", f.Name) || !getInt(fo, "size", f.Size) ||
        !getInt(fo, "mtime", f.MTime) || !getText(fo, "fid", f.FID)) {
      return Fail(ErrNotKeptShare);
    }
    r.Files.push_back(std::move(f));
  }
  // A time that was missing stays at the zero TimePoint, which Valid then rejects.
  if (created) r.Created = *created;
  if (registered) r.Registered = *registered;
  if (!r.Valid()) return Fail(ErrNotKeptShare);
  return r;
}

Result<ShareRecord> LoadShareRecord(const std::filesystem::path& path) {
  auto data = ReadFile(path);
  if (!data) return std::unexpected(data.error());
  return DecodeShareRecord(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

bool ShareKeys::Usable() const {
  return V == 1 && ID.size() == 16 && Secret.size() == 32 && Reg.size() == 32 && (Mac.empty() || Mac.size() == 32);
}

// The writes go through a volatile pointer so that the compiler cannot drop them as stores nobody
// reads. ID is left, and the lengths do not change, so Usable can still be true for wiped keys.
void ShareKeys::Wipe() {
  auto zero = [](auto& c) {
    volatile auto* p = c.data();
    for (size_t i = 0; i < c.size(); i++) p[i] = 0;
  };
  zero(Secret);
  zero(Reg);
  zero(Password);
  zero(Mac);
}

std::string EncodeShareKeys(const ShareKeys& k) {
  json::object o;
  o["v"] = k.V;
  o["id"] = keep::StdBase64(k.ID);
  o["secret"] = keep::StdBase64(k.Secret);
  o["reg"] = keep::StdBase64(k.Reg);
  if (!k.Password.empty()) o["pw"] = k.Password;
  if (!k.Mac.empty()) o["mk"] = keep::StdBase64(k.Mac);
  return json::serialize(o);
}

// Checks only that the text decodes; lengths and version are left to Usable, which the caller has
// to ask. "mk" may be absent and then leaves Mac empty.
Result<ShareKeys> DecodeShareKeys(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return Fail("the kept secrets do not decode");
  const json::object& o = v.get_object();
  ShareKeys k;
  k.V = 0;
  std::string id, secret, reg, mk;
  if (!getInt(o, "v", k.V) || !getText(o, "id", id) || !getText(o, "secret", secret) || !getText(o, "reg", reg) ||
      !getText(o, "pw", k.Password) || !getText(o, "mk", mk)) {
    return Fail("the kept secrets do not decode");
  }
  if (!mk.empty()) {
    auto m = keep::StdBase64Decode(mk);
    if (!m) return Fail("the kept secrets do not decode");
    k.Mac = *m;
  }
  auto a = keep::StdBase64Decode(id);
  auto b = keep::StdBase64Decode(secret);
  auto c = keep::StdBase64Decode(reg);
  if (!a || !b || !c) return Fail("the kept secrets do not decode");
  k.ID = *a;
  k.Secret = *b;
  k.Reg = *c;
  return k;
}

}  // namespace qf::desktop
