quovin_test(tagdb_document_test SOURCES document_file_test.cpp document_test.cpp DEPS tagdb_document)
quovin_fuzzer(tagdb_tdb SOURCES tdb_fuzz.cpp DEPS tagdb_document CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/tdb)
