quovin_component(tagdb tagdb_discovery SOURCES module_finder.cpp DEPS quovin_win32 pthread)
