# Modbus master messages (RTU, ASCII, TCP framing) and the ports they travel on.
quovin_component(tagdb tagdb_modbus SOURCES modbus_message.cpp oport.cpp DEPS quovin_win32)
