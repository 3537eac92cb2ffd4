quovin_test(com_oleaut_test
  SOURCES oleaut_basics_test.cpp variant_test.cpp variant_convert_test.cpp
  DEPS com_oleaut)
quovin_fuzzer(com_oleaut_text
  SOURCES oleaut_fuzz.cpp
  DEPS com_oleaut
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/oleaut_corpus)
