/*
 * Decides at a program's start whether a window can and may be opened, and later whether
 * translucent pixels will be blended. The start checks read only the arguments, the environment
 * and the user's rights, so they need no application object; a non-empty argument wins over its
 * variable. When the choice falls on xcb, a trial connection is opened and closed again to see
 * whether the display answers. The blending check instead asks Qt which platform is running and
 * looks for the owner of an X selection.
 */
#include "X11Session.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/User.h"

namespace {

// The value of "-NAME VALUE" among the arguments, or null.
const char* argumentValue(int argc, char** argv, const char* name) {
  // The bound stops one short, so a name that comes last, with no value after it, counts as
  // absent. The first match wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return nullptr;
}

// Disconnects on every return path. Copying is deleted because two copies would disconnect the
// same handle twice.
struct Connection {
  explicit Connection(const char* display) : handle(xcb_connect(display, &screen)) {}
  ~Connection() { xcb_disconnect(handle); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // xcb_connect returns a connection object even when it fails, so the error query, not the null
  // test, reveals an unreachable display.
  bool ok() const { return handle && xcb_connection_has_error(handle) == 0; }
  int screen = 0;  // before `handle`: the connect sets it
  xcb_connection_t* handle;
};

// The platform Qt would choose first for these arguments, "xcb" by default.
std::string_view chosenPlatform(int argc, char** argv) {
  const char* platform = argumentValue(argc, argv, "-platform");
  if (!platform || !*platform) platform = std::getenv("QT_QPA_PLATFORM");
  // Qt tries a list "a;b" in order; this build's default is xcb.
  std::string_view first = platform && *platform ? std::string_view(platform) : std::string_view("xcb");
  // Keeps the first list entry, then drops its options: "offscreen:a=b;xcb" gives "offscreen".
  // With no separator, find returns npos and substr keeps the whole text.
  first = first.substr(0, first.find(';'));
  return first.substr(0, first.find(':'));
}

}  // namespace

std::string GraphicalSessionProblem(int argc, char** argv) {
  const char* platform = argumentValue(argc, argv, "-platform");
  if (!platform || !*platform) platform = std::getenv("QT_QPA_PLATFORM");
  // In a Wayland session Qt may choose Wayland by itself.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Must come before the next test, which would otherwise assume xcb here and report a missing
  // DISPLAY in a Wayland session.
  if ((!platform || !*platform) && wayland && *wayland) return {};
  if (chosenPlatform(argc, argv) != "xcb") return {};

  const char* display = argumentValue(argc, argv, "-display");
  if (!display || !*display) display = std::getenv("DISPLAY");
  if (!display || !*display) return "no display to show a window on (DISPLAY is not set)";
  Connection connection(display);
  if (!connection.ok()) return "cannot open the display \"" + std::string(display) + "\"";
  return {};
}

bool ReportGraphicalSessionProblem(const char* program, int argc, char** argv) {
  const std::string problem = GraphicalSessionProblem(argc, argv);
  if (problem.empty()) return false;
  std::fprintf(stderr, "%s: %s\n", program, problem.c_str());
  return true;
}

bool RefuseRootWindow(const char* program, int argc, char** argv) {
  if (!platform::isUserAnAdmin()) return false;
  const char* headless = std::getenv("TESSORY_ROOT_HEADLESS");
  // Both conditions must hold, and the value must be exactly "1"; the variable alone does not let
  // root past.
  if (headless && std::strcmp(headless, "1") == 0 && chosenPlatform(argc, argv) == "offscreen") return false;
  std::fprintf(stderr,
               "%s: runs as the desktop user, never as root: start it from the desktop's menu or as yourself, "
               "without sudo or pkexec; it asks for the administrator's password itself where an action needs it\n",
               program);
  return true;
}

bool CompositingManagerRunning() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
  // A connection of our own: Qt's is reachable only through its private headers.
  const QByteArray display = qgetenv("DISPLAY");
  Connection connection(display.isEmpty() ? nullptr : display.constData());
  if (!connection.ok()) return false;
  // The selection is per screen, and the connect has filled in the number: display ":0.1" leads to
  // _NET_WM_CM_S1.
  const std::string name = "_NET_WM_CM_S" + std::to_string(connection.screen);
  // The 1 asks only for an existing atom, so the query does not create the name on the server. The
  // reply is allocated by xcb and must be freed here, after the atom is copied out of it.
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection.handle, xcb_intern_atom(connection.handle, 1, static_cast<uint16_t>(name.size()), name.c_str()),
      nullptr);
  if (!atom) return false;
  const xcb_atom_t selection = atom->atom;
  std::free(atom);
  if (selection == XCB_ATOM_NONE) return false;  // never interned: nobody ever owned it
  xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
      connection.handle, xcb_get_selection_owner(connection.handle, selection), nullptr);
  if (!owner) return false;
  const bool running = owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  return running;
}
