// The desktop program's core as the receiver of a link, without its window: opens the link as the
// window's "Download" does, prints every receiving view as one JSON line and ends with the
// outcome (0 when the download is saved). The send page's tests run it like `quillfen receive`.
// usage: web_core_receive DOWNLOADS_DIR LINK [SERVICE]  (SERVICE: reach the link's share there,
// as a plain service on loopback must be reached)
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <boost/json.hpp>

#include "desktop/core.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: web_core_receive DOWNLOADS_DIR LINK [SERVICE]\n");
    return 2;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string end;
  qf::desktop::Options o;
  o.Downloads = argv[1];
  o.Rendezvous = "https://127.0.0.1";  // only used when sharing
  o.retryEvery = std::chrono::milliseconds(200);
  if (argc == 4) o.recvRendezvous = argv[3];
  o.Emit = [&](const std::string& name, boost::json::value v) {
    if (name != "receive") return;
    std::string line = boost::json::serialize(v);
    std::lock_guard lock(mu);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    const auto* st = v.as_object().if_contains("state");
    if (st && st->is_string()) {
      std::string s(st->get_string());
      if (s == "done" || s == "failed" || s == "no_direct") {
        end = s;
        cv.notify_all();
      }
    }
  };
  auto core = qf::desktop::Core::Make(std::move(o));
  if (!core) {
    std::fprintf(stderr, "%s\n", core.error().Text().c_str());
    return 2;
  }
  if (auto st = (*core)->OpenLink(argv[2], true); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    (*core)->Close();
    return 1;
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !end.empty(); });
  }
  std::string saved = (*core)->SavedPath();
  (*core)->Close();
  std::printf("outcome %s %s\n", end.c_str(), saved.c_str());
  return end == "done" ? 0 : 1;
}
