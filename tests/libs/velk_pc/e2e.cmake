# End-to-end tests: the delivered library through the real serial-port library and the
# serial-module simulator on a pty.
if(TARGET VELK_PC AND EXISTS ${QUOVIN_ROOT}/tests/support/velk_sim.h AND EXISTS ${QUOVIN_ROOT}/tests/sim/velk_sim.py)
  quovin_test(velk_pc_e2e_test SOURCES e2e_test.cpp DEPS VELK_PC Comlyn quovin_win32 TIMEOUT 120)
endif()
