# Per-COM-port I/O channels, the backplane slot configuration file and the fieldbus master object.
quovin_component(tagdb tagdb_iochannel
  SOURCES iochannel.cpp slot_config.cpp kolbus_master.cpp
  DEPS tagdb_settings VELK_PC vex_q5493HW vex_q5462W vex_q5936W TarnSDK Comlyn Halio quovin_win32)
