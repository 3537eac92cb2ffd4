quovin_test(tagdb_remotelink_test
  SOURCES remotelink_packet_test.cpp remotelink_station_test.cpp
  DEPS tagdb_remotelink tagdb_document)
target_compile_definitions(tagdb_remotelink_test PRIVATE
  QUOVIN_FAKE_STATION="${QUOVIN_ROOT}/tests/peers/station/fake_station.py")
quovin_fuzzer(tagdb_remotelink_stream SOURCES remotelink_fuzz.cpp DEPS tagdb_remotelink tagdb_document
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/remotelink)
