quovin_test(tagdb_discovery_test SOURCES discovery_test.cpp DEPS tagdb_discovery)
target_compile_definitions(tagdb_discovery_test PRIVATE
  QUOVIN_DISCOVERY_RESPONDER="${QUOVIN_ROOT}/tests/peers/discovery/responder.py")
quovin_fuzzer(tagdb_discovery_reply SOURCES discovery_fuzz.cpp DEPS tagdb_discovery
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/discovery)
