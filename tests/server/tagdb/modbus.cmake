# Modbus master messages and ports.
quovin_test(tagdb_modbus_message_test SOURCES modbus_message_test.cpp DEPS tagdb_modbus modbus_peers)
quovin_test(tagdb_oport_test SOURCES oport_test.cpp DEPS tagdb_modbus modbus_peers TIMEOUT 120)

# The fuzz targets compile the parsers' sources themselves, so that a real fuzzer build
# instruments them for coverage (a linked component library is not instrumented).
set(_modbus_dir ${QUOVIN_ROOT}/server/tagdb)
quovin_fuzzer(modbus_reply_fuzzer SOURCES modbus_reply_fuzzer.cpp ${_modbus_dir}/modbus_message.cpp
  DEPS quovin_win32 CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/modbus_corpus)
quovin_fuzzer(modbus_tcp_reply_fuzzer
  SOURCES modbus_tcp_reply_fuzzer.cpp ${_modbus_dir}/modbus_message.cpp ${_modbus_dir}/oport.cpp
  DEPS quovin_win32 CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/modbus_tcp_corpus)
foreach(_t modbus_reply_fuzzer_replay modbus_reply_fuzzer_fuzz modbus_tcp_reply_fuzzer_replay
        modbus_tcp_reply_fuzzer_fuzz)
  if(TARGET ${_t})
    target_include_directories(${_t} PRIVATE ${_modbus_dir})
  endif()
endforeach()
