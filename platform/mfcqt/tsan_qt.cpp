// Under ThreadSanitizer: the Qt libraries are not built with it, so the accesses they make on
// their own threads (the font database, the thread pool, the X connection's reader) are not seen with their
// synchronisation and would be reported as races. Reports whose accesses come from inside them
// are left out; everything of ours is still checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libQt6XcbQpa.so.6\n"
         "called_from_lib:libQt6DBus.so.6\n"
         "called_from_lib:libQt6PrintSupport.so.6\n"
         "called_from_lib:libQt6OpenGL.so.6\n"
         "called_from_lib:libqxcb.so\n"
         "called_from_lib:libqoffscreen.so\n"
         "called_from_lib:libX11.so.6\n"
         "called_from_lib:libxcb.so.1\n"
         "called_from_lib:libfontconfig.so.1\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "race:libQt6Core.so.6\n"
         "race:libQt6Gui.so.6\n"
         "race:libQt6Widgets.so.6\n"
         "race:libQt6XcbQpa.so.6\n"
         "race:libQt6DBus.so.6\n"
         "race:libQt6PrintSupport.so.6\n"
         "race:libQt6OpenGL.so.6\n"
         "race:libqxcb.so\n"
         "race:libqoffscreen.so\n"
         "race:libX11.so.6\n"
         "race:libxcb.so.1\n"
         "race:libfontconfig.so.1\n"
         "race:libglib-2.0.so.0\n"
         "mutex:libQt6Core.so.6\n"
         "mutex:libQt6Gui.so.6\n"
         "mutex:libQt6Widgets.so.6\n"
         "mutex:libQt6XcbQpa.so.6\n"
         "mutex:libQt6DBus.so.6\n"
         "mutex:libQt6PrintSupport.so.6\n"
         "mutex:libQt6OpenGL.so.6\n"
         "mutex:libqxcb.so\n"
         "mutex:libqoffscreen.so\n"
         "mutex:libX11.so.6\n"
         "mutex:libxcb.so.1\n"
         "mutex:libfontconfig.so.1\n"
         "mutex:libglib-2.0.so.0\n";
}
#endif
