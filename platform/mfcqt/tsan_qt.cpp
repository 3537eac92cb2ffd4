// Under ThreadSanitizer: the Qt libraries are not built with it, so the accesses they make on
// their own threads (the font database, the thread pool) are not seen with their
// synchronisation and would be reported as races. Reports whose accesses come from inside them
// are left out; everything of ours is still checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "race:libQt6Core.so.6\n"
         "race:libQt6Gui.so.6\n"
         "race:libQt6Widgets.so.6\n";
}
#endif
