/*
 * Turns the core's view structs into boost::json values for the page, with one ToJson overload per
 * pushed type. Two small helpers drop an empty text or a zero number, while a field assigned
 * directly is written whatever it holds. Lists are built as arrays first and then moved into their
 * object, so an empty list still arrives as an empty array. The functions only read their
 * arguments and share no state. Keys go in by insertion order, which boost::json::object keeps
 * when it is serialised.
 */
#include "desktop/views.h"

#include <boost/json.hpp>

namespace qf::desktop {

namespace json = boost::json;

namespace {

// Keys that the page treats as absent when empty are not written at all.
void putText(json::object& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
// Zero stands for "not set" here, so use it only for fields where a real 0 need not be told apart
// from a missing one.
void putInt(json::object& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}

// The modification time stays behind: it serves the core's own check for changed files.
json::value fileInfo(const FileInfo& f) {
  json::object o;
  o["path"] = f.path;
  o["name"] = f.name;
  o["size"] = f.size;
  return o;
}

// The byte counts are written even at 0, so a row that has not started still has both; the two
// times are left out until they are set.
json::value receiverView(const ReceiverView& r) {
  json::object o;
  o["id"] = r.id;
  o["state"] = r.state;
  putText(o, "code", r.code);
  o["bytes"] = r.bytes;
  o["total"] = r.total;
  putInt(o, "since", r.since);
  putInt(o, "took", r.took);
  putText(o, "net", r.net);
  putText(o, "peerNet", r.peerNet);
  putText(o, "detail", r.detail);
  putText(o, "report", r.report);
  return o;
}

}  // namespace

json::value ToJson(const SendView& v) {
  json::object o;
  o["state"] = v.state;
  putText(o, "end", v.end);
  putText(o, "link", v.link);
  o["name"] = v.name;
  o["count"] = v.count;
  o["size"] = v.size;
  json::array files;
  for (const auto& f : v.files) files.push_back(fileInfo(f));
  o["files"] = std::move(files);
  o["downloads"] = v.downloads;
  o["expires"] = v.expires;
  o["approve"] = v.approve;
  o["password"] = v.password;
  o["online"] = v.online;
  o["offline"] = v.offline;
  o["paused"] = v.paused;
  o["completed"] = v.completed;
  o["attempts"] = v.attempts;
  json::array rows;
  for (const auto& r : v.receivers) rows.push_back(receiverView(r));
  o["receivers"] = std::move(rows);
  putText(o, "error", v.error);
  return o;
}

json::value ToJson(const RecvView& v) {
  json::object o;
  o["state"] = v.state;
  putText(o, "phase", v.phase);
  putText(o, "link", v.link);
  o["name"] = v.name;
  o["size"] = v.size;
  o["count"] = v.count;
  json::array files;
  // Unlike the sending view, these entries carry no path, only the name and size.
  for (const auto& f : v.files) files.push_back(json::object{{"name", f.name}, {"size", f.size}});
  o["files"] = std::move(files);
  putText(o, "from", v.from);
  o["approval"] = v.approval;
  putText(o, "code", v.code);
  o["wrong"] = v.wrong;
  o["held"] = v.held;
  o["bytes"] = v.bytes;
  o["total"] = v.total;
  o["canPause"] = v.canPause;
  putText(o, "wait", v.wait);
  o["kept"] = v.kept;
  o["changed"] = v.changed;
  o["checking"] = v.checking;
  o["stopped"] = v.stopped;
  putInt(o, "nextCheck", v.nextCheck);
  putText(o, "error", v.error);
  putText(o, "net", v.net);
  putText(o, "peerNet", v.peerNet);
  putText(o, "report", v.report);
  putText(o, "savedPath", v.savedPath);
  putText(o, "savedName", v.savedName);
  putInt(o, "savedCount", v.savedCount);
  // Written only when true, so the reader must take a missing key as false.
  if (v.renamed) o["renamed"] = true;
  return o;
}

json::value ToJson(const std::vector<KeptRow>& rows) {
  json::array a;
  for (const auto& r : rows) {
    a.push_back(json::object{{"id", r.id}, {"name", r.name}, {"bytes", r.bytes}, {"size", r.size}});
  }
  return a;
}

// Here an end time of 0 is written as 0, meaning none; it does not go through putInt, which would
// drop the key.
json::value ToJson(const std::vector<KeptShareRow>& rows) {
  json::array a;
  for (const auto& r : rows) {
    json::object o;
    o["id"] = r.id;
    o["name"] = r.name;
    o["count"] = r.count;
    o["downloads"] = r.downloads;
    o["done"] = r.done;
    o["ends"] = r.ends;
    o["pick"] = r.pick;
    // Left out when empty: only a share whose files must be picked again names them.
    if (r.pick && !r.files.empty()) {
      // The names are copied because the rows are const; the finished array is moved, which avoids
      // a second copy.
      json::array names;
      for (const auto& n : r.files) names.push_back(json::string(n));
      o["files"] = std::move(names);
    }
    a.push_back(std::move(o));
  }
  return a;
}

// Folders and missing paths are reported as counts, empty files by name, and usable files in full.
json::value ToJson(const Picked& p) {
  json::object o;
  json::array files;
  for (const auto& f : p.files) files.push_back(fileInfo(f));
  o["files"] = std::move(files);
  o["folders"] = p.folders;
  o["missing"] = p.missing;
  json::array empty;
  for (const auto& n : p.empty) empty.push_back(json::string(n));
  o["empty"] = std::move(empty);
  return o;
}

}  // namespace qf::desktop
