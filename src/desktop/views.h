// The records the desktop core pushes to the page. Plain values, copied when emitted; their JSON
// keys and order are what the page reads (views.cpp).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"

namespace qf::desktop {

struct FileInfo {
  std::string path;
  std::string name;
  int64_t size = 0;
  TimePoint mtime{};  // not serialised
};

struct ReceiverView {
  std::string id;
  std::string state;
  std::string code;  // omitted when empty
  int64_t bytes = 0;
  int64_t total = 0;
  int64_t since = 0;  // Unix ms; omitted when 0
  int64_t took = 0;   // ms; omitted when 0
  std::string net, peerNet, detail, report;  // each omitted when empty
};

struct SendView {
  std::string state;  // "creating", "sharing", "ended"; "" without a share
  std::string end;    // omitted when empty
  std::string link;   // omitted when empty
  std::string name;
  int count = 0;
  int64_t size = 0;
  std::vector<FileInfo> files;
  int downloads = 0;
  int64_t expires = 0;
  bool approve = false;
  bool password = false;
  bool online = false;
  bool offline = false;
  bool paused = false;
  int completed = 0;
  int attempts = 0;
  std::vector<ReceiverView> receivers;
  std::string error;  // omitted when empty
};

struct FileRow {
  std::string name;
  int64_t size = 0;
};

struct RecvView {
  std::string state;
  std::string phase;  // omitted when empty
  std::string link;   // omitted when empty
  std::string name;
  int64_t size = 0;
  int count = 0;
  std::vector<FileRow> files;
  std::string from;  // omitted when empty
  bool approval = false;
  std::string code;  // omitted when empty
  bool wrong = false;
  bool held = false;
  int64_t bytes = 0;
  int64_t total = 0;
  bool canPause = false;
  std::string wait;  // omitted when empty
  bool kept = false;
  bool changed = false;
  bool checking = false;
  bool stopped = false;
  int64_t nextCheck = 0;  // Unix ms; omitted when 0
  std::string error, net, peerNet, report, savedPath, savedName;  // each omitted when empty
  int savedCount = 0;    // omitted when 0
  bool renamed = false;  // omitted when false
};

struct KeptRow {
  std::string id;  // hex share ID
  std::string name;
  int64_t bytes = 0;
  int64_t size = 0;
};

struct KeptShareRow {
  std::string id;
  std::string name;
  int count = 0;
  int downloads = 0;
  int done = 0;
  int64_t ends = 0;  // Unix ms; 0 when none
  bool pick = false;
  std::vector<std::string> files;  // names to pick again, only with pick
};

struct Picked {
  std::vector<FileInfo> files;
  int folders = 0;
  int missing = 0;
  std::vector<std::string> empty;
};

struct ShareRequest {
  std::vector<std::string> paths;
  int downloads = 0;
  int64_t expires = 0;  // seconds
  bool approve = false;
  std::string password;
  std::string from;
};

boost::json::value ToJson(const SendView& v);
boost::json::value ToJson(const RecvView& v);
boost::json::value ToJson(const std::vector<KeptRow>& rows);
boost::json::value ToJson(const std::vector<KeptShareRow>& rows);
boost::json::value ToJson(const Picked& p);

}  // namespace qf::desktop
