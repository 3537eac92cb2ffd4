# Modbus master messages and ports.
quovin_test(tagdb_modbus_message_test SOURCES modbus_message_test.cpp DEPS tagdb_modbus modbus_peers)
quovin_test(tagdb_oport_test SOURCES oport_test.cpp DEPS tagdb_modbus modbus_peers TIMEOUT 120)
quovin_fuzzer(modbus_reply_fuzzer SOURCES modbus_reply_fuzzer.cpp DEPS tagdb_modbus
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/modbus_corpus)

quovin_fuzzer(modbus_tcp_reply_fuzzer SOURCES modbus_tcp_reply_fuzzer.cpp DEPS tagdb_modbus
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/modbus_tcp_corpus)
