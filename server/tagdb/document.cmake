# The configuration document: the file records of the tree's classes, CDoc and the global locks.
quovin_component(tagdb tagdb_document SOURCES tdb_file.cpp document.cpp DEPS tagdb_model quovin_mfc quovin_win32)
