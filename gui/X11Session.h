#pragma once
// What the X server offers the windows: whether there is one to open at all,
// and whether a compositing manager draws translucent pixels as such.
#include <string>

// Qt's xcb platform ends the process with SIGABRT when it cannot reach its
// display. Empty when the platform Qt would choose for these arguments
// ("-platform", "-display", QT_QPA_PLATFORM, DISPLAY) can start, else why not,
// in a few words. Platforms other than xcb are left to Qt.
std::string GraphicalSessionProblem(int argc, char** argv);
// For a program's start: when GraphicalSessionProblem finds one, says so in one
// line on standard error ("PROGRAM: why") and returns true; the program then
// ends with 1 instead of Qt's abort.
bool ReportGraphicalSessionProblem(const char* program, int argc, char** argv);

// Our windows belong to the desktop user: every program of that user's
// session can send input to a window on the user's display, so a process with
// root's rights draws none. The one exception is a test's headless run:
// TESSORY_ROOT_HEADLESS=1 together with the offscreen platform, where no
// display takes input; the package never sets it. For a program's start: true
// after one line on standard error when the program must end (non-zero).
bool RefuseRootWindow(const char* program, int argc, char** argv);

// True when translucent window pixels are blended with what lies below: on
// X11 only while a compositing manager owns the _NET_WM_CM_S<screen>
// selection; other platforms (Wayland, offscreen) always blend. Without one,
// X11 shows the translucent parts of a window black. Needs the application
// object.
bool CompositingManagerRunning();
