/*
 * Closes a window from outside its program: it opens its own connection to the display, looks
 * through the root window's children for an exact title, and sends the first match the
 * WM_DELETE_WINDOW message.
 */
#include "x11_close.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace bexlo::host::window::testing {

bool close_window(const std::string& display, const std::string& title) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(x, "_NET_WM_NAME", False);
  auto titled = [&](::Window window) {
    Atom type;
    int format;
    unsigned long count, left;
    unsigned char* data = nullptr;
    bool match = false;
    // The length of 1024 counts 32-bit units, so up to 4096 bytes of title are read.
    if (XGetWindowProperty(x, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &left, &data) ==
            Success &&
        data != nullptr) {
      match = std::string(reinterpret_cast<char*>(data), count) == title;
    }
    if (data != nullptr) XFree(data);
    return match;
  };
  ::Window root_return, parent;
  ::Window* children = nullptr;
  unsigned int count = 0;
  bool sent = false;
  // Only direct children of the root are searched, so a window that a window manager has put
  // inside a frame is not found.
  if (XQueryTree(x, DefaultRootWindow(x), &root_return, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count && !sent; ++i) {
      if (!titled(children[i])) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
      event.xclient.data.l[1] = CurrentTime;
      // With an empty event mask, X delivers the event to the client that created the window.
      sent = XSendEvent(x, children[i], False, NoEventMask, &event) != 0;
    }
    if (children != nullptr) XFree(children);
  }
  XFlush(x);
  XCloseDisplay(x);
  return sent;
}

}  // namespace bexlo::host::window::testing
