# OLE automation types: GUID text, task allocator, BSTR, VARIANT, SAFEARRAY, DATE, UTF-8/16.
quovin_component(quovin_com com_oleaut
  SOURCES guid.cpp taskmem.cpp utf.cpp bstr.cpp safearray.cpp variant.cpp vdate.cpp
  DEPS quovin_win32)
