# Tests of the COM runtime and the object RPC (with the OPC proxies and stubs).
add_library(com_fake_opc STATIC ${CMAKE_CURRENT_LIST_DIR}/rpc/fake_opc.cpp)
target_include_directories(com_fake_opc PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${QUOVIN_ROOT}/include ${QUOVIN_ROOT}/platform/opc)
target_link_libraries(com_fake_opc PUBLIC quovin_opc quovin_com quovin_win32)

add_executable(com_test_server ${CMAKE_CURRENT_LIST_DIR}/rpc/test_server_main.cpp)
target_link_libraries(com_test_server PRIVATE com_fake_opc pthread)

quovin_test(com_runtime_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc/runtime_test.cpp ${CMAKE_CURRENT_LIST_DIR}/rpc/stub_refusal_test.cpp
  DEPS com_fake_opc quovin_win32)
target_compile_definitions(com_runtime_test PRIVATE COM_TEST_SERVER="$<TARGET_FILE:com_test_server>")
add_dependencies(com_runtime_test com_test_server)

quovin_test(com_rpc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc/rpc_test.cpp ${CMAKE_CURRENT_LIST_DIR}/rpc/rpc_opc_methods_test.cpp
  DEPS com_fake_opc quovin_win32 TIMEOUT 120)
target_compile_definitions(com_rpc_test PRIVATE COM_TEST_SERVER="$<TARGET_FILE:com_test_server>")
add_dependencies(com_rpc_test com_test_server)

quovin_fuzzer(com_stub_dispatch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc/stub_dispatch_fuzz.cpp
  DEPS com_fake_opc quovin_win32
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/rpc/stub_corpus)
