# Device read and write (Modbus blocks and writes, simulation, the module, fieldbus and
# remote-link paths) and the polling engine with its threads.
quovin_component(tagdb tagdb_polling
  SOURCES device_io.cpp device_paths.cpp polling.cpp
  DEPS tagdb_iochannel tagdb_remotelink tagdb_document tagdb_model tagdb_modbus quovin_win32 pthread)
