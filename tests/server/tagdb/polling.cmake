# Device read and write, simulation and the polling engine.
quovin_test(tagdb_device_io_test SOURCES device_io_test.cpp DEPS tagdb_polling modbus_peers)
quovin_test(tagdb_device_modbus_test SOURCES device_modbus_test.cpp DEPS tagdb_polling modbus_peers TIMEOUT 120)
quovin_test(tagdb_polling_test SOURCES polling_test.cpp DEPS tagdb_polling modbus_peers TIMEOUT 120)
quovin_test(tagdb_device_module_test SOURCES device_module_test.cpp
  DEPS tagdb_polling TarnSDK Comlyn quovin_win32 modbus_peers TIMEOUT 120)
target_include_directories(tagdb_device_module_test PRIVATE ${QUOVIN_ROOT}/platform/tarnsdk/cards)
target_compile_options(tagdb_device_module_test PRIVATE -Wno-missing-field-initializers)
quovin_test(tagdb_polling_link_test SOURCES polling_link_test.cpp DEPS tagdb_polling modbus_peers TIMEOUT 120)
target_compile_definitions(tagdb_polling_link_test PRIVATE
  QUOVIN_FAKE_STATION="${QUOVIN_ROOT}/tests/peers/station/fake_station.py")
