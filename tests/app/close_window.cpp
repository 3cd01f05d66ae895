// Asks every top-level window with the given title to close, as a window manager does when the
// user clicks its close button (WM_DELETE_WINDOW). Exit status 1 when no such window exists.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: close_window TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 2;
  Window root = DefaultRootWindow(d), r = 0, p = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  XQueryTree(d, root, &r, &p, &kids, &n);
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  int sent = 0;
  for (unsigned i = 0; i < n; i++) {
    char* name = nullptr;
    if (XFetchName(d, kids[i], &name) && name != nullptr) {
      if (std::strcmp(name, argv[1]) == 0) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = kids[i];
        e.xclient.message_type = protocols;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(del);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, kids[i], False, NoEventMask, &e);
        sent++;
      }
      XFree(name);
    }
  }
  if (kids) XFree(kids);
  XFlush(d);
  XCloseDisplay(d);
  return sent > 0 ? 0 : 1;
}
