# Tree building: names of searched devices, generated groups and tags.
quovin_component(tagdb tagdb_treebuild SOURCES tree_naming.cpp tree_build.cpp DEPS tagdb_document quovin_win32)
