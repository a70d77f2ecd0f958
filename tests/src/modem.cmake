# Modem driver: parsing without threads; the executor against a scripted
# peer on a real pseudo-terminal; the facade against modem-sim.
pelvad_test(command_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_test.cpp LIBS pelva_modem)
pelvad_test(cmdhandler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdhandler_test.cpp LIBS pelva_modem util LABELS threaded)
