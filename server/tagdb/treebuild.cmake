quovin_component(tagdb tagdb_treebuild SOURCES tree_naming.cpp DEPS quovin_win32)
