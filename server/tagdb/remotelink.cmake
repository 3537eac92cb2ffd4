# The remote-station link: packet framing, message assembly, the transfer records and the
# connect and receive threads that mirror another station's devices, groups and tags.
quovin_component(tagdb tagdb_remotelink
  SOURCES remote_link.cpp remote_records.cpp
  DEPS tagdb_document tagdb_model quovin_mfc quovin_win32 pthread)
