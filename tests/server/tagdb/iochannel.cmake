# I/O channels, slot configuration file and fieldbus master object: against the serial-module
# simulator, the simulated backplane with its card emulators, and Python's configparser.
if(TARGET tagdb_iochannel)
  quovin_test(tagdb_iochannel_test
    SOURCES iochannel_test.cpp iochannel_slot_test.cpp
    DEPS tagdb_iochannel TarnSDK Comlyn Halio quovin_win32 TIMEOUT 180)
  target_include_directories(tagdb_iochannel_test PRIVATE ${QUOVIN_ROOT}/platform/tarnsdk/cards)
  target_compile_options(tagdb_iochannel_test PRIVATE -Wno-missing-field-initializers)
  target_compile_definitions(tagdb_iochannel_test PRIVATE QUOVIN_MODULEDB_DIR="${QUOVIN_ROOT}/tests/data/moduledb")
endif()
