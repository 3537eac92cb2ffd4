quovin_test(tagdb_model_test
  SOURCES model_tag_test.cpp model_group_test.cpp model_device_params_test.cpp
  DEPS tagdb_model)
