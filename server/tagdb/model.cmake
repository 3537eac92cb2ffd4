# The tag model: tags and scaling, groups, devices and device parameters.
quovin_component(tagdb tagdb_model
  SOURCES tag.cpp group.cpp device_params.cpp
  DEPS tagdb_settings tagdb_modbus com_oleaut quovin_win32)
