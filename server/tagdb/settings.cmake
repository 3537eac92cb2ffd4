quovin_component(tagdb tagdb_settings SOURCES settings.cpp DEPS quovin_win32)
