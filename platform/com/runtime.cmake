# The COM runtime: object templates, class factories, connection points, enumerators, global
# memory and clipboard formats, categories, the global interface table, apartments, activation
# and the object RPC with the proxies and stubs of the OLE interfaces.
quovin_component(quovin_com com_runtime
  SOURCES runtime/object.cpp runtime/hglobal.cpp runtime/registry_objects.cpp runtime/wire.cpp
          runtime/rpc.cpp runtime/activation.cpp runtime/ole_marshalers.cpp
  DEPS com_oleaut quovin_win32 pthread)
